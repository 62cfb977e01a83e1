#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

// The dictionary store arrives with the database layer; until then there is nothing to create.
void ensure_db_exists() {}

}  // namespace sonvik::dictionary
