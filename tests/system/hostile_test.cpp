// Hostile and broken packages, seen from outside. Whatever a package holds,
// a run ends with a clear message or its documented behaviour, never hangs,
// changes nothing but the package's own paths and the installer's records,
// runs no command that the package did not name as a hook, and loses nothing
// that lies outside the package.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apputil/fd.h"
#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/host_files.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

using apputil::Fd;

class HostileTest : public SandboxTest {};

// Names that shell text, an option parser, a printf format, a glob or a
// UTF-8 decoder would each take for something else.
const std::vector<std::string> kHostileNames = {
    "with blank",
    "  leading and trailing  ",
    "single'quote",
    "double\"quote",
    "$(touch /pwned-subst)",
    "`touch /pwned-tick`",
    "x;touch /pwned-semi",
    "a|touch /pwned-pipe&&touch /pwned-and",
    "-rf",
    "--help",
    "-",
    "glob*?[a]",
    "*",
    "back\\slash",
    "%s%n%p",
    "tab\there",
    "cr\rhere",
    "\xff\xfe invalid \xc3\x28 utf-8 \xed\xa0\x80",
    "new\nline",
    "trailing-newline\n",
};

TEST_F(HostileTest, HostileNamesAreInstalledVerbatimAndNeverRun) {
  const std::string base = "/opt/hostile";
  std::vector<std::string> names = kHostileNames;
  std::sort(names.begin(), names.end());
  SandboxCase box;
  AddPackage(box);
  std::vector<std::string> named;
  for (const std::string& n : names) {
    box.WriteFile(kPkg + base + "/dirs/" + n + "/f", "in dir " + n + "\n");
    box.WriteFile(kPkg + base + "/files/" + n, "file " + n + "\n");
    box.MakeLink(kPkg + base + "/links/" + n, n);
    for (const char* kind : {"/dirs/", "/files/", "/links/"}) {
      named.push_back(base + kind + n + (kind[1] == 'd' ? "/f" : ""));
    }
  }
  // Nothing in /srv/hostile may go: each entry is one path, none existing.
  box.WriteFile("/srv/hostile/keep", "keep\n");
  const std::vector<std::string> removals = {
      "/srv/hostile/$(touch /pwned-rm)", "-rf /srv/hostile", "/srv/hostile/*",
      "/srv/hostile/keep;touch /pwned-rm2", "/srv/hostile/`touch /pwned-rm3`"};
  std::string remove_list;
  for (const std::string& e : removals) {
    remove_list += e + "\n";
  }
  box.WriteFile(kPkg + "/remove_list", remove_list);
  const std::string skipped = base + "/files/x;touch /pwned-semi";
  box.WriteFile(kPkg + "/skip_list", "  " + skipped + " \t\n");
  RunResult r = box.Run(Fresh(60));

  const long total = 3 + 2 * static_cast<long>(names.size());
  std::string want = CleanDocLine(total);
  std::string record;
  for (const std::string& e : removals) {
    want += "clean " + e + " \n";
    record += e + "\n";
  }
  long now = 0;
  int refusals = 0;
  std::string first_refused;
  for (const char* kind : {"/dirs/", "/files/"}) {
    for (const std::string& n : names) {
      std::string dst = base + kind + n + (kind[1] == 'd' ? "/f" : "");
      if (n.find('\n') != std::string::npos) {
        want += Refused(dst) + MirrorDocLine(now, total);
        if (refusals++ == 0) {
          first_refused = "can't update " + kPkg + dst + " -> " + dst;
        }
        continue;
      }
      want += Copied(dst) + Updated(dst) + MirrorDocLine(++now, total);
      record += dst == skipped ? "" : dst + "\n";
    }
  }
  for (const std::string& n : names) {
    std::string dst = base + "/links/" + n;
    bool refused = n.find('\n') != std::string::npos;
    want += refused ? LinkRefused(n, dst) : Linked(n, dst);
    refusals += refused ? 1 : 0;
  }
  want += FinalDocLine(
              total, Failures(refusals, first_refused + ": invalid argument")) +
          kComplete;

  ExpectFinished(r, kExitFailures);
  EXPECT_EQ(Normalise(r.out), want);
  EXPECT_EQ(box.ReadUpper(kRecord), record);
  for (const std::string& n : names) {
    SCOPED_TRACE(Printable(n));
    bool refused = n.find('\n') != std::string::npos;
    auto as_file = [&](const std::string& content) {
      return refused ? std::nullopt : std::optional<std::string>(content);
    };
    EXPECT_EQ(box.ReadUpper(base + "/dirs/" + n + "/f"),
              as_file("in dir " + n + "\n"));
    EXPECT_EQ(box.ReadUpper(base + "/files/" + n), as_file("file " + n + "\n"));
    EXPECT_EQ(box.ReadUpperLink(base + "/links/" + n), as_file(n));
    if (refused) {
      EXPECT_FALSE(box.StatUpper(base + "/dirs/" + n));
    }
  }
  ExpectConfined(box, named);
}

