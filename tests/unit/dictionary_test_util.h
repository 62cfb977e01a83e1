#pragma once

#include <gtest/gtest.h>

#include "db/db.h"
#include "dictionary/dictionary.h"

namespace sonvik::test {

// Runs SQL of a test's own (fixtures, fault-injecting triggers) on the dictionary database.
inline void dictionary_sql(db::Sql statement) {
    auto connection = dictionary::open_connection();
    ASSERT_TRUE(connection);
    auto done = connection->execute_batch(statement);
    ASSERT_TRUE(done) << done.error().chain();
}

}  // namespace sonvik::test
