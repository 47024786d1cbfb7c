/*
 * Checks the two ways of reading a list file. load_skip_list gathers trimmed lines into the
 * skip_set of a RunState and stays silent on failure, while for_each_list_line passes raw lines to
 * a callback and returns an Outcome that can stop the run.
 */
#include "installer/lists.h"

#include <cstdlib>

#include "unit/test_util.h"

namespace {

using testutil::MakeDir;
using testutil::WriteFile;

class ListsTest : public testutil::TempDir {
 protected:
  RunState state_;
};

// The line holding only spaces, one of them a no-break space, vanishes, the repeated /etc/a is
// stored once, and the last line counts without a newline.
TEST_F(ListsTest, SkipListHoldsTrimmedNonEmptyLines) {
  WriteFile("skip_list",
            "  /etc/a\t\r\n\n \xc2\xa0\n/etc/a\n/usr/b\xe3\x80\x80\n/last");
  load_skip_list(state_, Abs("skip_list"));
  EXPECT_EQ(state_.skip_set,
            (std::unordered_set<std::string>{"/etc/a", "/usr/b", "/last"}));
}

TEST_F(ListsTest, SkipListThatCannotBeReadIsSilent) {
  MakeDir("skip_list");
  load_skip_list(state_, Abs("skip_list"));
  load_skip_list(state_, Abs("missing"));
  EXPECT_TRUE(state_.skip_set.empty());
}

// Lines come whole and untrimmed; a line longer than 4096 bytes is refused
// whole, with a line that says which.
TEST_F(ListsTest, ListLinesComeUntrimmedInOrder) {
  WriteFile("kill_list", "a \r\n\nb\r\n a\n" + std::string(5000, 'x') + "\r\n" +
                             std::string(4095, 'y') + "\r\n" +
                             std::string(4096, 'z'));
  std::vector<std::string> got;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(for_each_list_line(
      Abs("kill_list"), [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Error] " + Abs("kill_list") +
                ": line 5 is longer than 4096 bytes, ignored\n");
  EXPECT_EQ(got, (std::vector<std::string>{"a ", "", "b", " a",
                                           std::string(4095, 'y'),
                                           std::string(4096, 'z')}));
  got.clear();
  // A missing list is a success without lines, unlike one that exists but cannot be read.
  EXPECT_TRUE(for_each_list_line(
      Abs("missing"), [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_TRUE(got.empty());
}

TEST_F(ListsTest, ListThatCannotBeReadStopsTheRun) {
  MakeDir("remove_list");
  int lines = 0;
  Outcome read = for_each_list_line(Abs("remove_list"),
                                    [&](std::string_view) { ++lines; });
  EXPECT_FALSE(read);
  EXPECT_EQ(read.text(), "read " + Abs("remove_list") + ": is a directory");
  EXPECT_EQ(lines, 0);
}

}  // namespace