// The longest name a directory entry can have; the temporary copy's name
// cannot be the name followed by the timestamp, so it is shortened.
TEST_F(HostileTest, NamesOfTheLongestLengthInstall) {
  const std::string base = "/opt/longname/";
  const std::string dir = base + std::string(255, 'd');
  const std::string in_dir = dir + "/" + std::string(255, 'f');
  const std::string file = base + std::string(255, 'n');
  const std::string link = base + std::string(255, 'l');
  const std::string text = "../" + std::string(252, 't');
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + in_dir, "in dir\n");
  box.WriteFile(kPkg + file, "file\n");
  box.MakeLink(kPkg + link, text);
  RunResult r = box.Run(Fresh(60));

  ExpectFinished(r);
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  // Order: the directory's file, the link, the file.
  const std::vector<std::pair<size_t, std::string>> copies = {{1, in_dir},
                                                              {5, file}};
  for (const auto& [at, dst] : copies) {
    SCOPED_TRACE(dst.substr(dst.size() - 8));
    const std::string head = "[OK]: safe copy ";
    const std::string tail = " to " + dst;
    const std::string& line = lines[at];
    ASSERT_GT(line.size(), head.size() + tail.size());
    ASSERT_TRUE(line.starts_with(head) &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << line;
    std::string tmp =
        line.substr(head.size(), line.size() - head.size() - tail.size());
    auto [tmp_dir, tmp_name] = SplitPath(tmp);
    EXPECT_EQ("/" + tmp_dir, SplitPath(dst).first.insert(0, "/"));
    EXPECT_LE(tmp_name.size(), 255u);
    EXPECT_TRUE(LooksLikeTemp(tmp)) << tmp_name;
    EXPECT_EQ(lines[at + 1] + "\n", Updated(dst));
  }
  EXPECT_EQ(lines[0] + "\n", CleanDocLine(3));
  EXPECT_EQ(lines[3] + "\n", MirrorDocLine(1, 3));
  EXPECT_EQ(lines[4] + "\n", Linked(text, link));
  EXPECT_EQ(lines[7] + "\n", MirrorDocLine(2, 3));
  EXPECT_EQ(lines[8] + "\n", FinalDocLine(3));
  EXPECT_EQ(box.ReadUpper(in_dir), "in dir\n");
  EXPECT_EQ(box.ReadUpper(file), "file\n");
  EXPECT_EQ(box.ReadUpperLink(link), text);
  EXPECT_EQ(box.ReadUpper(kRecord), in_dir + "\n" + file + "\n");
  ExpectConfined(box, {in_dir, file, link});
}

// Paths up to the longest the system takes (PATH_MAX, 4096 bytes with the
// terminating zero). The package path is longer than the system path by the
// package directory's, and the temporary copy's by its timestamp: near the
// limit a file either installs or is refused with its error line.
TEST_F(HostileTest, PathsNearPathMaxInstallOrAreRefusedClearly) {
  std::string dir = "/opt/long";
  for (int i = 0; i < 16; ++i) {
    dir += "/" + std::string(250, static_cast<char>('a' + i));
  }
  ASSERT_EQ(dir.size(), 4025u);
  const size_t kMaxPath = 4095;
  struct Case {
    size_t dst_size;
    bool is_link;
  };
  // Every piece fits; the temporary name does not; the package path does
  // not; the system path alone is at the limit. A link's temporary name is
  // as long as a file's.
  const Case cases[] = {{4030, false}, {4066, false}, {4081, false},
                        {4090, false}, {4095, false}, {4060, true},
                        {4081, true},  {4089, true}};
  SandboxCase box;
  AddPackage(box);
  std::vector<std::string> dsts;
  for (const Case& c : cases) {
    std::string name(c.dst_size - dir.size() - 1, c.is_link ? 'l' : 'f');
    name[0] = static_cast<char>('0' + dsts.size());  // keeps the walk's order
    dsts.push_back(dir + "/" + name);
    if (c.is_link) {
      box.MakeLink(kPkg + dsts.back(), "target");
    } else {
      box.WriteFile(kPkg + dsts.back(), "file " + name.substr(0, 1));
    }
  }
  RunResult r = box.Run(Fresh(60));

  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front() + "\n", CleanDocLine(6));
  // Paths the system refuses are failures of the run, and nothing else is.
  const bool refusals = std::any_of(
      lines.begin(), lines.end(),
      [](const std::string& l) { return l.starts_with("[Error] "); });
  ExpectFinished(r, refusals ? kExitFailures : 0);
  const std::string final_doc = lines[lines.size() - 2] + "\n";
  if (refusals) {
    EXPECT_TRUE(final_doc.starts_with(
        FinalDocLine(6, "@").substr(0, FinalDocLine(6, "@").find('@'))))
        << final_doc;
    EXPECT_NE(final_doc, FinalDocLine(6));
  } else {
    EXPECT_EQ(final_doc, FinalDocLine(6));
  }
  std::string record;
  for (size_t i = 0; i < dsts.size(); ++i) {
    const std::string& dst = dsts[i];
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.dst_size) + "-byte " +
                 (c.is_link ? "link" : "file"));
    std::string ok = c.is_link ? Linked("target", dst) : Updated(dst);
    std::string refused = c.is_link ? LinkRefused("target", dst) : Refused(dst);
    ok.pop_back();
    refused.pop_back();
    auto n_ok = std::count(lines.begin(), lines.end(), ok);
    auto n_refused = std::count(lines.begin(), lines.end(), refused);
    bool readable = kPkg.size() + c.dst_size <= kMaxPath;
    if (c.is_link && !readable) {
      // A link that cannot be read is passed over without a line.
      EXPECT_LE(n_ok + n_refused, 1) << "one result line at most";
    } else {
      EXPECT_EQ(n_ok + n_refused, 1) << "one result line";
    }
    bool fits = readable && c.dst_size + 15 <= kMaxPath;
    if (fits) {
      EXPECT_EQ(n_ok, 1) << "installable, yet refused";
    }
    std::optional<std::string> want;
    if (n_ok == 1) {
      want = c.is_link ? "target" : "file " + std::to_string(i);
      record += c.is_link ? "" : dst + "\n";
    }
    EXPECT_EQ(c.is_link ? box.ReadUpperLink(dst) : box.ReadUpper(dst),
              want);
  }
  EXPECT_EQ(box.ReadUpper(kRecord).value_or(""), record);
  ExpectConfined(box, dsts);
}

