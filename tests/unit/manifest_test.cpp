/*
 * Checks the manifest's text form and the file reader and writer built on it. SampleEntries
 * supplies entries of varied kinds to three uses: a round trip through FormatManifestEntry and
 * ParseManifestEntry, a comparison with exact text, and a stream through ManifestWriter. Lines are
 * formatted with their newline and parsed without it, so the tests cut the last byte off in
 * between. The file tests write under a temporary name, commit to the final one, and read back
 * with Read, which gathers ReadManifest's callbacks into one value that can be compared.
 */
#include "apputil/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "unit/test_util.h"

namespace apputil {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// The tests pass relative names to the writer, the reader and plain calls such as ::lstat and
// ::mkfifo, so they count on the working directory being the fixture's temporary one.
class ManifestTest : public testutil::TempDir {};

// Leaves mode, identity, times and digest at their defaults; a test that needs them sets them on
// the result.
ManifestEntry Entry(ManifestKind kind, std::string path,
                    std::string text = "") {
  ManifestEntry e;
  e.kind = kind;
  e.path = std::move(path);
  e.text = std::move(text);
  return e;
}

// Every kind, with and without identity and digest, and the bytes that
// must be escaped in paths and link texts.
std::vector<ManifestEntry> SampleEntries() {
  std::vector<ManifestEntry> entries;
  ManifestEntry file = Entry(ManifestKind::file, "/usr/bin/tool");
  file.mode = 04755;
  // The numbers are written in this order, device first, then size third and modification time
  // last. The time has 19 digits, more than a double holds exactly, so a detour through floating
  // point would show.
  file.identity = FileIdentity{2049, 1234567, 42, 1'700'000'000'123'456'789};
  file.sha256 = Sha256Hex("abc");
  entries.push_back(file);
  ManifestEntry quick = file;
  quick.path = "/usr/bin/quick";
  // The change time and the source are what only the eleven-field form can carry. The source nests
  // a whole identity and a change time of its own, written as 2050:7:42:5:6.
  quick.ctime_ns = 1'700'000'001'000'000'002;
  quick.source = QuickIdentity{FileIdentity{2050, 7, 42, 5}, 6};
  entries.push_back(quick);
  ManifestEntry found = file;
  found.kind = ManifestKind::found;
  found.path = "/usr/bin/a\tb\nc\\d";
  // With the digest gone but the identity kept, the two must be optional independently of each
  // other.
  found.sha256.clear();
  entries.push_back(found);
  // The text ends in a tab, a backslash and the letter n. The backslash must be escaped too, or
  // the reader would turn those last two characters into a newline.
  ManifestEntry link =
      Entry(ManifestKind::link, "/usr/lib/lib.so", "lib.so.1\t\\n");
  link.mode = 0777;
  entries.push_back(link);
  entries.push_back(Entry(ManifestKind::found_link, "/lib", "usr/lib"));
  ManifestEntry dir = Entry(ManifestKind::dir, "/opt/app");
  dir.mode = 01775;
  entries.push_back(dir);
  // The path is relative and ends in a blank: neither may be refused or trimmed.
  entries.push_back(Entry(ManifestKind::removed, "relative/old file "));
  ManifestEntry config = file;
  config.kind = ManifestKind::config;
  config.path = "/etc/app/app.conf";
  // Zero is a real modification time here: the entry must come back with an identity, not without
  // one. A change time of zero, by contrast, is written as "-" and means none.
  config.identity->mtime_ns = 0;
  entries.push_back(config);
  return entries;
}

TEST(ManifestFormat, EntriesAndHeaderRoundTrip) {
  for (const ManifestEntry& e : SampleEntries()) {
    SCOPED_TRACE(e.path);
    const std::string line = FormatManifestEntry(e);
    ASSERT_EQ(line.back(), '\n');
    // One line, eleven fields, the path escaped.
    const std::string_view body(line.data(), line.size() - 1);
    EXPECT_EQ(body.find('\n'), std::string_view::npos);
    // Ten tabs separate eleven fields. The sample path with a tab in it would bring the count to
    // eleven if it were written unescaped.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\t'), 10);
    // FileIdentity's == leaves the device out, so the device numbers are pinned by the exact text
    // in ReadsTheFieldsAsWritten.
    EXPECT_EQ(ParseManifestEntry(body), e);
  }
  ManifestHeader h;
  h.time = 1'765'800'000;
  h.complete = true;
  h.app = "my\tapp\\";
  const std::string line = FormatManifestHeader(h);
  // An unset package version is written as "-", not as an empty field; the 2 is the format version
  // a new header starts with.
  EXPECT_EQ(line, "installapp-manifest\t2\t1765800000\t1\tmy\\tapp\\\\\t-\n");
  EXPECT_EQ(ParseManifestHeader(line.substr(0, line.size() - 1)), h);
  h.package_version = "1.2~rc1";
  const std::string sealed = FormatManifestHeader(h);
  EXPECT_EQ(sealed,
            "installapp-manifest\t2\t1765800000\t1\tmy\\tapp\\\\\t1.2~rc1\n");
  EXPECT_EQ(ParseManifestHeader(sealed.substr(0, sealed.size() - 1)), h);
}

// A header of five fields, as runs wrote before the package's version was
// kept, still reads: it names no version.
TEST(ManifestFormat, ReadsAHeaderWithoutThePackagesVersion) {
  auto h = ParseManifestHeader("installapp-manifest\t2\t5\t0\tapp");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->app, "app");
  EXPECT_EQ(h->package_version, "");
  // A sixth field, once there, must say something: empty is refused, since "-" is the spelling for
  // no version. A seventh is refused as well.
  EXPECT_FALSE(ParseManifestHeader("installapp-manifest\t2\t5\t0\tapp\t"));
  EXPECT_FALSE(
      ParseManifestHeader("installapp-manifest\t2\t5\t0\tapp\t1\tx"));
}

