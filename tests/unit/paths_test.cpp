/*
 * Checks the path helpers, which work on the text of a path and need no files. Tables pin down the
 * edge cases of each helper. Two tests with random paths then check what must hold for any input:
 * a cleaned path is in its shortest form, and a joined path splits back into its directory and
 * name.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "apputil/apputil.h"

namespace apputil {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(CleanPath, Table) {
  // Each ".." takes away the element before it: in "abc/def/../../../ghi" two of them remove def
  // and abc, and the third stays, giving "../ghi". At the root there is nothing to climb to, so
  // "/../../a" gives "/a". Three dots are an ordinary name.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a//b/./c/..", "a/b"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"./", "."},
      {"/a/", "/a"},
      {"/a/b/../../..", "/"},
      {"abc/def/../../../ghi", "../ghi"},
      {"...", "..."},
      {"a/.../..b/.c", "a/.../..b/.c"},
      {"/usr/bin//tool-20260101000000", "/usr/bin/tool-20260101000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, Table) {
  // An empty part adds no slash, and two empty parts give "", not the "." that CleanPath makes of
  // "". An absolute second part is put below the first, it does not replace it.
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"", "x", "x"},
      {"x", "", "x"},
      {"/a", "../b", "/b"},
      {"/", "usr", "/usr"},
      {"/opt/pkg/", "/etc/x", "/opt/pkg/etc/x"},
      {".", "tool-1", "tool-1"},
      {"a", "..", "."},
      {"", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

TEST(DirPart, Table) {
  // The part before the last "/" is cleaned, so "/a/../b/c" gives "/b". A trailing "/" counts as
  // that last one: "a/b/" gives "a/b", while LastElement gives "b" for it.
  const Case cases[] = {
      {"/x", "/"},   {"x", "."},     {"a/b/", "a/b"},
      {"", "."},     {"/", "/"},     {"/usr/bin/tool", "/usr/bin"},
      {"a//b", "a"}, {"../x", ".."}, {"/a/../b/c", "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirPart(c.in), c.want);
  }
}

TEST(LastElement, Table) {
  const Case cases[] = {
      {"/", "/"},     {"", "."},        {"a/b/", "b"},
      {"///", "/"},   {"tool", "tool"}, {"/usr/bin/tool", "tool"},
      {"a/..", ".."}, {"x//", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LastElement(c.in), c.want);
  }
}

TEST(Climbs, Table) {
  // Judged on the path as written: "/usr/../etc" climbs although it cleans to "/etc". Only a whole
  // ".." element counts, not dots within a name such as "..b" or "c..".
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"..", true},        {"/usr/../etc", true}, {"a/..", true},
      {"../a", true},      {"/a/b/..", true},     {"/a/..b/c..", false},
      {"/a/.../b", false}, {"/a/./b", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Climbs(c.in), c.want);
  }
}

// Random paths over a small alphabet that is dense in the tricky parts.
std::string RandomPath(std::mt19937& rng) {
  // The parts are strung together with no separator, so "." and ".." can also meet as the name
  // "...". The "/" stands twice to come up more often, and "\xff" is a byte that is not valid
  // UTF-8.
  static constexpr std::string_view kParts[] = {"/", "/",  ".",    "..",
                                                "a", "bc", "\xff", "-"};
  std::uniform_int_distribution<size_t> count(0, 8);
  std::uniform_int_distribution<size_t> pick(0, std::size(kParts) - 1);
  std::string p;
  for (size_t n = count(rng); n > 0; --n) {
    p += kParts[pick(rng)];
  }
  return p;
}

TEST(CleanPath, PropertiesOfCleanedPaths) {
  // A fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string in = RandomPath(rng);
    SCOPED_TRACE(in);
    std::string out = CleanPath(in);
    ASSERT_EQ(CleanPath(out), out);
    // Must come before the checks below, since back() on an empty string is undefined.
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.find("//"), std::string::npos);
    ASSERT_TRUE(out == "/" || out.back() != '/');
    ASSERT_EQ(out[0] == '/', !in.empty() && in[0] == '/');
    // No "." element (but for "." itself); ".." only as leading elements of
    // a relative path.
    bool leading = out[0] != '/';
    std::string_view rest =
        out[0] == '/' ? std::string_view(out).substr(1) : std::string_view(out);
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      ASSERT_TRUE(elem != "." || out == ".");
      // Updated before the next check, so that the current element counts: "../.." keeps leading
      // true, while "a/.." turns it false at a and fails at "..". An absolute path starts with
      // false.
      leading = leading && elem == "..";
      ASSERT_TRUE(elem != ".." || leading);
      // Without the test for npos, slash + 1 would wrap to 0 and the loop would take the same
      // element forever.
      rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    }
  }
}

TEST(JoinPath, SplitsBackIntoItsParts) {
  std::mt19937 rng(54321);
  // None of these names holds a "/" or is a dot element, so cleaning cannot take the name away or
  // merge it with dir.
  static constexpr std::string_view kElems[] = {"a", "bc", "\xff", "x-1"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kElems) - 1);
  for (int i = 0; i < 5000; ++i) {
    std::string dir = RandomPath(rng);
    std::string name(kElems[pick(rng)]);
    SCOPED_TRACE(dir + " + " + name);
    std::string joined = JoinPath(dir, name);
    EXPECT_EQ(LastElement(joined), name);
    // DirPart gives a cleaned path, so dir is cleaned to compare. An empty dir works too: "" and
    // "a" join to "a", whose directory is ".", as is CleanPath of "".
    EXPECT_EQ(DirPart(joined), CleanPath(dir));
  }
}

}  // namespace
}  // namespace apputil
