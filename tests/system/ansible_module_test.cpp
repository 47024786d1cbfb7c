// The Ansible module run for real: ansible-playbook with the local connection
// inside a sandbox root plays tests/system/installapp_playbook.yml and
// installapp_sealed_playbook.yml, whose assertions check what each task
// reports; this test checks the recap and what the play left on the system.
// fleet_test.cpp runs it over SSH.
#include <sys/stat.h>

#include <string>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/host_files.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

class AnsibleModuleTest : public SandboxTest {};

// Plays playbook with ansible-playbook and the local connection inside the
// sandbox, after the shell lines prepare.
RunResult PlayInSandbox(SandboxCase& box, const std::string& prepare,
                        const char* playbook) {
  RunOptions run = Fresh(600);
  run.program = "/bin/sh";
  // Ansible's workers need a /dev/shm, which the sandbox's /dev lacks.
  run.args = {"-c",
              "set -e\n"
              "mkdir -p /dev/shm\n"
              "mount -t tmpfs -o size=64m tmpfs /dev/shm\n" +
                  prepare +
                  "export ANSIBLE_LIBRARY=\"$1/library\"\n"
                  "export ANSIBLE_ACTION_PLUGINS=\"$1/action_plugins\"\n"
                  "export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0\n"
                  "ansible-playbook -i localhost, \"$2\"\n",
              "sh", ANSIBLE_DIR, playbook};
  return box.Run(run);
}

// Whether a line of the play's output is its recap for localhost with these
// counts ("ok=3 changed=2 ...").
bool HasRecap(const std::string& out, const std::string& counts) {
  for (const std::string& line : SplitLines(out)) {
    if (LineMatches(line, "localhost +: " + counts + " *")) {
      return true;
    }
  }
  return false;
}

TEST_F(AnsibleModuleTest, PlaybookInstallsChecksFailsRollsBackAndRemoves) {
  SandboxCase box;
  AddPackage(box);
  box.AddAppctl();
  box.WriteFile(kPkg + "/usr/local/bin/demo-tool", "tool 1\n", 0755);
  box.WriteFile(kPkg + "/usr/local/lib/demo.bin", std::string("\0\1bin", 5));
  box.MakeLink(kPkg + "/usr/local/bin/demo", "demo-tool");
  box.WriteFile(kPkg + "/remove_list", "/usr/local/bin/demo-old\n");
  box.WriteFile("/usr/local/bin/demo-old", "old\n", 0755);
  // Configuration that the package ships and the back list keeps.
  box.WriteFile(kPkg + "/etc/demo/demo.conf", "default\n");
  box.WriteFile(kPkg + "/back_list", "/etc/demo/demo.conf\n");
  // A hook that tells how often it ran.
  box.WriteFile(kPkg + "/install.sh",
                "#!/bin/sh\necho run >>/var/tmp/demo-hook-runs\n", 0755);
  // A package whose hook fails.
  box.AddInstaller("/opt/pkg/bad");
  box.WriteFile("/opt/pkg/bad/opt/bad/file", "bad\n");
  box.WriteFile("/opt/pkg/bad/install.sh",
                "#!/bin/sh\necho starting\necho 'no network' >&2\nexit 1\n",
                0755);
  // A package that the controller holds as an archive, in two versions.
  box.AddInstaller("/srv/1/tool");
  box.WriteFile("/srv/1/tool/opt/tool/t", "t\n");
  box.WriteFile("/srv/1/tool/opt/tool/gone", "gone\n");
  box.AddInstaller("/srv/2/tool");
  box.WriteFile("/srv/2/tool/opt/tool/t", "t2\n");

  // A copy of a package on the managed machine whose directory opt became
  // a link to /etc after the action plugin looked.
  box.MakeLink("/opt/pkg/hostile/opt", "/etc");
  box.WriteFile("/etc/hostile-x", "x\n");
  // An installer of the system's that takes the package directory.
  box.WriteFile("/usr/local/bin/sys-installapp",
                "#!/bin/sh\necho \"$1\" >/var/tmp/sys-installapp-arg\n"
                "exec \"$1/installapp\"\n",
                0755);
  // A place for package copies that every user may write to.
  box.MakeDir("/srv/open", 0777);
  // A package copy that is a link to /etc.
  box.MakeLink("/srv/linked/tool", "/etc");

  RunResult r = PlayInSandbox(
      box,
      "tar -C /srv/1 -czf /root/tool-1.tar.gz tool\n"
      "tar -C /srv/2 -czf /root/tool-2.tar.gz tool\n"
      // evil/l leads to /etc, and evil/l/evil-x lies below it.
      "python3 -c 'import io, tarfile\n"
      "with tarfile.open(\"/root/evil.tar\", \"w\") as t:\n"
      " d = tarfile.TarInfo(\"evil\"); d.type = tarfile.DIRTYPE\n"
      " d.mode = 0o755; t.addfile(d)\n"
      " l = tarfile.TarInfo(\"evil/l\"); l.type = tarfile.SYMTYPE\n"
      " l.linkname = \"/etc\"; t.addfile(l)\n"
      " f = tarfile.TarInfo(\"evil/l/evil-x\"); f.size = 2\n"
      " t.addfile(f, io.BytesIO(b\"x\\n\"))'\n",
      PLAYBOOK_PATH);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(HasRecap(r.out,
                       "ok=36 +changed=14 +unreachable=0 +failed=0 +"
                       "skipped=0 +rescued=0 +ignored=6"))
      << r.out;

  EXPECT_TRUE(box.IsWhiteout("/usr/local/bin/demo-old"));
  // The file changed by hand stays; the link the run made is gone.
  EXPECT_EQ(box.ReadUpper("/usr/local/bin/demo-tool"), "edited\n");
  EXPECT_TRUE(box.IsWhiteout("/usr/local/bin/demo") ||
              !box.StatUpper("/usr/local/bin/demo"));
  EXPECT_FALSE(box.StatUpper("/usr/local/uninstall/demo"));
  EXPECT_EQ(box.ReadUpper("/opt/bad/file"), "bad\n");
  // The purges took demo's edited configuration with its manifest, and
  // tool's edited file.
  EXPECT_FALSE(box.ReadUpper("/etc/demo/demo.conf"));
  EXPECT_FALSE(box.StatUpper("/var/lib/installapp/manifest-demo"));
  EXPECT_EQ(box.ReadUpper("/var/tmp/demo-hook-runs"), "run\n");
  EXPECT_FALSE(box.ReadUpper("/opt/tool/t"));
  EXPECT_TRUE(box.StatUpper("/opt/pkg/tool/installapp"));
  EXPECT_FALSE(box.StatUpper("/srv/open/pkg"));
}

