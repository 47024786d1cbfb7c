/*
 * Checks a set of paths that is filled with Add, closed by Seal or SealMarkingFirsts, and queried
 * only afterwards, both for exact members and for paths lying below a given one.
 */
#include "appctl/path_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appctl {
namespace {

TEST(PathSet, HoldsEachPathOnceAndTellsWhatLiesBelow) {
  PathSet set;
  for (const char* path : {"/a/b", "/a/b-x", "/c", "/a/b/c/d", "/a/b"}) {
    set.Add(path);
  }
  set.Seal();
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.Contains("/a/b"));
  EXPECT_TRUE(set.Contains("/a/b/c/d"));
  EXPECT_FALSE(set.Contains("/a/b/c"));
  EXPECT_FALSE(set.Contains("/a"));
  // "/a/b-x" sorts between "/a/b" and "/a/b/...".
  EXPECT_TRUE(set.HoldsBelow("/a/b"));
  // "/a/b/c" was never added, yet "/a/b/c/d" lies below it.
  EXPECT_TRUE(set.HoldsBelow("/a/b/c"));
  EXPECT_TRUE(set.HoldsBelow("/"));
  EXPECT_FALSE(set.HoldsBelow("/a/b/c/d"));
  EXPECT_FALSE(set.HoldsBelow("/c"));
  EXPECT_EQ(set.At(0), "/a/b");
}

TEST(PathSet, MarksTheFirstAddOfEachPath) {
  PathSet set;
  const std::vector<std::string> added = {"/z", "/a", "/z", "/m", "/a", "/z"};
  for (const std::string& path : added) {
    set.Add(path);
  }
  // The marks follow the order of adding, not the sorted order: the second "/z", third of six,
  // gives false.
  EXPECT_EQ(set.SealMarkingFirsts(),
            (std::vector<bool>{true, true, false, true, false, false}));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.Contains("/m"));
}

}  // namespace
}  // namespace appctl
