// The package maker's tool run as a process on packages in a temporary
// directory: it needs no root, so it runs outside the sandbox, and the tests
// show that it changes nothing but what it was asked to write. check names
// each fault of a table of broken packages; a sealed package verifies, and
// each tampering with it is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "system/host_files.h"

namespace systest {
namespace {

// Builds a small, valid package in a new temporary directory for each case, alters it with shell
// lines, runs the tool on it as a child process and compares exit status and output with a table.
// The fixture carries the state: SetUp picks the directory, and Shell, Pack and Snapshot all work
// relative to it. The expected exit codes are 0 for a package that would install, 1 for an input
// the tool refuses to work on, 2 for a version it does not accept and 3 for findings. Snapshots
// taken around a run show what it wrote. The cases that use chown or mknod need the test process
// itself to be root.
struct PackRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// A package "demo" below a fresh directory: the installer (a stand-in
// script), every list and hook, a tree with a file, a link and a
// configuration file; each case then breaks it with shell lines.
class PackTest : public ::testing::Test {
 protected:
  // Makes the directory and the package that every test starts from. The exact bytes matter to the
  // tables: installapp is 10 bytes and remove_list 18, newline included, and the tampering cases
  // expect those sizes in the messages. Change a string here and those lines must change with it.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer and not a
    // literal.
    std::string tmpl = "/tmp/pack_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    // mkdtemp makes the directory 0700. Others must be able to enter it, as one test runs the tool
    // as uid 65534.
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    pkg_ = top_ + "/demo";
    // The umask pins directories to 0755 and plain files to 0644 wherever the test runs. Under a
    // umask of 002 they would be group-writable, which check reports, and even the clean case
    // would fail.
    Shell(
        "umask 022 && mkdir -p demo/usr/bin demo/usr/lib/demo demo/etc/demo &&"
        " printf '#!/bin/sh\\n' >demo/installapp && chmod 755 demo/installapp"
        " && printf 'demod\\n' >demo/kill_list"
        " && printf '/etc/demo/demo.conf\\n' >demo/back_list"
        " && printf '/usr/bin/demo-old\\n' >demo/remove_list"
        " && printf '/etc/demo/demo.conf\\n' >demo/skip_list"
        " && printf '#!/bin/sh\\necho hi\\n' >demo/install.sh"
        " && printf 'echo made\\n' >demo/makeinstall"
        " && chmod 755 demo/install.sh demo/makeinstall"
        " && printf 'tool\\n' >demo/usr/lib/demo/tool && chmod 755"
        " demo/usr/lib/demo/tool && ln -s ../lib/demo/tool demo/usr/bin/demo"
        " && printf 'a=1\\n' >demo/etc/demo/demo.conf");
  }

  // The result is dropped on purpose: a tree that cannot be removed does not fail the test.
  void TearDown() override { std::ignore = RemoveTreeAt(AT_FDCWD, top_); }

  // The package as SetUp makes it, in a fresh directory.
  void Rebuild() {
    // The old tree has to go first, since SetUp overwrites top_ and with it the only record of
    // where that tree lies. SetUp then picks a new random name, so strings built from top_ or pkg_
    // before this call name a directory that is gone.
    TearDown();
    SetUp();
  }

  // Runs script with /bin/sh in the directory above the package.
  void Shell(const std::string& script) {
    // The assertion below leaves only this helper, not the test that called it: a script that
    // fails marks the test as failed, but the caller's next line still runs.
    apputil::CommandOptions here;
    here.cwd = top_;
    apputil::CommandResult r = apputil::RunShell(script, {}, here);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a shell
    // killed by a signal counts as a failure too.
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << script << "\n"
        << r.err;
  }