// The machine trusts the maker's key. Version 1 of a sealed package lies in
// a directory, version 2 in an archive of the controller's, and a copy of
// version 2 with a byte of its tool changed after the seal, and version 2's
// files sealed again as version 2.1.
TEST_F(AnsibleModuleTest,
       SealedPackagePassesThroughAndATamperedOneFailsTheTask) {
  SandboxCase box("sealed");
  AddSystemDirs(box);
  box.AddAppctl();
  auto pack = ReadFile(PACK_PATH);
  ASSERT_TRUE(pack.has_value()) << "read " << PACK_PATH;
  box.WriteFile("/usr/local/bin/installapp-pack", *pack, 0755);
  for (const char* v : {"1", "2"}) {
    const std::string pkg = std::string("/srv/") + v + "/sealed";
    box.AddInstaller(pkg);
    box.WriteFile(pkg + "/opt/sealed/tool", std::string("tool ") + v + "\n",
                  0755);
    box.WriteFile(pkg + "/etc/sealed/sealed.conf", "a=1\n");
  }
  RunResult r = PlayInSandbox(
      box,
      "P=/usr/local/bin/installapp-pack\n"
      "$P keygen /root/maker >/dev/null\n"
      "$P seal /srv/1/sealed --key /root/maker.key --version 1.0\n"
      "$P seal /srv/2/sealed --key /root/maker.key --version 2.0\n"
      "install -d -m 0755 /etc/installapp/trusted-keys\n"
      "install -m 0644 /root/maker.pub /etc/installapp/trusted-keys/\n"
      "mkdir -p /opt/pkg /srv/tampered\n"
      "cp -a /srv/1/sealed /opt/pkg/\n"
      "cp -a /srv/2/sealed /srv/tampered/\n"
      "printf 'tool X\\n' >/srv/tampered/sealed/opt/sealed/tool\n"
      "tar -C /srv/2 -czf /root/sealed-2.tar.gz sealed\n"
      "mkdir /srv/21 && cp -a /srv/2/sealed /srv/21/\n"
      "$P seal /srv/21/sealed --key /root/maker.key --version 2.1\n",
      SEALED_PLAYBOOK_PATH);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(HasRecap(r.out,
                       "ok=9 +changed=3 +unreachable=0 +failed=0 +skipped=0 +"
                       "rescued=0 +ignored=1"))
      << r.out;
  // The seal reached the copy as the maker made it.
  for (const char* file : {"package_manifest", "package_manifest.sig"}) {
    const auto sent = box.ReadUpper(std::string("/srv/2/sealed/") + file);
    ASSERT_TRUE(sent.has_value()) << file;
    EXPECT_EQ(box.ReadUpper(std::string("/opt/pkg/sealed/") + file), sent)
        << file;
  }
  EXPECT_EQ(box.ReadUpper("/opt/sealed/tool"), "tool 2\n");
}

}  // namespace
}  // namespace systest