// Round trips alone would still pass if writer and reader swapped two fields alike; the literal
// lines fix the order. Absent values are "-", but an absent link text is an empty last field,
// hence the tab before the newline.
TEST(ManifestFormat, ReadsTheFieldsAsWritten) {
  ManifestEntry e = SampleEntries()[0];
  EXPECT_EQ(FormatManifestEntry(e),
            "file\t4755\t2049\t1234567\t42\t1700000000123456789\t-\t" +
                Sha256Hex("abc") + "\t-\t/usr/bin/tool\t\n");
  EXPECT_EQ(FormatManifestEntry(SampleEntries()[1]),
            "file\t4755\t2049\t1234567\t42\t1700000000123456789\t"
            "1700000001000000002\t" +
                Sha256Hex("abc") + "\t2050:7:42:5:6\t/usr/bin/quick\t\n");
  EXPECT_EQ(FormatManifestEntry(Entry(ManifestKind::removed, "/x")),
            "removed\t0000\t-\t-\t-\t-\t-\t-\t-\t/x\t\n");
}

// A file system that comes back under another device number holds the same
// files: the device is no part of a file's identity.
TEST(FileIdentityTest, SameFileWhateverItsDeviceNumber) {
  const FileIdentity before{2049, 1234567, 42, 17};
  EXPECT_EQ(before, (FileIdentity{2050, 1234567, 42, 17}));
  EXPECT_NE(before, (FileIdentity{2049, 1234568, 42, 17}));
  EXPECT_NE(before, (FileIdentity{2049, 1234567, 43, 17}));
  EXPECT_NE(before, (FileIdentity{2049, 1234567, 42, 18}));
}

// The lines and header of version 1, which had no change time and no
// source, are still read.
TEST(ManifestFormat, ReadsTheFirstVersionsLines) {
  // The parser is given no version number, so the count of fields has to tell the forms apart:
  // nine here, eleven now. Ten belongs to neither and is among the refused lines below.
  auto e = ParseManifestEntry("file\t4755\t2049\t1234567\t42\t17\t" +
                              Sha256Hex("abc") + "\t/usr/bin/tool\t");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->identity);
  EXPECT_EQ(e->identity->mtime_ns, 17);
  EXPECT_EQ(e->ctime_ns, 0);
  EXPECT_FALSE(e->source);
  EXPECT_EQ(e->sha256, Sha256Hex("abc"));
  EXPECT_EQ(e->path, "/usr/bin/tool");
  auto h = ParseManifestHeader("installapp-manifest\t1\t1\t1\tapp");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 1);
}

