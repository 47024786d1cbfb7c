// Sealed packages run by the system's installer: a package sealed by a
// trusted key installs, with its version and every file's sealed digest in
// the manifest; an unsigned, tampered, foreign, revoked or older one, or one
// judged by keys that others could change, is refused before the run
// changes anything. Without keys, a package with a manifest is still held
// to it.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "apputil/package_manifest.h"
#include "apputil/package_tree.h"
#include "apputil/seal.h"
#include "system/case_setup.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

constexpr char kKeys[] = "/etc/installapp/trusted-keys";
constexpr char kRevoked[] = "/etc/installapp/revoked-keys";
// A program of the package: its digest in the manifest comes from the seal.
// comes from the seal.
const std::string kTool = Bytes(10000, 3);

apputil::PrivateKey KeyOf(uint8_t seed) {
  apputil::PrivateKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(seed + i);
  }
  return key;
}
const apputil::PrivateKey kMaker = KeyOf(1);
const apputil::PrivateKey kOther = KeyOf(100);

// The changes of a case: each one applied before the run.
struct Sealing {
  // Shell lines run in the package's directory of the layer, before and
  // after the seal.
  std::string prepares;
  std::string tampers;
  // The seal's version, key and application.
  std::string version = "1.2";
  const apputil::PrivateKey* key = &kMaker;
  std::string app = "demo";
  // Whether the machine trusts the maker's key.
  bool keys = true;
  // The version the installed manifest names; empty: nothing installed.
  std::string installed;
  // Run by the package's own copy of the installer, from the package.
  bool own = false;
  // The directory the system's installer is given; empty: the package's.
  std::string given;
};

class SealTest : public SandboxTest {
 protected:
  // The package: the installer, a program, a link to it and a
  // configuration file, sealed as setup says; the system's program at
  // /usr/local/sbin.
  void Build(SandboxCase& box, const Sealing& setup) {
    AddPackage(box);
    box.AddInstaller("/usr/local/sbin");
    const std::string pkg = box.PackageDir();
    box.WriteFile(pkg + "/usr/local/bin/sealtool", kTool, 0755);
    box.MakeLink(pkg + "/usr/local/bin/sealtool-link", "sealtool");
    box.WriteFile(pkg + "/etc/sealdemo/demo.conf", "a=1\n");
    if (!setup.prepares.empty()) {
      LayerShell(box, "cd ." + pkg + " && " + setup.prepares);
    }
    Seal(box, setup);
    if (setup.keys) {
      box.MakeDir("/etc/installapp");
      box.MakeDir(kKeys);
      box.MakeDir(kRevoked);
      box.WriteFile(std::string(kKeys) + "/maker.pub",
                    apputil::FormatPublicKey(apputil::PublicKeyOf(kMaker)));
    }
    if (!setup.installed.empty()) {
      box.WriteFile("/var/lib/installapp/manifest-demo",
                    "installapp-manifest\t2\t1700000000\t1\tdemo\t" +
                        setup.installed + "\n");
    }
    if (!setup.tampers.empty()) {
      LayerShell(box, "cd ." + pkg + " && " + setup.tampers);
    }
  }

  // The manifest of the package as it lies in the layer, and its signature,
  // as the maker's tool writes them.
  static void Seal(SandboxCase& box, const Sealing& setup) {
    auto scan = apputil::ScanPackageTree(box.dir() + "/layer" +
                                         box.PackageDir());
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(scan->failures.empty());
    apputil::PackageManifest manifest;
    manifest.app = setup.app;
    manifest.version = setup.version;
    manifest.entries = scan->entries;
    const std::string text = apputil::FormatPackageManifest(manifest);
    apputil::SignatureFile sig;
    sig.signer = apputil::PublicKeyOf(*setup.key);
    sig.signature = apputil::Sign(*setup.key, text);
    box.WriteFile(box.PackageDir() + "/package_manifest", text);
    box.WriteFile(box.PackageDir() + "/package_manifest.sig",
                  apputil::FormatSignatureFile(sig));
  }

