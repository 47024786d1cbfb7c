/*
 * Checks how text is cut into lines, from a single step up to whole files. NextLine takes one
 * piece off the front of a buffer and says how many bytes it used; ReadLines hands such pieces
 * from a file to a callback, and one test uses NextLine over the whole content as the yardstick
 * for it. Lines longer than 4096 bytes arrive in several pieces, so one callback does not always
 * mean one line. TrimSpace is separate and handles white space beyond ASCII.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/apputil.h"
#include "test_util.h"

namespace apputil {
namespace {

using testutil::WriteFile;

std::string Xs(size_t n) { return std::string(n, 'x'); }

// Consumed counts the line ending while the text leaves it out, so "abc\r\n" gives 3 bytes of text
// and uses 5. At the 4096-byte limit the ending stays behind: after 4096 bytes of text the newline
// is next and yields an empty line. If the 4096th byte is a carriage return, the piece stops
// before it and uses 4095, which keeps the pair "\r\n" together.
TEST(NextLine, Table) {
  const struct {
    const char* name;
    std::string data;
    // Without the end of the data a line lacking its newline must wait, because more bytes may
    // follow. At the end it is returned as it stands, including a final carriage return.
    bool at_eof;
    std::optional<std::string> text;
    // Compared only when a piece is expected; in rows without one the 0 is a filler.
    size_t consumed;
  } cases[] = {
      {"lf", "abc\nrest", false, "abc", 4},
      {"crlf", "abc\r\nrest", false, "abc", 5},
      {"empty line", "\nx", false, "", 1},
      {"empty crlf line", "\r\n", false, "", 2},
      {"inner cr kept", "a\rb\n", false, "a\rb", 4},
      {"only the last cr goes", "\r\r\n", false, "\r", 3},
      {"incomplete needs more", "abc", false, std::nullopt, 0},
      {"incomplete cr needs more", "abc\r", false, std::nullopt, 0},
      {"final line", "abc", true, "abc", 3},
      {"final cr kept", "abc\r", true, "abc\r", 4},
      {"nothing left", "", true, std::nullopt, 0},
      {"nothing yet", "", false, std::nullopt, 0},
      {"4095 and lf", Xs(4095) + "\n", false, Xs(4095), 4096},
      {"4096 and lf", Xs(4096) + "\n", false, Xs(4096), 4096},
      {"long line piece", Xs(5000), false, Xs(4096), 4096},
      {"piece not ending in cr", Xs(4095) + "\r\n", false, Xs(4095), 4095},
      {"cr inside piece kept", std::string("\r").append(Xs(4096)), false,
       std::string("\r").append(Xs(4095)), 4096},
      {"short final of long", Xs(904), true, Xs(904), 904},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LinePiece> got = NextLine(c.data, c.at_eof);
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (got) {
      EXPECT_EQ(got->text, *c.text);
      EXPECT_EQ(got->consumed, c.consumed);
    }
  }
}

// White space is recognised by whole UTF-8 sequences and not by single bytes. In "\xc2\xa0\xa0"
// the first two bytes are a no-break space and go, while the third is a stray byte and stays.
// Invalid, overlong or truncated sequences stop the trimming, and so do U+200B and U+180E.
TEST(TrimSpace, Table) {
  const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"blank", " \t ", ""},
      {"ascii", " \t\n\v\f\r x y \r\n", "x y"},
      {"nbsp and ideographic", "\u00a0x\u3000", "x"},
      {"wide spaces", "\u0085\u1680\u2000\u200a\u2028x\u2029\u202f\u205f\u2007",
       "x"},
      {"not white space", "\u200bx\u180e", "\u200bx\u180e"},
      {"invalid byte beside space", " \xff x \xff ", "\xff x \xff"},
      {"lone continuation byte", "x \xa0", "x \xa0"},
      {"overlong space", "\xc0\xa0x", "\xc0\xa0x"},
      {"truncated sequence", " \xe2\x80 ", "\xe2\x80"},
      {"stray byte after nbsp", "\xc2\xa0\xa0", "\xa0"},
      {"space inside kept", "a \u3000 b", "a \u3000 b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

class ReadLinesTest : public testutil::TempDir {
 protected:
  // Copies each piece into a string of its own, so the result does not depend on the reader's
  // buffer. On failure the pieces gathered so far are dropped and only the error is returned.
  static Result<std::vector<std::string>> Lines(const std::string& path) {
    std::vector<std::string> lines;
    Status st =
        ReadLines(path, [&](std::string_view l) { lines.emplace_back(l); });
    if (!st) {
      return st.error();
    }
    return lines;
  }
};

TEST_F(ReadLinesTest, Table) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::string content;
    V want;
  } cases[] = {
      {"empty file", "", {}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf same as lf", "a\r\nb\r\n", {"a", "b"}},
      {"final line without lf", "a\nb", {"a", "b"}},
      {"blank lines kept", "\n \n", {"", " "}},
      {"5000-byte line", Xs(5000) + "\nz\n", {Xs(4096), Xs(904), "z"}},
      {"4096-byte line", Xs(4096) + "\n", {Xs(4096), ""}},
      {"long crlf line", Xs(4095) + "\r\n", {Xs(4095), ""}},
      {"final cr kept", "a\r", {"a\r"}},
  };
  // The 5000-byte line arrives as 4096 and 904 bytes. A line of exactly 4096 bytes is followed by
  // an empty one, made from its leftover newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("list", c.content);
    Result<V> got = Lines("list");
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Lines that straddle the reader's internal chunks come out as if the whole
// file had been split at once.
TEST_F(ReadLinesTest, ChunkBoundariesDoNotMatter) {
  // The fixed seed gives the same content on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // Lengths up to 9000 bytes produce lines of one, two and three pieces.
  std::uniform_int_distribution<int> len(0, 9000);
  std::uniform_int_distribution<int> byte(0, 15);
  std::string content;
  while (content.size() < 600 * 1024) {
    for (int n = len(rng); n > 0; --n) {
      // One byte in sixteen is a carriage return and the others are letters from b to p. A newline
      // never occurs here, so lines end only where the statement after this loop ends them.
      int b = byte(rng);
      content.push_back(b == 0 ? '\r' : static_cast<char>('a' + b));
    }
    content += byte(rng) < 8 ? "\r\n" : "\n";
  }
  // The content ends without a newline, which also tests a long final line whose carriage return
  // has to be kept.
  content += Xs(5000) + "\r";
  std::vector<std::string> want;
  std::string_view rest = content;
  // With the whole content in one buffer and at_eof set, no chunk boundary exists. The loop ends
  // when nothing is left, since NextLine then returns nullopt.
  while (auto piece = NextLine(rest, true)) {
    want.emplace_back(piece->text);
    rest.remove_prefix(piece->consumed);
  }
  WriteFile("list", content);
  Result<std::vector<std::string>> got = Lines("list");
  ASSERT_OK(got);
  EXPECT_EQ(*got, want);
}

TEST_F(ReadLinesTest, HugeFilesStreamInPieces) {
  std::string many;
  for (int i = 0; i < 1000000; ++i) {
    many += "line\n";
  }
  WriteFile("many", many);
  size_t count = 0;
  EXPECT_OK(ReadLines("many", [&](std::string_view l) {
    // A single wrong line adds a thousand million, so the total can no longer come out as 1000000.
    count += l == "line" ? 1 : 1000000000;
  }));
  EXPECT_EQ(count, 1000000u);

  std::string blob(8 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) {
    size_t v = i % 251;
    // Newline and carriage return are replaced by 0, so only the size limit can end a piece. The
    // 8388608 bytes then come in 2048 pieces of 4096.
    blob[i] = static_cast<char>(v == '\n' || v == '\r' ? 0 : v);
  }
  WriteFile("blob", blob);
  size_t total = 0;
  size_t pieces = 0;
  EXPECT_OK(ReadLines("blob", [&](std::string_view l) {
    EXPECT_LE(l.size(), kLinePiece);
    total += l.size();
    ++pieces;
  }));
  EXPECT_EQ(total, blob.size());
  EXPECT_EQ(pieces, blob.size() / kLinePiece);
}

TEST_F(ReadLinesTest, Failures) {
  testutil::MakeDir("dir");
  // The callback fails the test, which shows that no line is delivered before the error. Opening a
  // directory works and reading it does not, hence the operation "read".
  Status st = ReadLines("dir", [](std::string_view) { FAIL(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().op, "read");
  EXPECT_EQ(st.error().path, "dir");
  EXPECT_EQ(st.error().err, EISDIR);
  EXPECT_EQ(st.error().text(), "read dir: is a directory");

  st = ReadLines("missing", [](std::string_view) { FAIL(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open missing: no such file or directory");

  // A pipe without a writer would block the open; a device could feed the
  // list without end. Neither is read.
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  st = ReadLines("pipe", [](std::string_view) { FAIL(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read pipe: invalid argument");
  st = ReadLines("/dev/zero", [](std::string_view) { FAIL(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().err, EINVAL);
}

}  // namespace
}  // namespace apputil
