/*
 * Checks that the package manifest's writer and its strict reader are exact inverses. Dir, File
 * and Link build entries, and Hostile combines them into a manifest with awkward names that serves
 * the round trip, the refusal table and the random changes. The parser returns either a manifest
 * or an error whose path field names the offending line. EncodeName and DecodeName are also tested
 * alone, since they keep an entry on one line.
 */
#include "apputil/package_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace apputil {
namespace {

PackageEntry Dir(std::string name, mode_t mode = 0755) {
  PackageEntry e;
  e.name = std::move(name);
  e.kind = EntryKind::dir;
  e.mode = mode;
  return e;
}

// The digest only has the right form, 64 lower-case hex digits; nothing here reads a file to
// compare it with.
PackageEntry File(std::string name, mode_t mode, int64_t size) {
  PackageEntry e;
  e.name = std::move(name);
  e.kind = EntryKind::file;
  e.mode = mode;
  e.size = size;
  e.sha256 = std::string(64, 'a');
  return e;
}

// The mode stays at its default, because a link's line carries none.
PackageEntry Link(std::string name, std::string text) {
  PackageEntry e;
  e.name = std::move(name);
  e.kind = EntryKind::link;
  e.link = std::move(text);
  return e;
}

// Names no shell, line or blank-separated field could carry as they are.
PackageManifest Hostile() {
  PackageManifest m;
  m.app = "my app\n%";
  m.version = "1.0~rc1";
  // The name "%41" looks like an encoded "A", so its percent sign must itself be encoded to come
  // back unchanged. The largest size is the top of int64_t, where one more would overflow.
  m.entries = {Dir("."),
               Dir(" lead"),
               File("%41", 04755, 0),
               Dir("etc"),
               File("etc/a b", 0644, 12),
               File("etc/line\nbreak", 0600, 1),
               File("etc/\xff\xfe not utf-8", 01644, 9223372036854775807),
               Link("etc/link", "../x y/\n\x01%z"),
               File("etc/\xc3\xa9t\xc3\xa9", 0644, 3)};
  // The parser refuses entries out of order, and the list above is deliberately not sorted.
  // ManifestOrder also has to keep "." first, although a blank, as in " lead", is the smaller
  // byte.
  std::sort(m.entries.begin(), m.entries.end(), ManifestOrder);
  return m;
}

bool Same(const PackageEntry& a, const PackageEntry& b) {
  return a.name == b.name && a.kind == b.kind && a.mode == b.mode &&
         a.size == b.size && a.sha256 == b.sha256 && a.link == b.link;
}

TEST(PackageManifest, HostileNamesRoundTrip) {
  const PackageManifest m = Hostile();
  const std::string text = FormatPackageManifest(m);
  // Every byte outside printable ASCII is encoded: one entry, one line.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The four extra lines are the header, app, version and end. Nine entries thus give 13 lines; a
  // newline left raw in a name would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(m.entries.size()) + 4);
  auto back = ParsePackageManifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->app, m.app);
  EXPECT_EQ(back->version, m.version);
  ASSERT_EQ(back->entries.size(), m.entries.size());
  for (size_t i = 0; i < m.entries.size(); ++i) {
    SCOPED_TRACE(m.entries[i].name);
    EXPECT_TRUE(Same(back->entries[i], m.entries[i]));
  }
  EXPECT_EQ(FormatPackageManifest(*back), text);
}

TEST(PackageManifest, WrittenInTheDocumentedForm) {
  // Spells the text out, as a change made alike in writer and reader would pass the round trip.
  // The closing count includes the "." entry, hence 3.
  PackageManifest m;
  m.app = "demo";
  m.version = "1.2";
  m.entries = {Dir("."), File("a b", 0644, 5), Link("l", "a b")};
  EXPECT_EQ(FormatPackageManifest(m),
            "installapp package manifest 1\n"
            "app demo\n"
            "version 1.2\n"
            "dir 0755 .\n"
            "file 0644 5 " +
                std::string(64, 'a') +
                " a%20b\n"
                "link l a%20b\n"
                "end 3\n");
}