TEST_F(HostileTest, TreeTwoHundredDirectoriesDeepInstalls) {
  std::string mid;
  std::string bottom = "/opt/deep";
  for (int i = 0; i < 200; ++i) {
    bottom += "/d";
    if (i == 99) {
      mid = bottom;
    }
  }
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + mid + "/mid", "mid\n");
  box.WriteFile(kPkg + bottom + "/leaf", "leaf\n");
  box.MakeLink(kPkg + bottom + "/link", "leaf");
  RunResult r = box.Run(Fresh(60));

  ExpectFinished(r);
  // Depth first: the whole subtree below mid's directory comes before mid.
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(3) + Copied(bottom + "/leaf") +
                Updated(bottom + "/leaf") + MirrorDocLine(1, 3) +
                Linked("leaf", bottom + "/link") + Copied(mid + "/mid") +
                Updated(mid + "/mid") + MirrorDocLine(2, 3) + FinalDocLine(3) +
                kComplete);
  EXPECT_EQ(box.ReadUpper(bottom + "/leaf"), "leaf\n");
  EXPECT_EQ(box.ReadUpper(mid + "/mid"), "mid\n");
  EXPECT_EQ(box.ReadUpperLink(bottom + "/link"), "leaf");
  for (std::string d = bottom; d != "/opt";
       d = std::string("/").append(SplitPath(d).first)) {
    auto st = box.StatUpper(d);
    ASSERT_TRUE(st && S_ISDIR(st->st_mode)) << d.size();
  }
  EXPECT_EQ(box.ReadUpper(kRecord), bottom + "/leaf\n" + mid + "/mid\n");
  ExpectConfined(box, {bottom + "/leaf", bottom + "/link", mid + "/mid"});
}

// The largest run here: 100,000 small files in 1,000 directories.
TEST_F(HostileTest, HundredThousandFilesInstallAndTheRunCompletes) {
  constexpr int kDirs = 1000;
  constexpr int kPerDir = 100;
  constexpr long kFiles = long{kDirs} * kPerDir;
  SandboxCase box;
  AddPackage(box);
  std::vector<std::string> dsts;
  dsts.reserve(kFiles);
  char name[32];
  for (int d = 0; d < kDirs; ++d) {
    std::snprintf(name, sizeof name, "/opt/many/d%04d", d);
    const std::string dir = name;
    box.MakeDir(kPkg + dir);
    Fd dir_fd =
        OpenDirs(box.dir() + "/layer", kPkg.substr(1) + dir, Create::no);
    ASSERT_TRUE(dir_fd) << dir;
    for (int f = 0; f < kPerDir; ++f) {
      std::snprintf(name, sizeof name, "f%03d", f);
      // Ten bytes, different in every file.
      char content[16];
      std::snprintf(content, sizeof content, "%04d-%03d\n", d, f);
      Fd fd(openat(dir_fd.get(), name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd && write(fd.get(), content, 9) == 9);
      dsts.push_back(dir + "/" + name);
    }
  }
  RunResult r = box.Run(Fresh(300));

  ExpectFinished(r);
  const long total = kFiles + 1;
  EXPECT_EQ(CountLinesStartingWith(r.out, "[OK] update "),
            static_cast<size_t>(kFiles));
  EXPECT_EQ(CountLinesStartingWith(r.out, "[OK]: safe copy "),
            static_cast<size_t>(kFiles));
  EXPECT_EQ(CountLinesStartingWith(r.out, "[Error]"), 0u);
  EXPECT_EQ(CountLinesStartingWith(r.out, "{\"now\":"),
            static_cast<size_t>(kFiles) + 2);
  EXPECT_EQ(LastLines(r.out, 4),
            (std::vector<std::string>{
                Line(Updated(dsts.back())), Line(MirrorDocLine(kFiles, total)),
                Line(FinalDocLine(total)), Line(kComplete)}));
  EXPECT_EQ(box.ReadUpper("/tmp/databack/json-demo"), FinalDoc(total));
  std::string want_record;
  for (const std::string& dst : dsts) {
    want_record += dst + "\n";
  }
  EXPECT_TRUE(box.ReadUpper(kRecord) == want_record) << "install record";
  for (size_t i : {size_t{0}, size_t{31337}, dsts.size() - 1}) {
    std::string content =
        dsts[i].substr(11, 4) + "-" + dsts[i].substr(dsts[i].size() - 3) + "\n";
    EXPECT_EQ(box.ReadUpper(dsts[i]), content);
  }
  ExpectConfined(box, dsts);
}

// Root reads and searches whatever the mode bits say, so mode 0000 makes
// nothing unreadable to the installer: such entries install with their mode.
// A run without the capabilities that override the mode bits is bound by
// them; the tree mirror's own test covers the package tree that way, and
// here the package's lists and hooks.
TEST_F(HostileTest, ModeZeroEntriesInstallWhenRunAsRoot) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/opt/unread/file", "file\n", 0000);
  box.WriteFile(kPkg + "/opt/unread/locked/inner", "inner\n", 0644);
  box.MakeDir(kPkg + "/opt/unread/locked", 0000);
  RunResult r = box.Run(Fresh(60));

  ExpectFinished(r);
  EXPECT_EQ(Normalise(r.out),
            CleanDocLine(3) + Copied("/opt/unread/file") +
                Updated("/opt/unread/file") + MirrorDocLine(1, 3) +
                Copied("/opt/unread/locked/inner") +
                Updated("/opt/unread/locked/inner") + MirrorDocLine(2, 3) +
                FinalDocLine(3) + kComplete);
  EXPECT_EQ(box.ReadUpper("/opt/unread/file"), "file\n");
  EXPECT_EQ(box.ReadUpper("/opt/unread/locked/inner"), "inner\n");
  auto file = box.StatUpper("/opt/unread/file");
  auto locked = box.StatUpper("/opt/unread/locked");
  ASSERT_TRUE(file && locked);
  EXPECT_EQ(file->st_mode, S_IFREG | 0000u);
  EXPECT_EQ(locked->st_mode, S_IFDIR | 0000u);
  ExpectConfined(box, {"/opt/unread/file", "/opt/unread/locked/inner"});
}

