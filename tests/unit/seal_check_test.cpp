// The seal's check at start-up, its fixed places in a temporary directory:
// which installed versions a sealed package may replace, and what a passing
// check keeps for the run's manifest.
#include "installer/seal_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "apputil/apputil.h"
#include "apputil/package_manifest.h"
#include "apputil/package_tree.h"
#include "apputil/seal.h"
#include "unit/run_state_dir.h"

namespace {

using testutil::MakeDir;
using testutil::WriteFile;

// Builds a one-file package demo, a trusted key directory and the settings paths, all in the
// temporary directory. etc/revoked-keys is never created: a missing key directory loads as an
// empty, usable ring, so nothing is revoked here.
class SealCheckTest : public testutil::RunStateDir {
 protected:
  void SetUp() override {
    RunStateDir::SetUp();
    MakeDir("demo");
    MakeDir("demo/usr");
    WriteFile("demo/usr/tool", "tool bytes", 0755);
    ASSERT_EQ(::chmod(Abs("demo/usr/tool").c_str(), 0755), 0);
    MakeDir("etc");
    MakeDir("etc/trusted-keys");
    // A key directory that others can write is refused, so the modes are set outright instead of
    // being left to the umask.
    ASSERT_EQ(::chmod(Abs("etc").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Abs("etc/trusted-keys").c_str(), 0755), 0);
    state_.base_path = Abs("demo");
    state_.trusted_keys_dir = Abs("etc/trusted-keys");
    state_.revoked_keys_dir = Abs("etc/revoked-keys");
    state_.allow_downgrade_file = Abs("etc/allow-downgrade");
    // Ed25519 takes any 32 bytes as a private key, so one set byte gives a fixed key and the same
    // signatures on each run.
    key_[0] = 9;
    WriteFile("etc/trusted-keys/maker.pub",
              apputil::FormatPublicKey(apputil::PublicKeyOf(key_)));
  }

  // The tree is scanned before the manifest and its signature are written, so neither is listed
  // among the entries. The signature covers the manifest's exact bytes, so the string signed must
  // be the very one written.
  void Seal(const std::string& version) {
    auto scan = apputil::ScanPackageTree(Abs("demo"));
    ASSERT_TRUE(scan.has_value());
    apputil::PackageManifest m;
    m.app = "demo";
    m.version = version;
    m.entries = scan->entries;
    const std::string text = apputil::FormatPackageManifest(m);
    WriteFile("demo/package_manifest", text);
    apputil::SignatureFile sig;
    sig.signer = apputil::PublicKeyOf(key_);
    sig.signature = apputil::Sign(key_, text);
    WriteFile("demo/package_manifest.sig", apputil::FormatSignatureFile(sig));
  }

  apputil::PrivateKey key_{};
};

// The package is sealed as 1.2. An installed 1.2~rc1 is older, because a tilde sorts before the
// plain release, and an equal 1.2 may be installed again. 1.10 is newer, since 10 is compared with
// 2 as a number; comparing text would put it first. A header with no version, or with "-", gives
// nothing to compare and does not stop the run.
TEST_F(SealCheckTest, AnOlderPackageIsRefusedUnlessTheSettingAllowsIt) {
  const struct {
    const char* installed;  // the installed manifest's header, or nothing
    bool setting;
    bool goes_on;
  } cases[] = {
      {nullptr, false, true},
      {"installapp-manifest\t2\t1\t1\tdemo", false, true},
      {"installapp-manifest\t2\t1\t1\tdemo\t-", false, true},
      {"installapp-manifest\t2\t1\t1\tdemo\t1.2~rc1", false, true},
      {"installapp-manifest\t2\t1\t0\tdemo\t1.2", false, true},
      {"installapp-manifest\t2\t1\t1\tdemo\t1.10", false, false},
      {"installapp-manifest\t2\t1\t1\tdemo\t1.10", true, true},
  };
  Seal("1.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed ? c.installed : "none") +
                 (c.setting ? " with the setting" : ""));
    // The cases share one directory, so what an earlier one wrote must go first; failure is
    // ignored because there may be nothing to remove.
    std::ignore = ::unlink(Abs("stage/manifest-demo").c_str());
    std::ignore = ::unlink(Abs("etc/allow-downgrade").c_str());
    if (c.installed != nullptr) {
      WriteFile("stage/manifest-demo", std::string(c.installed) + "\n");
    }
    if (c.setting) {
      // The file's presence is the setting; its content is empty.
      WriteFile("etc/allow-downgrade", "");
    }
    RunState state;
    // Only the configuration part is copied, so each case starts without results kept by an
    // earlier check.
    static_cast<RunConfig&>(state) = state_;
    Outcome checked = check_package_seal(state);
    EXPECT_EQ(static_cast<bool>(checked), c.goes_on) << checked.text();
    if (!c.goes_on) {
      EXPECT_EQ(checked.text(),
                "older package: version 1.2 is older than the installed 1.10 (" +
                    Abs("etc/allow-downgrade") + " would allow it)");
    }
  }
}

TEST_F(SealCheckTest, APassingCheckKeepsTheVersionAndEachFilesDigest) {
  Seal("2.0");
  RunState state;
  static_cast<RunConfig&>(state) = state_;
  Outcome checked = check_package_seal(state);
  ASSERT_TRUE(checked) << checked.text();
  EXPECT_EQ(state.sealed.version, "2.0");
  EXPECT_EQ(sealed_digest(state.sealed, "/usr/tool"),
            apputil::Sha256Hex("tool bytes"));
  // A directory is sealed without a digest, and the manifest was not yet there when the tree was
  // scanned; both give an empty string.
  EXPECT_EQ(sealed_digest(state.sealed, "/usr"), "");
  EXPECT_EQ(sealed_digest(state.sealed, "/package_manifest"), "");
}

}  // namespace
