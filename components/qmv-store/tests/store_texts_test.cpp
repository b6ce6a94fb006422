// The store's own texts: its error messages and the rule for a stored folder.

#include <gtest/gtest.h>

#include "qmv/store/settings_keys.hpp"
#include "qmv/store/store_error.hpp"

namespace {

TEST(StoreErrorText, ThreeVariants) {
  EXPECT_EQ(qmv::StoreError::sqlite(5, "database is locked").message(),
            "database error: database is locked");
  EXPECT_EQ(qmv::StoreError::json("bad token").message(), "invalid stored JSON: bad token");
  EXPECT_EQ(qmv::StoreError::schema_too_new(7).message(),
            "database schema 7 is newer than this app");
}

TEST(FullFolderPath, OnlyAbsolutePaths) {
  EXPECT_TRUE(qmv::is_full_folder_path("/home/u/Downloads/QMV_Downloads"));
  EXPECT_TRUE(qmv::is_full_folder_path("/"));
  for (const char* relative : {"", "Media/Clips", "~/Downloads", "C:\\Users\\u\\Downloads",
                               "C:Media", "\\Media", "\\\\server\\share", "./x"}) {
    EXPECT_FALSE(qmv::is_full_folder_path(relative)) << relative;
  }
  using namespace std::string_view_literals;
  for (auto with_nul : {"/home/u/Downloads\0/etc"sv, "/\0"sv, "\0/home"sv}) {
    EXPECT_FALSE(qmv::is_full_folder_path(with_nul));
  }
}

}  // namespace