TEST_F(HostileTest, UnreadableListsAndHooksWithoutOverrideCapabilities) {
  struct Case {
    const char* name;
    const char* unreadable;  // a file at the package's top level, mode 0000
    int exit;
    std::string out;
    std::string err;  // after the timestamp
    std::optional<std::string> record;
  };
  const std::string f = "/opt/unread/f";
  const Case cases[] = {
      {"kill list: a fatal stop before anything happens", "kill_list", 1, "",
       "open " + kPkg + "/kill_list: permission denied\n", std::nullopt},
      {"remove list: a fatal stop after the first document", "remove_list", 1,
       CleanDocLine(3), "open " + kPkg + "/remove_list: permission denied\n",
       std::nullopt},
      // Its entry would have kept f out of the record.
      {"skip list: silently empty", "skip_list", 0,
       CleanDocLine(3) + Copied(f) + Updated(f) + MirrorDocLine(1, 3) +
           FinalDocLine(3) + kComplete,
       "", f + "\n"},
      {"hook: announced, then reported failed", "install.sh", kExitFailures,
       CleanDocLine(3) + Copied(f) + Updated(f) + MirrorDocLine(1, 3) +
           "[OK] exec " + kPkg + "/install.sh\n Output:\n\n" + "[Error] exec " +
           kPkg + "/install.sh: exit status 126\nsh: 1: exec: " + kPkg +
           "/install.sh: Permission denied\n" +
           FinalDocLine(3, Failures(1, "exec " + kPkg +
                                           "/install.sh: exit status 126")) +
           kComplete,
       "", f + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile(kPkg + f, "f\n");
    const std::string content = std::string(c.unreadable) == "install.sh"
                                    ? "touch /pwned-hook\n"
                                    : f + "\n";
    box.WriteFile(kPkg + "/" + c.unreadable, content, 0000);
    RunResult r = box.Run(WithoutPermissionOverride(box, Fresh(60)));

    EXPECT_NE(r.exit, kSandboxTimedOut);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(Normalise(r.out), c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.size() > 20 && r.err.substr(20) == c.err) << r.err;
    }
    EXPECT_EQ(box.ReadUpper(kRecord), c.record);
    ExpectConfined(box, {f});
  }
}