  // Runs the tool with args, in the directory above the package; as_user:
  // a prefix such as setpriv's, to run it as another user.
  PackRun Pack(const std::vector<std::string>& args,
               const std::vector<std::string>& as_user = {}) {
    // The order makes the prefix the command and the tool its argument: setpriv, its options,
    // "--", the tool, then for example "check", "demo". With no prefix the tool comes first and is
    // run directly.
    std::vector<std::string> argv = as_user;
    argv.push_back(PACK_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard error goes to standard output, through the shell, so that
    // both are read whole.
    std::string script = "exec \"$@\" 2>&1";
    // Every test names packages, keys and outputs relative to this directory, as in "demo" or
    // "maker.key".
    apputil::CommandOptions here;
    here.cwd = top_;
    // argv becomes the script's positional parameters, so "$@" hands each one on as a single word
    // and nothing needs quoting. exec puts the tool in the shell's place, so the status is the
    // tool's own; without it a tool killed by a signal would look like a normal exit with 128 plus
    // the signal's number.
    apputil::CommandResult r = apputil::RunShell(script, argv, here);
    PackRun run;
    // -1 stands for death by a signal. No test expects it, so a crash cannot pass for one of the
    // tool's own exit codes.
    run.exit = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    run.out = r.out;
    return run;
  }

  // Every entry below the directory above the package, with its kind,
  // mode, owner, size, modification time and content or link text.
  std::vector<std::string> Snapshot() {
    // Each entry becomes one text line, so two snapshots compare as plain vectors and a mismatch
    // prints readably. Access time is left out, so merely reading a file makes no difference. The
    // modification time goes down to the nanosecond, which shows a file rewritten with the same
    // bytes.
    std::vector<std::string> lines;
    apputil::Fd dir = OpenDirAt(AT_FDCWD, top_);
    auto missed = WalkTree(
        dir.get(), [&](const std::string& path, const struct stat& st) {
          // The path comes first and a space ends it. ChangesNothingButItsOutput relies on both
          // when it matches lines by their beginning. Paths begin with "/" and count from top_, as
          // in "/demo/etc/demo/demo.conf".
          std::string line = path + " " + std::to_string(st.st_mode) + " " +
                             std::to_string(st.st_uid) + " " +
                             std::to_string(st.st_size) + " " +
                             std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec);
          // Stays empty for directories, FIFOs and devices. The broken packages contain a FIFO,
          // and opening one to read can wait forever for a writer.
          std::optional<std::string> content;
          if (S_ISREG(st.st_mode)) {
            content = ReadFile(top_ + path);
          } else if (S_ISLNK(st.st_mode)) {
            // The link's own text is recorded and its target is not read. One case links kill_list
            // to /dev/zero, which would never end.
            content = ReadLinkAt(AT_FDCWD, top_ + path);
          }
          if (content) {
            line.append(" ").append(*content);
          }
          lines.push_back(line);
        });
    // An entry the walk could not visit would be absent from both snapshots, and a change to it
    // would go unseen, so that fails the test.
    EXPECT_TRUE(missed.empty());
    // Directory order is not fixed, so without sorting two snapshots of the same tree could
    // differ. std::set_difference also needs sorted input.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The fresh directory, which also holds keys and other files that tests put beside the package.
  // SetUp sets both fields anew each time, also in the middle of a test through Rebuild.
  std::string top_;
  std::string pkg_;
};

// Each case breaks the fresh package in one way, then expects check to report it, exit with the
// right code and leave the tree untouched.
TEST_F(PackTest, CheckNamesEachFaultOfABrokenPackage) {
  const std::string long_line(5000, 'x');
  // The whole table is built before the first case runs, so pkg_ in it is the directory of the
  // first SetUp. Only the first case may use it: after a Rebuild the path is another one. Later
  // cases give just the end of the path, such as "/demo: nothing found".
  const struct {
    const char* name;
    std::string breaks;  // shell lines, run above the package
    // 3 when check has findings, 1 when the argument is not taken as a package at all, 0
    // otherwise.
    int exit;
    std::string line;  // a line of the output
  } cases[] = {
      {"clean", "true", 0, pkg_ + ": nothing found that the run would refuse"},
      // The system's installer, given the directory, installs it.
      {"no installer", "rm demo/installapp", 0,
       "/demo: nothing found that the run would refuse"},
      {"installer a directory", "rm demo/installapp && mkdir demo/installapp",
       3, "installapp: is no regular file: it cannot run"},
      {"no directory", "rm -r demo && touch demo", 1,
       "installapp-pack: demo is no package: not a directory"},
      {"a link to the package", "mv demo real && ln -s real demo", 1,
       "/demo: a symbolic link, which a sealed package's top is not read "
       "through: name the directory it leads to"},
      {"installer a link",
       "mv demo/installapp inst && ln -s ../inst demo/installapp", 3,
       "installapp: is a symbolic link: the seal would cover its text, not "
       "the file the run reads"},
      {"installer not executable", "chmod 644 demo/installapp", 3,
       "installapp: is not executable: it cannot run"},
      {"package writable by others", "chmod 777 demo", 3,
       ".: is writable by group or others: the installer refuses the "
       "package"},
      {"list writable by group", "chmod 664 demo/kill_list", 3,
       "kill_list: is writable by group or others: the installer refuses "
       "the package"},
      {"list another user's", "chown 65534 demo/remove_list", 3,
       "remove_list: is owned by another user: the installer refuses the "
       "package"},
      {"list a link to an endless device",
       "rm demo/kill_list && ln -s /dev/zero demo/kill_list", 3,
       "kill_list: is a symbolic link: the seal would cover its text, not "
       "the file the run reads"},
      {"list a directory", "rm demo/back_list && mkdir demo/back_list", 3,
       "back_list: is no regular file: the run stops on it"},
      {"hook not executable", "chmod 644 demo/install.sh", 3,
       "install.sh: is not executable: it cannot run"},
      {"hook with a CR in its #! line",
       "printf '#!/bin/sh\\r\\necho\\r\\n' >demo/makeinstall", 3,
       "makeinstall: its \"#!\" line ends in a carriage return, which the "
       "system takes as part of the interpreter's name"},
      {"hook's interpreter missing",
       "printf '#!/no/such/sh\\n' >demo/install.sh", 3,
       "install.sh: its \"#!\" line names /no/such/sh, which this machine "
       "cannot run: no such file or directory"},
      {"hook's interpreter relative", "printf '#! sh -e\\n' >demo/install.sh",
       3,
       "install.sh: its \"#!\" line names sh, not an absolute path: the "
       "system cannot start it"},
      {"world-writable file", "chmod 666 demo/etc/demo/demo.conf", 3,
       "etc/demo/demo.conf: is writable by anyone (mode 0666): installed so, "
       "anyone could change it"},
      // Another user could change these between the seal's check and the
      // install.
      {"directory group-writable", "chmod 775 demo/usr/lib/demo", 3,
       "usr/lib/demo: is writable by group or others (mode 0775): the "
       "installer refuses the package once it is sealed, as another user "
       "could change the entry between the seal's check and the install"},
      {"sticky directory anyone may write", "mkdir -m 1777 demo/usr/lib/tmp", 3,
       "usr/lib/tmp: is writable by group or others (mode 1777): the "
       "installer refuses the package once it is sealed, as another user "
       "could change the entry between the seal's check and the install"},
      {"file another user's", "chown 65534 demo/etc/demo/demo.conf", 3,
       "etc/demo/demo.conf: is owned by another user: the "
       "installer refuses the package once it is sealed, as another user "
       "could change the entry between the seal's check and the install"},
      {"FIFO", "mkfifo demo/usr/bin/pipe", 3,
       "usr/bin/pipe: is a FIFO, a device or a socket: the run never "
       "installs it, and no manifest can hold it"},
      {"device", "mknod demo/usr/bin/null c 1 3", 3,
       "usr/bin/null: is a FIFO, a device or a socket: the run never "
       "installs it, and no manifest can hold it"},
      {"name with a newline", "touch 'demo/usr/bin/two\nlines'", 3,
       "usr/bin/two%0Alines: its name holds a newline: the run refuses it"},
      {"link out of the package",
       "ln -s ../../../../etc/passwd demo/usr/bin/up", 3,
       "usr/bin/up: is a link whose text ../../../../etc/passwd leads out of "
       "the package"},
      {"file at the top", "touch demo/README", 3,
       "README: is a file at the package's top, where files are never "
       "installed"},
      {"link at the top in place of a standard directory",
       "ln -s /usr/bin demo/bin", 3,
       "bin: is a link at the package's top: the run would put it in place of "
       "/bin, a directory of a standard Debian root (or the link to one), or "
       "fail where that is a directory with content"},
      {"link at the top", "ln -s usr/lib/demo demo/demo", 3,
       "demo: is a link at the package's top: the run would make /demo "
       "directly under \"/\""},
      {"top directory no Debian root has", "mkdir demo/data", 3,
       "data: /data is no directory of a standard Debian root: the run would "
       "create it directly under \"/\""},
      {"top directory the kernel's", "mkdir -p demo/proc/sys", 3,
       "proc: /proc is the kernel's or is emptied at boot: what the run "
       "installs there fails or does not last"},
      {"file in the installer's state",
       "mkdir -p demo/usr/local/uninstall && touch "
       "demo/usr/local/uninstall/other",
       3,
       "usr/local/uninstall/other: lies in the installer's own state: "
       "installed, it would change what the installer knows of this "
       "machine"},
      {"blank kill-list line", "printf 'demod\\n \\t\\n' >demo/kill_list", 3,
       "kill_list line 2: is blank: it names no program"},
      {"long kill-list line",
       "printf 'demod\\n" + long_line + "\\n' >demo/kill_list", 3,
       "kill_list line 2: is longer than 4096 bytes: the run ignores it"},
      {"climbing remove-list entry",
       "printf '/usr/../etc/passwd\\n' >demo/remove_list", 3,
       "remove_list line 1: /usr/../etc/passwd climbs with \"..\": the run "
       "refuses to remove it"},
      {"relative remove-list entry", "printf 'old/tool\\n' >demo/remove_list",
       3,
       "remove_list line 1: old/tool is relative: the run takes it against "
       "the directory the installer is started in"},
      {"remove-list entry with blanks",
       "printf '/usr/bin/old \\n' >demo/remove_list", 3,
       "remove_list line 1: /usr/bin/old%20 begins or ends with blanks, which "
       "the run takes as part of the path"},
      {"blank remove-list line", "printf '  \\n' >demo/remove_list", 3,
       "remove_list line 1: is blank: it names nothing, yet the run tries to "
       "remove it"},
      {"remove-list entry in the state",
       "printf '/usr/local/uninstall/demo\\n' >demo/remove_list", 3,
       "remove_list line 1: /usr/local/uninstall/demo: the run refuses to "
       "remove it: it reaches the installer's own state"},
      {"back-list word holding the state",
       "printf '/etc /var\\n' >demo/back_list", 3,
       "back_list line 1: /var: the run refuses to save it: it reaches the "
       "installer's own state"},
      {"skip-list entry naming nothing",
       "printf '/etc/demo/demo.conf\\n  /usr/bin/nothing \\n' >demo/skip_list",
       3,
       "skip_list line 2: /usr/bin/nothing names no path the package "
       "installs or removes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell(c.breaks);
    // Taken after the breakage, so that only what check itself does can make a difference.
    std::vector<std::string> before = Snapshot();
    PackRun r = Pack({"check", "demo"});
    EXPECT_EQ(r.exit, c.exit) << r.out;
    // The newline ties the text to the end of an output line, while its beginning is free: a path
    // or other text may stand before it. One matching line is enough, as a single fault may give
    // rise to several findings.
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(), before);
    // Without this the faults would pile up, and a later case could pass on a finding left by an
    // earlier one.
    Rebuild();
  }
}

// A directory of the system's hierarchy is no package, and its tree is not
// read: "/" would be read whole.
TEST_F(PackTest, DirectoryOfTheHierarchyIsNoPackage) {
  // The last spelling has a ".." and a trailing slash, to show that the path is judged by where it
  // leads and not by its text.
  for (const char* dir : {"/", "/usr/local", "/usr/../usr/local/bin/"}) {
    SCOPED_TRACE(dir);
    PackRun r = Pack({"check", dir});
    EXPECT_EQ(r.exit, 1) << r.out;
    // The message holds the argument as typed and then its cleaned form, so the two differ for the
    // last spelling. The whole output is compared, which also shows that no findings were printed
    // for the directory's content.
    const std::string clean = apputil::CleanPath(dir);
    EXPECT_EQ(r.out, std::string("installapp-pack: ") + dir +
                         " is no package: " + clean +
                         " is a directory of the system's hierarchy, which "
                         "the installer takes for no package\n");
  }
}

// Keys made, the package sealed, then each tampering with the sealed package
// (or its seal) is named, and the target would refuse it.
TEST_F(PackTest, SealedPackageVerifiesAndEachTamperingIsNamed) {
  // Quoted for use inside shell lines, where a blank in the path would otherwise split it. Pack
  // needs no such quotes.
  const std::string pack = std::string("'") + PACK_PATH + "'";
  // Most cases change the tree or the seal; the revoked key case changes only the verifier's
  // directories. It copies the key, so the key is in both keys and revoked, and the expected line
  // shows that revocation wins over trust.
  const struct {
    const char* name;
    std::string tampers;  // shell lines, run above the package
    // The beginning of an output line. Several stop short where a digest, a key's name or an error
    // text follows, as those differ between runs or machines.
    std::string line;
  } cases[] = {
      {"a byte", "printf 'a=2\\n' >demo/etc/demo/demo.conf",
       "tree: etc/demo/demo.conf: content differs (SHA-256 "},
      {"a mode", "chmod 700 demo/usr/lib/demo/tool",
       "tree: usr/lib/demo/tool: mode 0700, sealed 0755"},
      {"an added file", "touch demo/usr/bin/extra",
       "tree: added usr/bin/extra"},
      {"a removed file", "rm demo/etc/demo/demo.conf",
       "tree: missing etc/demo/demo.conf"},
      {"a changed link", "ln -sfn /bin/sh demo/usr/bin/demo",
       "tree: usr/bin/demo: link text /bin/sh, sealed ../lib/demo/tool"},
      {"a swapped installer",
       "printf '#!/bin/sh\\nrm -rf /\\n' >demo/installapp.new && "
       "mv demo/installapp.new demo/installapp && chmod 755 demo/installapp",
       "tree: installapp: size 19, sealed 10"},
      {"an edited list", "printf '/etc\\n' >demo/remove_list",
       "tree: remove_list: size 5, sealed 18"},
      {"an edited manifest",
       "sed -i 's/^version 1.2$/version 9.9/' demo/package_manifest",
       "seal: the signature of key "},
      {"another key's seal",
       pack + " keygen other >/dev/null && " + pack +
           " seal demo --key other.key --version 1.2 >/dev/null",
       "seal: signed by key "},
      {"a signature cut short", "truncate -s 100 demo/package_manifest.sig",
       "seal: the signature file is malformed"},
      {"a manifest cut short", "truncate -s 200 demo/package_manifest",
       "manifest: parse line "},
      {"no signature", "rm demo/package_manifest.sig",
       "seal: not sealed: open "},
      {"a revoked key", "cp maker.pub revoked/",
       "seal: signed by revoked key "},
      {"a fault check finds", "chmod 666 demo/etc/demo/demo.conf",
       "check: etc/demo/demo.conf: is writable by anyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lie beside the package, not in it, so they are no part of the sealed tree. They are
    // made in each round because Rebuild starts from a new directory.
    Shell("mkdir keys revoked");
    PackRun made = Pack({"keygen", "maker"});
    ASSERT_EQ(made.exit, 0) << made.out;
    // A key counts as trusted by its public file lying in the directory given with --keys.
    Shell("cp maker.pub keys/");
    PackRun sealed =
        Pack({"seal", "demo", "--key", "maker.key", "--version", "1.2"});
    ASSERT_EQ(sealed.exit, 0) << sealed.out;
    const std::vector<std::string> verify = {"verify", "demo",      "--keys",
                                             "keys",   "--revoked", "revoked"};
    // The untouched package must pass first. Otherwise a refusal after the tampering could have
    // some other cause, and the case would prove nothing.
    PackRun good = Pack(verify);
    EXPECT_EQ(good.exit, 0) << good.out;
    EXPECT_NE(good.out.find("would install demo 1.2\n"), std::string::npos)
        << good.out;
    Shell(c.tampers);
    PackRun r = Pack(verify);
    EXPECT_EQ(r.exit, 3) << r.out;
    // The newline put before the output lets its first line match as well, and the one before
    // c.line demands the start of a line.
    EXPECT_NE(("\n" + r.out).find("\n" + c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("would refuse demo: "), std::string::npos) << r.out;
    Rebuild();
  }
}

// verify decides as the target would: without a key, trusted or revoked,
// no signature is judged, but the tree must match a manifest it has; a key
// file that cannot be used stops the target, so the package would be
// refused.
TEST_F(PackTest, VerifyDecidesAsATargetWithTheseKeys) {
  const struct {
    const char* name;
    std::string prepares;  // shell lines after the seal, above the package
    int exit;
    // Compared with a newline on both sides, so it must be the complete last line. "would refuse
    // demo: 1 problem" therefore also shows that exactly one problem was counted.
    std::string last;  // the last line of the output
    std::string line;  // another line of it
  } cases[] = {
      {"no key, sealed", "rm keys/maker.pub", 0, "would install demo 1.2",
       "seal: not judged: neither keys nor revoked holds a key, and a machine "
       "without keys judges no signature"},
      {"the only key revoked by moving it", "mv keys/maker.pub revoked/", 3,
       "would refuse demo: 1 problem", "seal: signed by revoked key "},
      {"unsealed, the only key revoked",
       "mv keys/maker.pub revoked/ && rm demo/package_manifest.sig", 3,
       "would refuse demo: 1 problem", "seal: not sealed: open "},
      {"no key, sealed by another key",
       "rm keys/maker.pub && '" + std::string(PACK_PATH) +
           "' keygen other >/dev/null && '" + PACK_PATH +
           "' seal demo --key other.key --version 1.2 >/dev/null",
       0, "would install demo 1.2", "seal: not judged: "},
      {"no key, unsealed",
       "rm keys/maker.pub demo/package_manifest demo/package_manifest.sig", 0,
       "would install demo unsealed",
       "manifest: none, so the tree is installed as it stands"},
      {"no key, a manifest that is a link",
       "rm keys/maker.pub && mv demo/package_manifest m && ln -s ../m "
       "demo/package_manifest",
       3, "would refuse demo: 1 problem", "manifest: open "},
      {"no key, a byte changed",
       "rm keys/maker.pub && printf 'a=2\\n' >demo/etc/demo/demo.conf", 3,
       "would refuse demo: 1 problem",
       "tree: etc/demo/demo.conf: content differs (SHA-256 "},
      {"no key, a key file that holds none",
       "rm keys/maker.pub && echo junk >keys/junk.pub", 3,
       "would refuse demo: 1 problem",
       "keys: keys/junk.pub: not a public key file"},
      {"a key file that holds none beside the signer's",
       "echo junk >keys/junk.pub", 3, "would refuse demo: 1 problem",
       "keys: keys/junk.pub: not a public key file"},
      {"without an installer of its own",
       "rm demo/installapp && " + std::string("'") + PACK_PATH +
           "' seal demo --key maker.key --version 1.3 >/dev/null",
       0, "would install demo 1.3", "seal: signed by trusted key "},
  };
  // The cases differ in which key files are there. With keys and revoked both empty the signature
  // is not judged and the sealed package would install. With the only key moved to revoked, keys
  // is just as empty, yet the seal is judged and refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell("mkdir keys revoked");
    ASSERT_EQ(Pack({"keygen", "maker"}).exit, 0);
    Shell("cp maker.pub keys/");
    ASSERT_EQ(
        Pack({"seal", "demo", "--key", "maker.key", "--version", "1.2"}).exit,
        0);
    // Runs after sealing, so a case can take away keys, damage the manifest or seal again. The
    // last case seals a second time as 1.3 and expects that version, so the new manifest must
    // replace the one of 1.2.
    Shell(c.prepares);
    PackRun r =
        Pack({"verify", "demo", "--keys", "keys", "--revoked", "revoked"});
    EXPECT_EQ(r.exit, c.exit) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n" + c.last + "\n")) << r.out;
    EXPECT_NE(("\n" + r.out).find("\n" + c.line), std::string::npos) << r.out;
    Rebuild();
  }
}

// The package's name is the application's: a sealed package renamed would
// install as another application, and is refused.
TEST_F(PackTest, RenamedPackageIsRefused) {
  ASSERT_EQ(Pack({"keygen", "maker"}).exit, 0);
  Shell("mkdir keys && cp maker.pub keys/");
  ASSERT_EQ(
      Pack({"seal", "demo", "--key", "maker.key", "--version", "1.2"}).exit, 0);
  // The manifest and signature move along with the directory and no byte changes, so only the name
  // can be the reason for the refusal.
  Shell("mv demo other");
  PackRun r = Pack({"verify", "other", "--keys", "keys", "--revoked", "none"});
  EXPECT_EQ(r.exit, 3) << r.out;
  EXPECT_NE(r.out.find("manifest: sealed for demo, but the package "
                       "directory's name makes it other\n"),
            std::string::npos)
      << r.out;
}

// seal writes the manifest and its signature and nothing else; check and
// verify write nothing; seal refuses a package with findings, or a version
// out of order, and then writes nothing either.
TEST_F(PackTest, ChangesNothingButItsOutput) {
  // Comes before the first snapshot, so that the key files are not counted as something a later
  // command wrote.
  ASSERT_EQ(Pack({"keygen", "maker"}).exit, 0);
  std::vector<std::string> before = Snapshot();
  EXPECT_EQ(Pack({"check", "demo"}).exit, 0);
  // Neither directory exists and the package is unsealed. That is no error: without keys or a
  // manifest the package would install as it stands.
  EXPECT_EQ(
      Pack({"verify", "demo", "--keys", "none", "--revoked", "none"}).exit, 0);
  EXPECT_EQ(Snapshot(), before);
  // A version that is not accepted gives 2, apart from the 3 for findings in the package.
  EXPECT_EQ(
      Pack({"seal", "demo", "--key", "maker.key", "--version", "v2"}).exit, 2);
  Shell("chmod 666 demo/etc/demo/demo.conf");
  // Taken again because the chmod changed a mode; compared with the older snapshot, the refused
  // seal would seem to have made that change.
  before = Snapshot();
  PackRun refused =
      Pack({"seal", "demo", "--key", "maker.key", "--version", "1.2"});
  EXPECT_EQ(refused.exit, 3);
  EXPECT_NE(refused.out.find("refuse to seal "), std::string::npos)
      << refused.out;
  EXPECT_EQ(Snapshot(), before);
  Shell("chmod 644 demo/etc/demo/demo.conf");
  before = Snapshot();
  ASSERT_EQ(
      Pack({"seal", "demo", "--key", "maker.key", "--version", "1.2"}).exit, 0);
  std::vector<std::string> after = Snapshot();
  std::vector<std::string> added;
  // Yields the lines of after that before lacks. An entry whose line changed counts as well:
  // creating two files in demo moves that directory's modification time, so its line is new too.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  // Has to stop the test on a mismatch, since the next lines index the vector.
  ASSERT_EQ(added.size(), 3u);  // the manifest, its signature, the top's time
  // The space after each path keeps "/demo" from matching everything below it, and the manifest
  // from matching its signature. It also fixes the order, as a space sorts before both "." and
  // "/".
  EXPECT_TRUE(added[0].starts_with("/demo ")) << added[0];
  EXPECT_TRUE(added[1].starts_with("/demo/package_manifest ")) << added[1];
  EXPECT_TRUE(added[2].starts_with("/demo/package_manifest.sig ")) << added[2];
}

// The public key given in place of the private one is named as such.
TEST_F(PackTest, SealNamesAPublicKeyGivenAsItsKey) {
  ASSERT_EQ(Pack({"keygen", "maker"}).exit, 0);
  PackRun r = Pack({"seal", "demo", "--key", "maker.pub", "--version", "1"});
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_EQ(r.out,
            "installapp-pack: refuse maker.pub: a public key file: seal signs "
            "with the private key, PREFIX.key of keygen PREFIX\n");
}

// keygen writes the private key 0600 whatever the umask, and never over a
// file or through a link that is already there.
TEST_F(PackTest, KeygenCreatesItsFilesExclusively) {
  // The tool inherits a umask that takes no bits away, so the modes below are just those it asks
  // for. A private key created with 0666 and left to the umask would show here.
  Shell("umask 0 && " + std::string("'") + PACK_PATH + "' keygen k >/dev/null");
  struct stat st {};
  // lstat does not follow links, so the mode is that of the created file itself.
  ASSERT_EQ(::lstat((top_ + "/k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((top_ + "/k.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // l.key points at a file that does not exist, and following it would create victim. m.pub points
  // at one that does, and following it would overwrite "keep". The snapshot would show either.
  Shell("ln -s victim l.key && printf keep >victim2 && ln -s victim2 m.pub");
  std::vector<std::string> before = Snapshot();
  for (const char* prefix : {"k", "l", "m"}) {
    SCOPED_TRACE(prefix);
    PackRun r = Pack({"keygen", prefix});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.out.find("installapp-pack: create "), std::string::npos)
        << r.out;
    // For "m" the private key's name is still free and only m.pub is in the way, so the failed run
    // must not leave an m.key behind. One snapshot serves all three prefixes, as none of them may
    // change anything.
    EXPECT_EQ(Snapshot(), before);
  }
}

// The whole road as an ordinary user: keys, check, seal and verify, in the
// user's own directory.
TEST_F(PackTest, RunsWithoutRoot) {
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  // Without search permission on "/" for others, uid 65534 could open no absolute path. That says
  // nothing about the tool, so the test is skipped instead of failing.
  if ((root.st_mode & S_IXOTH) == 0) {
    GTEST_SKIP() << "\"/\" is not searchable by other users here, so no "
                    "ordinary user can reach the package";
  }
  // The "." hands over the directory itself too, without which the user could not create the key
  // files in it. The package must change owner as well, since check reports files that belong to
  // another user.
  Shell("mkdir keys && chown -R 65534:65534 .");
  // The groups are cleared so that the process keeps none of root's. The "--" ends setpriv's own
  // options, and the tool's path and arguments follow it.
  const std::vector<std::string> nobody = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  ASSERT_EQ(Pack({"keygen", "maker"}, nobody).exit, 0);
  // Shell runs as the test process, so the copy would belong to that user and not to the one who
  // runs verify.
  Shell("cp maker.pub keys/ && chown 65534 keys/maker.pub");
  EXPECT_EQ(Pack({"check", "demo"}, nobody).exit, 0);
  PackRun sealed =
      Pack({"seal", "demo", "--key", "maker.key", "--version", "1.2"}, nobody);
  EXPECT_EQ(sealed.exit, 0) << sealed.out;
  // The directory named for revoked keys was never made, which counts as no key revoked.
  PackRun r =
      Pack({"verify", "demo", "--keys", "keys", "--revoked", "none"}, nobody);
  EXPECT_EQ(r.exit, 0) << r.out;
}

}  // namespace
}  // namespace systest