TEST(ManifestFormat, RefusesLinesThatAreNotAManifests) {
  // A well-formed digest, so that in the "empty path" case nothing but the path is wrong.
  const std::string sha = Sha256Hex("");
  struct Case {
    const char* name;
    // Most lines use the nine-field form, which is still read, so each fails for its named reason
    // and not for its length. Those about change time and source need eleven fields. The
    // overflowing device is 2^64, one more than 64 bits hold.
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", "socket\t0644\t-\t-\t-\t-\t-\t/x\t"},
      {"too few fields", "file\t0644\t-\t-\t-\t-\t-\t/x"},
      {"too many fields", "file\t0644\t-\t-\t-\t-\t-\t/x\t\t"},
      {"mode not octal", "file\t0648\t-\t-\t-\t-\t-\t/x\t"},
      {"mode too large", "file\t17777\t-\t-\t-\t-\t-\t/x\t"},
      {"mode short", "file\t644\t-\t-\t-\t-\t-\t/x\t"},
      {"negative size", "file\t0644\t1\t2\t-3\t4\t-\t/x\t"},
      {"signed device", "file\t0644\t+1\t2\t3\t4\t-\t/x\t"},
      {"half an identity", "file\t0644\t1\t2\t-\t-\t-\t/x\t"},
      {"device overflows",
       "file\t0644\t18446744073709551616\t2\t3\t4\t-\t/x\t"},
      {"number with junk", "file\t0644\t1\t2x\t3\t4\t-\t/x\t"},
      {"short digest", "file\t0644\t-\t-\t-\t-\tabc\t/x\t"},
      {"upper-case digest",
       "file\t0644\t-\t-\t-\t-\t" + std::string(64, 'A') + "\t/x\t"},
      {"empty path", "file\t0644\t-\t-\t-\t-\t" + sha + "\t\t"},
      {"unknown escape", "file\t0644\t-\t-\t-\t-\t-\t/a\\x\t"},
      {"escape cut short", "file\t0644\t-\t-\t-\t-\t-\t/a\\\t"},
      {"link without text", "link\t0777\t-\t-\t-\t-\t-\t/a\t"},
      {"text on a file", "file\t0644\t-\t-\t-\t-\t-\t/a\tb"},
      {"ten fields", "file\t0644\t-\t-\t-\t-\t-\t-\t/x\t"},
      {"change time without identity", "file\t0644\t-\t-\t-\t-\t5\t-\t-\t/x\t"},
      {"source cut short", "file\t0644\t1\t2\t3\t4\t5\t-\t1:2:3:4\t/x\t"},
      {"source too long", "file\t0644\t1\t2\t3\t4\t5\t-\t1:2:3:4:5:6\t/x\t"},
      {"source with junk", "file\t0644\t1\t2\t3\t4\t5\t-\t1:2:3:4:x\t/x\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseManifestEntry(c.line));
  }
  // Refused in turn: versions 3 and 0, a completeness flag other than 0 or 1, a negative time, a
  // missing field, a foreign first word and an unknown escape.
  for (const char* header :
       {"installapp-manifest\t3\t1\t1\tapp",
        "installapp-manifest\t0\t1\t1\tapp",
        "installapp-manifest\t1\t1\t2\tapp",
        "installapp-manifest\t1\t-1\t1\tapp", "installapp-manifest\t1\t1\t1",
        "other-manifest\t1\t1\t1\tapp", "installapp-manifest\t1\t1\t1\ta\\b"}) {
    SCOPED_TRACE(header);
    EXPECT_FALSE(ParseManifestHeader(header));
  }
}

// Reads a whole manifest file into a header and entries.
struct ReadBack {
  Status status;
  ManifestHeader header;
  std::vector<ManifestEntry> entries;
};

// Entries handed over before a failure stay in the result, so check status before relying on them.
// A torn last line is an error unless the caller asks for TornLine::ignore.
ReadBack Read(const std::string& path, TornLine torn = TornLine::reject) {
  ReadBack r;
  r.status = ReadManifest(
      path, [&](const ManifestHeader& h) { r.header = h; },
      [&](const ManifestEntry& e) { r.entries.push_back(e); }, torn);
  return r;
}

TEST_F(ManifestTest, WriterStreamsEntriesAndRenamesAWholeManifest) {
  WriteFile("manifest", "the last whole one\n");
  // A link planted at the temporary name is replaced, never written
  // through.
  WriteFile("victim", "victim\n");
  testutil::MakeLink("victim", ".manifest");
  ManifestHeader h;
  h.time = 99;
  h.app = "demo";
  h.package_version = "3.1";
  auto w = ManifestWriter::Create(".manifest", "manifest", h, 0644);
  ASSERT_OK(w);
  // More than the writer's buffer holds, so that it is written out on the
  // way.
  std::vector<ManifestEntry> want;
  // Eight samples in 3000 rounds make 24000 entries. The round's number at the end of each path
  // makes them distinct, so a lost, doubled or misplaced entry breaks the comparison at the end.
  for (int i = 0; i < 3000; ++i) {
    for (ManifestEntry e : SampleEntries()) {
      e.path += std::to_string(i);
      want.push_back(e);
      ASSERT_OK(w->Add(e));
    }
  }
  // Until the commit the last whole manifest stays, and the one being
  // written says it is not complete.
  EXPECT_EQ(ReadFile("manifest"), "the last whole one\n");
  ASSERT_OK(w->Commit(ManifestWriter::Run::complete));
  EXPECT_EQ(ReadFile("victim"), "victim\n");
  struct stat st {};
  // lstat does not follow links, so even a link left at the temporary name would be noticed.
  EXPECT_NE(::lstat(".manifest", &st), 0);
  ReadBack r = Read("manifest");
  ASSERT_OK(r.status);
  // The header went to Create without this flag; the commit of a complete run is what sets it in
  // the file.
  h.complete = true;
  EXPECT_EQ(r.header, h);
  EXPECT_EQ(r.entries, want);
}

TEST_F(ManifestTest, StoppedRunAndKilledRun) {
  ManifestHeader h;
  h.app = "demo";
  {
    auto w = ManifestWriter::Create(".manifest", "manifest", h, 0644);
    ASSERT_OK(w);
    ASSERT_OK(w->Add(SampleEntries()[0]));
    // A stopped run's manifest also takes the final name, but its header keeps saying that it is
    // not complete.
    ASSERT_OK(w->Commit(ManifestWriter::Run::stopped));
  }
  ReadBack stopped = Read("manifest");
  ASSERT_OK(stopped.status);
  EXPECT_FALSE(stopped.header.complete);
  EXPECT_EQ(stopped.entries.size(), 1u);

  // What a killed writer leaves: its temporary file, the last line torn.
  const std::string whole =
      FormatManifestHeader(h) + FormatManifestEntry(SampleEntries()[0]);
  // The tail has no newline and too few fields, as if the write broke off inside the second entry.
  // Read strictly, the file fails; with TornLine::ignore the tail is dropped and the one whole
  // entry remains.
  WriteFile(".manifest", whole + "file\t0644\t1\t2");
  EXPECT_FALSE(Read(".manifest").status);
  ReadBack killed = Read(".manifest", TornLine::ignore);
  ASSERT_OK(killed.status);
  EXPECT_EQ(killed.entries.size(), 1u);
  {
    // An uncommitted writer removes its temporary file.
    auto w = ManifestWriter::Create(".manifest", "manifest", h, 0644);
    // The killed run's file still lies at the temporary name, so Create must get past it instead
    // of failing.
    ASSERT_OK(w);
  }
  struct stat st {};
  EXPECT_NE(::lstat(".manifest", &st), 0);
}

TEST_F(ManifestTest, ReaderRefusesWhatIsNotAWholeManifest) {
  const std::string header = FormatManifestHeader(ManifestHeader{});
  const std::string entry = FormatManifestEntry(SampleEntries()[0]);
  struct Case {
    const char* name;
    std::string content;
    const char* failure;
  } cases[] = {
      {"empty", "", "read manifest:1: bad message"},
      {"no header", entry, "read manifest:1: bad message"},
      {"a bad line", header + entry + "junk\n" + entry,
       "read manifest:3: bad message"},
      {"torn last line", header + entry + "file\t0644",
       "read manifest:3: bad message"},
      {"a line beyond the bound",
       header + std::string(kMaxManifestLine + 10, 'x'),
       "read manifest:2: bad message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("manifest", c.content);
    ReadBack r = Read("manifest");
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), c.failure);
  }
  // Never through a link, never a directory or a pipe.
  testutil::MakeLink("manifest", "link");
  EXPECT_FALSE(Read("link").status);
  testutil::MakeDir("dir");
  EXPECT_FALSE(Read("dir").status);
  // Nothing opens this pipe for writing, so a reader that opened it in the ordinary blocking way
  // would hang the test.
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  EXPECT_FALSE(Read("fifo").status);
}

}  // namespace
}  // namespace apputil