// Pipes, devices and sockets are refused without being opened: opening a
// pipe waits for a writer, and a device's content is whatever its driver
// makes up. The pipe with a writer waiting and the device that reads as
// empty would each install as a file if the installer opened them.
TEST_F(HostileTest, PipesDevicesAndSocketsAreRefusedUnopened) {
  const std::string dir = "/opt/special/";
  SandboxCase box;
  AddPackage(box);
  box.MakeFifo(kPkg + dir + "fifo-alone");
  box.MakeFifo(kPkg + dir + "fifo-with-writer");
  box.WriteFile(kPkg + dir + "ok", "ok\n");
  const std::string layer = box.dir() + "/layer" + kPkg + dir;
  ASSERT_EQ(
      mknod((layer + "null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << std::strerror(errno);
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = layer + "socket";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0)
      << std::strerror(errno);
  // The writer blocks until a reader opens the pipe; the sandbox ends it.
  RunResult r = box.Run(
      Fresh(60, "(echo written > " + kPkg + dir + "fifo-with-writer) &"));

  ExpectFinished(r, kExitFailures);
  std::string want = CleanDocLine(6);
  for (const char* name : {"fifo-alone", "fifo-with-writer", "null-device"}) {
    want += Refused(dir + name) + MirrorDocLine(0, 6);
  }
  want += Copied(dir + "ok") + Updated(dir + "ok") + MirrorDocLine(1, 6);
  want += Refused(dir + "socket") + MirrorDocLine(1, 6) +
          FinalDocLine(
              6, Failures(4, "can't update " + kPkg + dir + "fifo-alone -> " +
                                 dir + "fifo-alone: invalid argument")) +
          kComplete;
  EXPECT_EQ(Normalise(r.out), want);
  EXPECT_EQ(box.ReadUpper(kRecord), dir + "ok\n");
  ExpectConfined(box, {dir + "ok"});
  for (const char* name :
       {"fifo-alone", "fifo-with-writer", "null-device", "socket"}) {
    EXPECT_FALSE(box.StatUpper(dir + name)) << name;
  }
}

// A list file that is a pipe would wait for a writer forever once opened.
// The run must not hang: it either stops with a message that names the list
// or goes on as without it.
TEST_F(HostileTest, ListFilesThatArePipesDoNotHangTheRun) {
  for (const char* list :
       {"kill_list", "skip_list", "back_list", "remove_list"}) {
    SCOPED_TRACE(list);
    SandboxCase box;
    AddPackage(box);
    box.MakeFifo(kPkg + "/" + list);
    box.WriteFile(kPkg + "/opt/piped/f", "f\n");
    RunResult r = box.Run(Fresh(10));

    if (r.exit == kSandboxTimedOut) {
      ADD_FAILURE() << "the run hung; its output:\n" << r.out;
    } else if (r.exit == 0) {
      EXPECT_EQ(Normalise(r.out), CleanDocLine(3) + Copied("/opt/piped/f") +
                                      Updated("/opt/piped/f") +
                                      MirrorDocLine(1, 3) + FinalDocLine(3) +
                                      kComplete);
    } else {
      EXPECT_EQ(r.exit, 1);
      EXPECT_TRUE(
          LineMatches(r.err, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z]+ )" +
                                 kPkg + "/" + list + R"(: [a-z ]+\n)"))
          << r.err;
    }
    ExpectConfined(box, {"/opt/piped/f"});
  }
}

// A skip list and a remove list of a million lines each.
TEST_F(HostileTest, MillionLineListsAreReadWhole) {
  constexpr int kLines = 1000000;
  std::string skip_list;
  std::string remove_list;
  std::string want_clean;
  skip_list.reserve(kLines * 24);
  remove_list.reserve(kLines * 24);
  char line[64];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "/opt/huge/skip-%07d\n", i);
    skip_list += line;
    std::snprintf(line, sizeof line, "/nonexistent/huge/%07d", i);
    remove_list += std::string(line) + "\n";
  }
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/skip_list", skip_list);
  box.WriteFile(kPkg + "/remove_list", remove_list);
  box.WriteFile(kPkg + "/opt/huge/kept", "kept\n");
  box.WriteFile(kPkg + "/opt/huge/skip-0999999", "skipped\n");
  RunResult r = box.Run(Fresh(300));

  ExpectFinished(r);
  EXPECT_EQ(CountLinesStartingWith(r.out, "clean /nonexistent/huge/"),
            static_cast<size_t>(kLines));
  EXPECT_TRUE(
      r.out.starts_with(CleanDocLine(5) + "clean /nonexistent/huge/0000000 \n"))
      << r.out.substr(0, 200);
  std::vector<std::string> tail = LastLines(r.out, 9);
  ASSERT_EQ(tail.size(), 9u);
  EXPECT_EQ(tail[0], "clean /nonexistent/huge/0999999 ");
  EXPECT_EQ(tail.back(), "install complete!!!");
  EXPECT_EQ(box.ReadUpper("/opt/huge/skip-0999999"), "skipped\n");
  // Every removal recorded, in order; of the package's files only the one
  // the skip list does not name.
  EXPECT_TRUE(box.ReadUpper(kRecord) == remove_list + "/opt/huge/kept\n")
      << "install record";
  ExpectConfined(box, {"/opt/huge/kept", "/opt/huge/skip-0999999"});
}

// A list's lines as the installer reads them: cut at "\n", a "\r" before
// it dropped, lines longer than 4096 bytes in pieces of 4096 whose last
// byte is never a "\r" that could begin a line end.
std::vector<std::string> ListPieces(const std::string& data) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    size_t end = nl == std::string::npos ? data.size() : nl;
    if (end - at > 4096) {
      size_t len = data[at + 4095] == '\r' ? 4095 : 4096;
      pieces.push_back(data.substr(at, len));
      at += len;
      continue;
    }
    std::string line = data.substr(at, end - at);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    pieces.push_back(line);
    at = end + 1;
  }
  return pieces;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(size, '\0');
  for (char& c : s) {
    c = static_cast<char>(byte(gen));
  }
  return s;
}

