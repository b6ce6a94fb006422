// Opening files in folders others may write to.
#include "qmv/core/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qmv/test/temp_dir.hpp"

namespace qmv {
namespace {

namespace fs = std::filesystem;
using qmv::test::read_all;
using qmv::test::TempDir;

TEST(OpenRegular, RefusesLinksAndSpecialFilesWithoutWaiting) {
  TempDir dir;
  auto target = dir.write("target", "secret");
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");

  struct Case {
    const char* name;
    int flags;
  };
  for (auto c :
       {Case{"link", O_RDONLY}, Case{"link", O_WRONLY | O_TRUNC},
        Case{"dangling", O_WRONLY | O_CREAT}, Case{"fifo", O_RDONLY}, Case{"folder", O_RDONLY}}) {
    auto opened = open_regular(dir / c.name, c.flags);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(is_foreign_file_error(opened.error())) << c.name << ": " << opened.error().text;
    EXPECT_FALSE(read_file(dir / c.name)) << c.name;
  }
  EXPECT_EQ(read_all(target), "secret");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(target).value_or(""), "secret");
}

}  // namespace
}  // namespace qmv
