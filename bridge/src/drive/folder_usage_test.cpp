#include "bridge/src/drive/folder_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "bridge/src/drive/testing.h"
#include "bridge/src/main/fd.h"

namespace bridge {
namespace {

using testing::TempFolder;

struct FolderUsageTest : ::testing::Test {
  std::optional<uint64_t> measure(std::initializer_list<int> open_files = {}) {
    return usage.measure(root.get(), std::vector<int>(open_files));
  }

  TempFolder folder;
  Fd root{::open(folder.path.c_str(), O_PATH | O_DIRECTORY)};
  int64_t later = 3'600'000'000'000;  // an hour after every change made here
  FolderUsage usage{[this] { return FolderUsage::coarse_realtime_ns() + later; }};
};

constexpr uint64_t UNIT = FolderUsage::UNIT;

TEST_F(FolderUsageTest, CountsEveryEntryOncePerNameInWholeUnits) {
  folder.write("a", std::string(5000, 'a'));  // two units, and two again for s/a2
  std::filesystem::create_directories(folder / "s/t");
  folder.write("s/t/b", std::string(20, 'b'));
  folder.write("empty", "");
  std::filesystem::create_hard_link(folder / "a", folder / "s/a2");
  std::filesystem::create_symlink(folder / "a", folder / "link");
  ::mkfifo((folder / "fifo").c_str(), 0600);
  // The root, a, s, t, b, empty, a2, link and fifo.
  EXPECT_EQ(measure(), 11 * UNIT);
}

// A folder's own blocks, a file's blocks beyond its size and a sparse file's
// size beyond its blocks all count: the sum is never below du's.
TEST_F(FolderUsageTest, NeverCountsLessThanDu) {
  std::filesystem::create_directory(folder / "many");
  for (int i = 0; i < 500; ++i) {
    folder.write("many/" + std::string(200, 'm') + std::to_string(i), "");
  }
  Fd allocated(::open((folder / "allocated").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::fallocate(allocated.get(), FALLOC_FL_KEEP_SIZE, 0, 64 * UNIT), 0);
  Fd sparse(::open((folder / "sparse").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::ftruncate(sparse.get(), 64 * UNIT), 0);
  std::optional<uint64_t> used = measure();
  ASSERT_TRUE(used);
  EXPECT_GE(*used, folder.disk_use());
  // The folder of 500 long names takes blocks of its own.
  EXPECT_GE(*used, (1 + 1 + 500 + 64 + 64) * UNIT + 8 * UNIT);
}

TEST_F(FolderUsageTest, SeesEveryChangeOfASettledFolder) {
  folder.write("a", std::string(100, 'a'));
  std::filesystem::create_directories(folder / "s");
  EXPECT_EQ(measure(), 3 * UNIT);
  folder.publish("s/up", UNIT + 7);
  EXPECT_EQ(measure(), 5 * UNIT);
  std::filesystem::rename(folder / "s/up", folder / "up");
  EXPECT_EQ(measure(), 5 * UNIT);
  std::filesystem::rename(folder / "s", folder / "moved");
  folder.publish("moved/x", 3);
  EXPECT_EQ(measure(), 6 * UNIT);
  std::filesystem::remove_all(folder / "moved");
  std::filesystem::remove(folder / "a");
  EXPECT_EQ(measure(), 3 * UNIT);
}

TEST_F(FolderUsageTest, ReadsASettledFolderOnlyWhenItChanges) {
  folder.write("a", std::string(100, 'a'));
  EXPECT_EQ(measure(), 2 * UNIT);
  Fd fd(::open((folder / "a").c_str(), O_WRONLY | O_APPEND));
  ASSERT_EQ(::write(fd.get(), std::string(UNIT, '1').data(), UNIT), static_cast<ssize_t>(UNIT));
  // Sizes change only through the drive's own handles: the folder did not
  // change, so its listing and sizes were kept...
  EXPECT_EQ(measure(), 2 * UNIT);
  // ...until the writer reports its write.
  usage.note_size(fd.get());
  EXPECT_EQ(measure(), 3 * UNIT);
}

TEST_F(FolderUsageTest, CountsOpenFilesWithoutANameOnce) {
  folder.write("a", std::string(5000, 'a'));
  folder.write("b", std::string(10, 'b'));
  Fd a(::open((folder / "a").c_str(), O_RDWR));
  Fd again(::open((folder / "a").c_str(), O_RDWR));
  Fd b(::open((folder / "b").c_str(), O_RDWR));
  EXPECT_EQ(measure({a.get(), again.get(), b.get()}), 4 * UNIT);
  std::filesystem::rename(folder / "b", folder / "a");
  EXPECT_EQ(measure({a.get(), again.get(), b.get()}), 4 * UNIT);
  EXPECT_EQ(measure({b.get()}), 2 * UNIT);
}

}  // namespace
}  // namespace bridge