// Random bytes, NULs and stray "\r" included, as a kill list, a skip list
// and a remove list. The run starts in an empty directory, so relative
// remove-list entries name nothing that exists.
TEST_F(HostileTest, BinaryListsAreTakenAsBytes) {
  const std::string kill_list = RandomBytes(24 * 1024, 1);
  const std::string remove_list = RandomBytes(64 * 1024, 2);
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/kill_list", kill_list);
  box.WriteFile(kPkg + "/skip_list", RandomBytes(64 * 1024, 3));
  box.WriteFile(kPkg + "/remove_list", remove_list);
  box.WriteFile(kPkg + "/opt/binary/f", "f\n");
  box.MakeDir("/srv/empty");
  RunOptions run = Fresh(120);
  run.cwd = "/srv/empty";
  run.argv0 = box.InstallerPath();
  RunResult r = box.Run(run);

  ExpectFinished(r);
  std::string want;
  std::string record;
  for (const std::string& piece : ListPieces(kill_list)) {
    want += piece.empty() ? "" : "kill " + piece + " \n";
  }
  want += CleanDocLine(5);
  for (const std::string& piece : ListPieces(remove_list)) {
    want += piece.empty() ? "" : "clean " + piece + " \n";
    record += piece.empty() ? "" : piece + "\n";
  }
  want += Copied("/opt/binary/f") + Updated("/opt/binary/f") +
          MirrorDocLine(1, 5) + FinalDocLine(5) + kComplete;
  EXPECT_TRUE(Normalise(r.out) == want) << "output differs";
  EXPECT_TRUE(box.ReadUpper(kRecord) == record + "/opt/binary/f\n")
      << "install record differs";
  ExpectConfined(box, {"/opt/binary/f"});
}

// A NUL cannot be part of a path or a program name: an entry holding one
// names nothing, and must not act on the part before the NUL.
TEST_F(HostileTest, ListEntriesHoldingNulNameNothing) {
  const std::string nul_kill = std::string("keepd") + '\0' + "tail";
  const std::string nul_remove = std::string("/srv/keep.dat") + '\0' + "tail";
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/srv/keep.dat", "keep\n");
  box.WriteFile(kPkg + "/kill_list", nul_kill + "\n");
  box.WriteFile(kPkg + "/remove_list", nul_remove + "\n");
  AddDaemonPrograms(box, {"keepd"});
  RunOptions run = Fresh(60, StartDaemons({"keepd"}));
  run.post = "pidof keepd | wc -w > /survivors";
  RunResult r = box.Run(run);

  ExpectFinished(r);
  EXPECT_EQ(r.out, "kill " + nul_kill + " \n" + CleanDocLine(3) + "clean " +
                       nul_remove + " \n" + FinalDocLine(3) + kComplete);
  EXPECT_EQ(box.ReadUpper("/survivors"), "1\n") << "keepd was killed";
  EXPECT_FALSE(box.IsWhiteout("/srv/keep.dat")) << "/srv/keep.dat was removed";
  EXPECT_EQ(box.ReadUpper(kRecord), nul_remove + "\n");
  ExpectConfined(box, {"/survivors", "/usr/local/bin/keepd"});
}

// A piece of a long line may name what the whole line does not: the line is
// refused whole, and its pieces are neither killed, saved, removed nor
// recorded. A line of exactly 4096 bytes is no longer than the limit.
TEST_F(HostileTest, LinesLongerThanTheBufferAreRefusedWhole) {
  const std::string padding(4096 - std::string("/nonexistent/").size(), 'r');
  const std::string remove_entry =
      "/nonexistent/" + padding + "/etc/important.conf";
  const std::string just_fits = "/nonexistent/" + padding;
  ASSERT_EQ(just_fits.size(), 4096u);
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/etc/important.conf", "important\n");
  box.WriteFile(kPkg + "/remove_list", remove_entry + "\r\n" + just_fits +
                                           "\n/etc/important.conf-x\n");
  box.WriteFile(kPkg + "/kill_list", std::string(4097, 'k') + "\r\n");
  box.WriteFile(kPkg + "/back_list", std::string(4000, ' ') +
                                         "/etc/important.conf " +
                                         std::string(100, ' ') + "\n");
  RunResult r = box.Run(Fresh(60));

  ExpectFinished(r);
  EXPECT_EQ(r.out, "[Error] " + kPkg +
                       "/kill_list: line 1 is longer than 4096 bytes, "
                       "ignored\n" +
                       CleanDocLine(4) + "[Error] " + kPkg +
                       "/back_list: line 1 is longer than 4096 bytes, "
                       "ignored\n" +
                       "[Error] " + kPkg +
                       "/remove_list: line 1 is longer than 4096 bytes, "
                       "ignored\n" +
                       "clean " + just_fits +
                       " \nclean /etc/important.conf-x \n" + FinalDocLine(4) +
                       kComplete);
  EXPECT_EQ(box.ReadUpper(kRecord), just_fits + "\n/etc/important.conf-x\n");
  EXPECT_FALSE(box.IsWhiteout("/etc/important.conf"));
  EXPECT_FALSE(box.StatUpper("/var/lib/installapp/app-config-demo.bz2"));
  ExpectConfined(box, {});
}

