#pragma once

namespace sonvik::dictionary {

// Creates the dictionary tables in history.sqlite3 when they are missing; a failure is
// logged and start-up goes on.
void ensure_db_exists();

}  // namespace sonvik::dictionary
