// The store's own texts: its error messages.

#include <gtest/gtest.h>

#include "qmv/store/store_error.hpp"

namespace {

// Each message puts a fixed prefix before the carried text. The numeric code passed to sqlite()
// does not appear in the text.
TEST(StoreErrorText, ThreeVariants) {
  EXPECT_EQ(qmv::StoreError::sqlite(5, "database is locked").message(),
            "database error: database is locked");
  EXPECT_EQ(qmv::StoreError::json("bad token").message(), "invalid stored JSON: bad token");
  EXPECT_EQ(qmv::StoreError::schema_too_new(7).message(),
            "database schema 7 is newer than this app");
}

}  // namespace