// A remove list cannot take the root, climb out of where it points, or take
// the state of any application: the saved configuration, the journal, the
// lock, the progress file, the record and the marker, nor the directories
// that hold them. A linked parent directory does not hide one of them.
TEST_F(HostileTest, RemoveListCannotTakeTheRootOrAnyApplicationsState) {
  const std::vector<std::string> refused = {
      "/",
      "//",
      ".",
      "./",
      "/srv/..",
      "../etc/demo/app.conf",
      "/etc/demo/../demo/app.conf",
      "/var/lib/installapp/app-config-demo.bz2",
      "/var/lib/installapp/temps-demo",
      "/var/lib/installapp/lock",
      "/var/lib//installapp/./lock",
      "/tmp/databack/json-demo",
      "/usr/local/uninstall/demo",
      "/usr/local/version/demo",
      "/srv/state-link/app-config-demo.bz2",
      "/usr/local/uninstall/",
      "/var/lib/installapp",
      "/var/lib/installapp/app-config-other.bz2",
      "/var/lib/installapp/temps-other",
      "/tmp/databack/json-other",
      "/usr/local/uninstall/other",
      "/usr/local/version/other",
      "/srv/state-link/app-config-other.bz2",
      "/srv/records-link/other",
      "/srv/records-link/",
      "/tmp/databack",
      "/usr/local/version",
  };
  const std::vector<std::string> others = {
      "/var/lib/installapp/app-config-other.bz2",
      "/var/lib/installapp/temps-other", "/tmp/databack/json-other",
      "/usr/local/uninstall/other", "/usr/local/version/other"};
  SandboxCase box;
  AddPackage(box);
  for (const std::string& file : others) {
    box.WriteFile(file, "other's\n", 0600);
  }
  box.MakeLink("/srv/records-link", "/usr/local/uninstall");
  box.WriteFile("/etc/demo/app.conf", "edited by the user\n");
  box.WriteFile("/usr/local/version/demo", "");
  box.MakeLink("/srv/state-link", "/var/lib/installapp");
  box.WriteFile("/srv/old.dat", "old\n");
  box.WriteFile(kPkg + "/back_list", "/etc/demo/app.conf\n");
  box.WriteFile(kPkg + "/etc/demo/app.conf", "package default\n");
  std::string list;
  for (const std::string& e : refused) {
    list += e + "\n";
  }
  box.WriteFile(kPkg + "/remove_list", list + "/srv/old.dat\n");
  RunOptions run = Fresh(60);
  run.cwd = "/srv";
  RunResult r = box.Run(run);

  ExpectFinished(r);
  std::string want;
  for (const std::string& e : refused) {
    want += "[Error] refuse to remove " + e + "\n";
  }
  want += "clean /srv/old.dat \n";
  EXPECT_NE(r.out.find(CleanDocLine(4) + want), std::string::npos) << r.out;
  EXPECT_EQ(box.ReadUpper(kRecord), "/srv/old.dat\n/etc/demo/app.conf\n");
  EXPECT_TRUE(box.IsWhiteout("/srv/old.dat"));
  EXPECT_EQ(box.ReadUpper("/etc/demo/app.conf"), "edited by the user\n");
  EXPECT_EQ(box.ReadUpper("/usr/local/version/demo"), "");
  EXPECT_TRUE(box.StatUpper("/var/lib/installapp/lock").has_value());
  for (const std::string& file : others) {
    EXPECT_FALSE(box.IsWhiteout(file)) << file;
  }
}

// Nor can a back list save any application's state, or a directory that
// holds some: the restore would roll the record and the marker back to what
// they were before the run, or another application's to what they were
// before its own later run. Refused words are said and left out; the rest
// is saved and restored.
TEST_F(HostileTest, BackListCannotSaveAnyApplicationsState) {
  const std::vector<std::string> refused = {
      "/usr/local/uninstall/demo",
      "/usr/local/uninstall",
      "/usr/local/version/other",
      "/srv/records-link/other",
      "/srv/records-link/",
      "/var/lib/installapp/lock",
      "/tmp/databack/json-other",
      "/usr/local",
      "/",
      "/etc/demo/../../usr/local/uninstall/demo",
  };
  SandboxCase box;
  AddPackage(box);
  box.WriteFile("/etc/demo/app.conf", "edited by the user\n");
  box.WriteFile(kPkg + "/etc/demo/app.conf", "package default\n");
  box.WriteFile(kRecord, "/the/last/version's\n");
  box.WriteFile("/usr/local/version/other", "");
  box.WriteFile("/usr/local/uninstall/other", "other's\n");
  box.MakeLink("/srv/records-link", "/usr/local/uninstall");
  // Another application's run, between this one's backup and restore.
  box.WriteFile(kPkg + "/makeinstall",
                "echo 'a later run' > /usr/local/uninstall/other\n", 0755);
  std::string list;
  for (const std::string& e : refused) {
    list += e + "\n";
  }
  box.WriteFile(kPkg + "/back_list", list + "/etc/demo/app.conf\n");
  RunResult r = box.Run(Fresh(60));

  ExpectFinished(r);
  std::string want;
  for (const std::string& e : refused) {
    want += "[Error] refuse to save " + e + "\n";
  }
  EXPECT_NE(r.out.find(CleanDocLine(4) + want), std::string::npos) << r.out;
  EXPECT_EQ(box.ReadUpper(kRecord), "/etc/demo/app.conf\n");
  EXPECT_EQ(box.ReadUpper("/usr/local/uninstall/other"), "a later run\n");
  EXPECT_EQ(box.ReadUpper("/etc/demo/app.conf"), "edited by the user\n");
  EXPECT_FALSE(box.StatUpper(kArchive).has_value());
}

