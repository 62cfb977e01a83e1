#include "history/history.h"

namespace sonvik::history {

// The history store arrives with the database layer; until then there is nothing to create.
void ensure_db_exists() {}

}  // namespace sonvik::history
