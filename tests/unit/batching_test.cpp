#include <gmock/gmock.h>
#include <sys/statvfs.h>

#include <cstdint>

#include "installer/mirror.h"

namespace {

TEST(BatchCopiesTest, GrowsFromSmallAtTheStartAndHalvesWhatIsLeftAtTheEnd) {
  struct Case {
    size_t handed;
    int64_t expected;
    size_t want;
  };
  const Case cases[] = {
      {0, 100000, kFirstBatchCopies},
      {256, 100000, 512},
      {768, 100000, 1024},
      {1792, 100000, kBatchCopies},
      {50000, 100000, kBatchCopies},
      {96000, 100000, 2000},         // half of what is left
      {99000, 100000, 500},
      {99900, 100000, kFirstBatchCopies},  // never below the first size
      {0, 300, kFirstBatchCopies},   // a small package
      {2000, 0, kBatchCopies},       // nothing counted: no end in sight
      {120000, 100000, kBatchCopies},  // more files than counted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BatchCopies(c.handed, c.expected), c.want)
        << "handed " << c.handed << " of " << c.expected;
  }
}

struct statvfs Fs(uint64_t free_blocks, uint64_t files, uint64_t free_files) {
  struct statvfs fs {};
  fs.f_frsize = 4096;
  fs.f_bavail = free_blocks;
  fs.f_files = files;
  fs.f_favail = free_files;
  return fs;
}

TEST(SideBySideRoomTest, IsTheFreeSpaceBeyondTheMarginWhileInodesLast) {
  const int64_t gib = int64_t{1} << 30;
  const uint64_t gib_blocks = static_cast<uint64_t>(gib / 4096);
  EXPECT_EQ(SideBySideRoom(Fs(5 * gib_blocks, 1000000, 900000)),
            5 * gib - kSideBySideMargin);
  // Short of room: everything is staged alone.
  EXPECT_EQ(SideBySideRoom(Fs(gib_blocks / 2, 1000000, 900000)), 0);
  EXPECT_EQ(SideBySideRoom(Fs(5 * gib_blocks, 1000000, 100)), 0);
  // A file system without an inode count (f_files 0) has no such limit.
  EXPECT_EQ(SideBySideRoom(Fs(5 * gib_blocks, 0, 0)),
            5 * gib - kSideBySideMargin);
}

}  // namespace