// The installer never kills itself, whatever the kill list names; another
// program of the same name is killed like any listed program.
TEST_F(HostileTest, KillListNamingTheInstallerLetsTheRunComplete) {
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/kill_list", "installapp\ninstallapp sh\n");
  box.WriteFile(kPkg + "/opt/self/f", "f\n");
  AddDaemonPrograms(box, {"installapp"});
  RunOptions run = Fresh(60, StartDaemons({"installapp"}));
  run.post = "pidof installapp | wc -w > /survivors";
  RunResult r = box.Run(run);

  ExpectFinished(r);
  EXPECT_EQ(Normalise(r.out), "kill installapp \nkill installapp sh \n" +
                                  CleanDocLine(3) + Copied("/opt/self/f") +
                                  Updated("/opt/self/f") + MirrorDocLine(1, 3) +
                                  FinalDocLine(3) + kComplete);
  EXPECT_EQ(box.ReadUpper("/survivors"), "0\n");
  ExpectConfined(box,
                 {"/opt/self/f", "/survivors", "/usr/local/bin/installapp"});
}

// Each name is looked up with its own pidof, some milliseconds apiece, so a
// kill list of a million lines would take hours; 500 show that a long one
// goes through.
TEST_F(HostileTest, LongKillListCompletes) {
  std::string kill_list;
  std::string want;
  for (int i = 0; i < 500; ++i) {
    std::string name = "ghost-" + std::to_string(i);
    kill_list += name + "\n";
    want += "kill " + name + " \n";
  }
  SandboxCase box;
  AddPackage(box);
  box.WriteFile(kPkg + "/kill_list", kill_list);
  RunResult r = box.Run(Fresh(120));

  ExpectFinished(r);
  EXPECT_EQ(r.out, want + CleanDocLine(2) + FinalDocLine(2) + kComplete);
  ExpectConfined(box, {});
}

TEST_F(HostileTest, MisbehavingHooksAreAnnouncedAndTheRunCompletes) {
  constexpr size_t kBig = 5 << 20;
  std::string big;
  while (big.size() < kBig) {
    big += "hostile hook output line\n";
  }
  big.resize(kBig);
  struct Case {
    const char* name;
    std::string script;
    std::string want_output;
    // What follows the announcement of a hook that failed.
    std::string want_error = "";
  };
  const std::string hook = kPkg + "/install.sh";
  const Case cases[] = {
      {"exits with status 3",
       "echo before failing\necho why it failed >&2\nexit 3\n",
       "before failing\n",
       "[Error] exec " + hook + ": exit status 3\nwhy it failed\n"},
      {"killed by a signal", "echo before dying\nkill -9 $$\n",
       "before dying\n", "[Error] exec " + hook + ": killed by signal 9\n"},
      // Five megabytes on each channel at once: reading one while the other
      // fills would deadlock.
      {"prints megabytes",
       "yes 'hostile hook output line' | head -c " + std::to_string(kBig) +
           " &\nyes 'error line' | head -c " + std::to_string(kBig) +
           " >&2\nwait\n",
       big},
      // The background process keeps both channels open long after the
      // hook's shell has exited.
      {"never closes its output", "echo started\nsleep 1000 &\n", "started\n"},
      {"never closes its error channel",
       "echo started\n(exec sleep 1000 >/dev/null) &\n", "started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    AddPackage(box);
    box.WriteFile(kPkg + "/install.sh", c.script, 0755);
    box.WriteFile(kPkg + "/makeinstall", "echo next hook\n", 0755);
    RunResult r = box.Run(Fresh(30));

    const bool failed = !c.want_error.empty();
    ExpectFinished(r, failed ? kExitFailures : 0);
    const std::string first_line =
        failed ? c.want_error.substr(8, c.want_error.find('\n') - 8) : "";
    EXPECT_TRUE(r.out ==
                CleanDocLine(3) + "[OK] exec " + hook + "\n Output:\n" +
                    c.want_output + "\n" + c.want_error + "[OK] exec " + kPkg +
                    "/makeinstall\n Output:\nnext hook\n\n" +
                    FinalDocLine(3, failed ? Failures(1, first_line) : "") +
                    kComplete)
        << r.out.substr(0, 300) << " ... "
        << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 300));
    ExpectConfined(box, {});
  }
}

}  // namespace
}  // namespace systest