  static RunResult RunSystemInstaller(SandboxCase& box, bool own = false,
                                      const std::string& post = "",
                                      const std::string& given = "") {
    RunOptions run = Fresh();
    run.post = post;
    if (!own) {
      run.program = "/usr/local/sbin/installapp";
      run.args = {given.empty() ? box.PackageDir() : given};
    }
    return box.Run(run);
  }
};

// What a refused run may leave: the lock it held, and the staging
// directory that the case's start removed.
void ExpectNothingChanged(const SandboxCase& box) {
  const std::vector<std::string> allowed = {
      "/tmp", "/tmp/databack", "/var", "/var/lib", "/var/lib/installapp",
      "/var/lib/installapp/lock"};
  for (const std::string& path : box.UpperPaths()) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), path), allowed.end())
        << "the refused run changed " << path;
  }
  EXPECT_FALSE(box.IsWhiteout("/var/lib/installapp/manifest-demo"));
}

TEST_F(SealTest, SealedPackageInstallsWithItsVersionAndDigests) {
  SandboxCase box;
  Sealing setup;
  setup.installed = "1.2~rc1";
  Build(box, setup);
  box.AddAppctl("/usr/local/sbin/appctl");
  RunResult r = RunSystemInstaller(
      box, false, "/usr/local/sbin/appctl list >/list.out 2>&1");
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(box.ReadUpper("/usr/local/bin/sealtool"), kTool);
  EXPECT_EQ(box.ReadUpperLink("/usr/local/bin/sealtool-link"), "sealtool");
  // appctl list tells the version the machine runs.
  EXPECT_TRUE(LineMatches(box.ReadUpper("/list.out").value_or(""),
                          "demo\t[0-9/: ]+\t\\d+\tok\t-\t1\\.2\t-\n"))
      << box.ReadUpper("/list.out").value_or("");
  auto manifest = box.ReadUpper("/var/lib/installapp/manifest-demo");
  ASSERT_TRUE(manifest.has_value());
  const std::vector<std::string> lines = SplitLines(*manifest);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(LineMatches(lines[0], "installapp-manifest\t2\t[0-9]+\t1\tdemo\t1\\.2"))
      << lines[0];
  const std::string digest = apputil::Sha256Hex(kTool);
  bool found = false;
  for (const std::string& line : lines) {
    if (line.find("\t/usr/local/bin/sealtool\t") != std::string::npos) {
      found = true;
      EXPECT_NE(line.find("\t" + digest + "\t"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << *manifest;
}

// Each refusal names why and changes nothing; the old run installed them
// all.
TEST_F(SealTest, RefusesWhatTheSealDoesNotVouchFor) {
  const std::string manifest = "/opt/pkg/demo/package_manifest";
  struct Case {
    const char* name;
    Sealing setup;
    std::string says;  // the start of the stop's text, after the time
  };
  auto with = [](auto change) {
    Sealing s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"unsigned", with([](Sealing& s) {
         s.tampers = "rm package_manifest package_manifest.sig";
       }),
       "unsigned package: /opt/pkg/demo has no package_manifest, and " +
           std::string(kKeys) + " holds keys"},
      {"no signature",
       with([](Sealing& s) { s.tampers = "rm package_manifest.sig"; }),
       "unsigned package: /opt/pkg/demo has no package_manifest.sig"},
      {"a byte", with([](Sealing& s) {
         s.tampers =
             "printf X | dd of=usr/local/bin/sealtool bs=1 seek=7 "
             "conv=notrunc status=none";
       }),
       "damaged package: the tree does not match " + manifest +
           ": usr/local/bin/sealtool: content differs (SHA-256 "},
      {"a mode", with([](Sealing& s) {
         s.tampers = "chmod 4755 usr/local/bin/sealtool";
       }),
       "damaged package: the tree does not match " + manifest +
           ": usr/local/bin/sealtool: mode 4755, sealed 0755"},
      {"an added file",
       with([](Sealing& s) { s.tampers = "echo x >usr/local/bin/extra"; }),
       "damaged package: the tree does not match " + manifest +
           ": added usr/local/bin/extra"},
      {"a removed file",
       with([](Sealing& s) { s.tampers = "rm etc/sealdemo/demo.conf"; }),
       "damaged package: the tree does not match " + manifest +
           ": missing etc/sealdemo/demo.conf"},
      {"a changed link", with([](Sealing& s) {
         s.tampers = "ln -sfn /bin/sh usr/local/bin/sealtool-link";
       }),
       "damaged package: the tree does not match " + manifest +
           ": usr/local/bin/sealtool-link: link text /bin/sh, sealed "
           "sealtool"},
      {"a swapped installer", with([](Sealing& s) {
         s.tampers = "printf '#!/bin/sh\\n' >installapp";
       }),
       "damaged package: the tree does not match " + manifest +
           ": installapp: size 10, sealed "},
      {"another key", with([](Sealing& s) { s.key = &kOther; }),
       "untrusted package: signed by key " +
           apputil::HexOf(apputil::PublicKeyOf(kOther)) +
           ", which is not a trusted key"},
      {"a revoked key", with([](Sealing& s) {
         s.tampers =
             "cp ../../../etc/installapp/trusted-keys/maker.pub "
             "../../../etc/installapp/revoked-keys/";
       }),
       "untrusted package: signed by revoked key "},
      // Moving the last trusted key aside revokes it; it does not turn the
      // judging off.
      {"the only key revoked by moving it", with([](Sealing& s) {
         s.tampers =
             "mv ../../../etc/installapp/trusted-keys/maker.pub "
             "../../../etc/installapp/revoked-keys/";
       }),
       "untrusted package: signed by revoked key "},
      {"unsigned, the only key revoked", with([](Sealing& s) {
         s.tampers =
             "rm package_manifest package_manifest.sig && mv "
             "../../../etc/installapp/trusted-keys/maker.pub "
             "../../../etc/installapp/revoked-keys/";
       }),
       "unsigned package: /opt/pkg/demo has no package_manifest, and " +
           std::string(kRevoked) + " holds keys"},
      {"an edited manifest", with([](Sealing& s) {
         s.tampers = "sed -i 's/^version 1.2$/version 9.9/' package_manifest";
       }),
       "untrusted package: the signature of key "},
      {"a manifest cut short",
       with([](Sealing& s) { s.tampers = "truncate -s 100 package_manifest"; }),
       "untrusted package: the signature of key "},
      {"a signature cut short", with([](Sealing& s) {
         s.tampers = "truncate -s 60 package_manifest.sig";
       }),
       "untrusted package: the signature file is malformed"},
      {"a replayed older version", with([](Sealing& s) { s.installed = "1.10"; }),
       "older package: version 1.2 is older than the installed 1.10 "
       "(/etc/installapp/allow-downgrade would allow it)"},
      {"a downgrade setting others can write", with([](Sealing& s) {
         s.installed = "2.0";
         s.tampers =
             "echo >../../../etc/installapp/allow-downgrade && chmod 666 "
             "../../../etc/installapp/allow-downgrade";
       }),
       "older package: version 1.2 is older than the installed 2.0 "
       "(/etc/installapp/allow-downgrade is writable by group or others, so "
       "it does not allow it)"},
      {"sealed for another application",
       with([](Sealing& s) { s.app = "other"; }),
       "damaged package: sealed for other, but the package directory's name "
       "makes it demo"},
      {"a key others can write", with([](Sealing& s) {
         s.tampers =
             "chmod 666 ../../../etc/installapp/trusted-keys/maker.pub";
       }),
       "unusable trusted key: refuse " + std::string(kKeys) + "/maker.pub: "},
      {"a keys directory others can write", with([](Sealing& s) {
         s.tampers = "chmod 777 ../../../etc/installapp/trusted-keys";
       }),
       "unsafe trusted keys: " + std::string(kKeys) +
           " is writable by group or others"},
      {"a revoked-keys directory others can write", with([](Sealing& s) {
         s.tampers = "chmod 777 ../../../etc/installapp/revoked-keys";
       }),
       "unsafe trusted keys: " + std::string(kRevoked) +
           " is writable by group or others"},
      {"a keys' parent others can write", with([](Sealing& s) {
         s.tampers = "chmod 777 ../../../etc/installapp";
       }),
       "unsafe trusted keys: /etc/installapp is writable by group or others"},
      {"a manifest that is a link", with([](Sealing& s) {
         s.tampers =
             "mv package_manifest ../m && ln -s ../m package_manifest";
       }),
       "damaged package: open " + manifest + ": "},
      {"given through a link", with([](Sealing& s) {
         s.tampers = "mkdir ../../cur && ln -s ../pkg/demo ../../cur/demo";
         s.given = "/opt/cur/demo";
       }),
       "open /opt/cur/demo: a symbolic link, which a sealed package's top is "
       "not read through: name the directory it leads to"},
      {"run by the package's own copy", with([](Sealing& s) {
         s.own = true;
         s.tampers = "echo a=2 >etc/sealdemo/demo.conf";
       }),
       "damaged package: the tree does not match " + manifest +
           ": etc/sealdemo/demo.conf: content differs (SHA-256 "},
      // Sealed so, but open to change between the check and the install.
      {"a file others can write", with([](Sealing& s) {
         s.prepares = "chmod 666 etc/sealdemo/demo.conf";
       }),
       "unsafe package: etc/sealdemo/demo.conf is writable by group or "
       "others (another user could change it between the check and the "
       "install)"},
      {"a directory another user owns", with([](Sealing& s) {
         s.prepares = "chown 1234 etc/sealdemo";
       }),
       "unsafe package: etc/sealdemo is owned by another user"},
      // Without keys, the manifest still binds the package.
      {"no keys, a byte", with([](Sealing& s) {
         s.keys = false;
         s.tampers = "echo a=2 >etc/sealdemo/demo.conf";
       }),
       "damaged package: the tree does not match " + manifest +
           ": etc/sealdemo/demo.conf: content differs (SHA-256 "},
      {"no keys, a manifest cut short", with([](Sealing& s) {
         s.keys = false;
         s.tampers = "truncate -s 100 package_manifest";
       }),
       "damaged package: " + manifest + ": parse line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    Build(box, c.setup);
    RunResult r = RunSystemInstaller(box, c.setup.own, "", c.setup.given);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const std::vector<std::string> err = SplitLines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    const size_t text = err[0].find(' ', err[0].find(' ') + 1) + 1;
    EXPECT_EQ(err[0].substr(text, c.says.size()), c.says) << err[0];
    ExpectNothingChanged(box);
  }
}

// An administrator's setting lets an older package replace a newer one;
// without keys, a package keeps its place whatever its version, and its
// signature is not judged.
TEST_F(SealTest, OlderPackageInstallsWhereTheSettingOrNoKeyAllowsIt) {
  const struct {
    const char* name;
    Sealing setup;
  } cases[] = {
      {"the setting", [] {
         Sealing s;
         s.installed = "2.0";
         s.tampers = "touch ../../../etc/installapp/allow-downgrade";
         return s;
       }()},
      {"no keys", [] {
         Sealing s;
         s.installed = "2.0";
         s.keys = false;
         s.key = &kOther;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxCase box;
    Build(box, c.setup);
    RunResult r = RunSystemInstaller(box);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(box.ReadUpper("/usr/local/bin/sealtool"), kTool);
  }
}

}  // namespace
}  // namespace systest