TEST(EncodeName, EachByteHasOneSpelling) {
  // The blank, the percent sign, the newline and byte 7F are encoded in upper-case hex, while "~"
  // and "!" stay as they are.
  EXPECT_EQ(EncodeName("a b%\n\x7f~!"), "a%20b%25%0A%7F~!");
  // "%41" is refused because "A" needs no encoding, and "%0a" because its hex is lower-case. The
  // others are cut short, hold a raw byte that must be encoded, use digits that are not hex, or
  // name nothing.
  for (const char* bad :
       {"%41", "%0a", "%2", "%", "a b", "a\n", "\x80", "%ZZ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeName(bad).has_value());
  }
  EXPECT_EQ(DecodeName("%25%0A"), "%\n");
}

// Each departure from the written form is refused with the line it is on.
TEST(ParsePackageManifest, RefusesWhatFormatNeverWrites) {
  const std::string good = FormatPackageManifest(Hostile());
  const std::string head =
      "installapp package manifest 1\napp demo\nversion 1\ndir 0755 .\n";
  const struct {
    const char* name;
    std::string text;
    const char* line;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 8), "line 12"},
      {"no final newline", good.substr(0, good.size() - 1), "line 13"},
      {"empty", "", "line 1"},
      {"other header", "installapp package manifest 2\n", "line 1"},
      {"bad version", "installapp package manifest 1\napp a\nversion v1\n",
       "line 3"},
      {"app with slash", "installapp package manifest 1\napp a/b\n", "line 2"},
      {"count", head + "end 2\n", "line 5"},
      {"after end", head + "end 1\nx\n", "line 5"},
      {"double blank", head + "dir  0755 a\nend 2\n", "line 5"},
      {"mode", head + "dir 755 a\nend 2\n", "line 5"},
      {"climbing name", head + "dir 0755 a/../b\nend 2\n", "line 5"},
      {"repeated", head + "dir 0755 a\ndir 0755 a\nend 3\n", "line 6"},
      {"out of order", head + "dir 0755 b\ndir 0755 a\nend 3\n", "line 6"},
      {"second top", head + "dir 0755 .\nend 2\n", "line 5"},
      {"no top",
       "installapp package manifest 1\napp demo\nversion 1\n"
       "dir 0755 a\nend 1\n",
       "line 4"},
      {"top a file",
       "installapp package manifest 1\napp demo\nversion 1\n"
       "file 0644 0 " +
           std::string(64, 'a') + " .\nend 1\n",
       "line 4"},
      {"size", head + "file 0644 01 " + std::string(64, 'a') + " f\nend 2\n",
       "line 5"},
      {"digest", head + "file 0644 1 " + std::string(64, 'A') + " f\nend 2\n",
       "line 5"},
      {"carriage return", head + "dir 0755 a\r\nend 2\n", "line 5"},
      {"unknown kind", head + "fifo 0644 f\nend 2\n", "line 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePackageManifest(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().path, c.line) << parsed.error().text();
  }
}

// Whatever a changed manifest becomes, it is refused or read as the one
// manifest whose text it is: no two texts mean the same manifest. A few
// thousand random changes (a byte changed, inserted or dropped) of one
// with hostile names.
TEST(ParsePackageManifest, AnyTextItReadsIsWrittenBackByteForByte) {
  const std::string good = FormatPackageManifest(Hostile());
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 random(20270103);
  // Bytes that mean something in the format. About half of the new bytes come from here, which
  // reaches the parser's finer rules more often than purely random ones would.
  const std::string alphabet = "% 0aAfF.\n/-~end";
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = good;
    // One, two or three changes in turn, by the remainder of i. At most three bytes are dropped
    // from a much longer text, so the modulo by its size never meets zero.
    for (int changes = 1 + i % 3; changes > 0; --changes) {
      size_t at = random() % text.size();
      char c = random() % 2 ? alphabet[random() % alphabet.size()]
                            : static_cast<char>(random());
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    auto parsed = ParsePackageManifest(text);
    if (parsed) {
      // Counted so that the test cannot pass merely because every changed text was refused.
      ++read;
      // If two texts read as the same manifest, at least one of them would differ from what is
      // written back and fail here.
      ASSERT_EQ(FormatPackageManifest(*parsed), text);
    }
  }
  // Some changes keep a manifest (a digest's digit, a size, a mode).
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace apputil
