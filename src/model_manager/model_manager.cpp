#include "model_manager/model_manager.h"

namespace sonvik::model_manager {

// No model store yet: nothing is installed, so there is nothing to validate.
void init() {}

}  // namespace sonvik::model_manager
