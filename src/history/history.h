#pragma once

namespace sonvik::history {

// Creates the recognition history table in history.sqlite3 when it is missing; a failure
// is logged and start-up goes on.
void ensure_db_exists();

}  // namespace sonvik::history
