/*
 * Checks the signing code from the bottom up: Ed25519 against published vectors, then the verdict
 * on a signed manifest, then the key files themselves. The verdict tests share a fixture that
 * keeps a trusted and a revoked key directory on disk, and both are loaded anew for each verdict,
 * so a test changes the outcome by changing files or modes between calls. A good verdict needs a
 * signature that matches the manifest's bytes, a signer among the trusted keys, and revocations
 * that can be read and do not name that signer.
 */
#include "apputil/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_util.h"

namespace apputil {
namespace {

using testutil::WriteFile;

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032Vectors) {
  // Ed25519 signatures are deterministic, with no random input, so the whole signature can be
  // compared with the published one. The first message is empty and the second is the single byte
  // 0x72.
  const struct {
    const char* secret;
    const char* pub;
    std::string message;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto secret = FromHex<kEd25519KeySize>(c.secret);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(HexOf(PublicKeyOf(*secret)), c.pub);
    EXPECT_EQ(HexOf(Sign(*secret, c.message)), c.sig);
  }
}

// key_ is trusted from the start; other_ is an equally valid key that no directory holds until a
// test writes it there.
class SealTest : public testutil::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    key_ = *NewPrivateKey();
    other_ = *NewPrivateKey();
    testutil::MakeDir("trusted", 0755);
    testutil::MakeDir("revoked", 0755);
    WriteFile("trusted/maker.pub", FormatPublicKey(PublicKeyOf(key_)));
  }

  SealVerdict Judge(const std::string& manifest, const std::string& sig) {
    return JudgeSeal(manifest, sig, LoadKeyRing(Abs("trusted")),
                     LoadKeyRing(Abs("revoked")));
  }

  // Names the key's public half as the signer; the case of a false signer builds its file by hand
  // instead.
  std::string SignatureOf(const PrivateKey& key, const std::string& text) {
    return FormatSignatureFile({PublicKeyOf(key), Sign(key, text)});
  }

  PrivateKey key_{};
  PrivateKey other_{};
  const std::string manifest_ =
      "installapp package manifest 1\napp demo\nversion 1\ndir 0755 .\nend 1\n";
};

TEST_F(SealTest, GoodSignatureByATrustedKey) {
  SealVerdict v = Judge(manifest_, SignatureOf(key_, manifest_));
  EXPECT_TRUE(v.good) << v.text;
  EXPECT_NE(v.text.find("trusted/maker.pub"), std::string::npos) << v.text;
}

TEST_F(SealTest, RefusesWhatTheTrustedKeyDidNotSign) {
  const std::string good = SignatureOf(key_, manifest_);
  std::string flipped_manifest = manifest_;
  // Index 40 is the "e" of "version", after 30 bytes of header line, 9 of the app line and the
  // "v"; it becomes "d".
  flipped_manifest[40] ^= 1;
  // The hex of the signature's first byte, one bit changed.
  std::string flipped_sig = good;
  size_t at = good.find("sig ") + 4;
  // The replacement is still a hex digit, so the file parses and the refusal must come from
  // verifying the signature, not from the "malformed" path.
  flipped_sig[at] = flipped_sig[at] == '0' ? '1' : '0';
  // The expected reason tells which step refused: parsing the signature file, looking up the
  // signer, or verifying. Even the loss of the manifest's final newline breaks the match, and
  // naming the trusted key does not help a signature made by another.
  const struct {
    const char* name;
    std::string manifest;
    std::string sig;
    const char* why;
  } cases[] = {
      {"another key", manifest_, SignatureOf(other_, manifest_),
       "not a trusted key"},
      {"flipped manifest byte", flipped_manifest, good, "does not match"},
      {"flipped signature byte", manifest_, flipped_sig, "does not match"},
      {"manifest cut short", manifest_.substr(0, manifest_.size() - 1), good,
       "does not match"},
      {"signature cut short", manifest_, good.substr(0, good.size() - 3),
       "malformed"},
      {"empty signature", manifest_, "", "malformed"},
      {"trusted key named, other key's signature", manifest_,
       FormatSignatureFile({PublicKeyOf(key_), Sign(other_, manifest_)}),
       "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SealVerdict v = Judge(c.manifest, c.sig);
    EXPECT_FALSE(v.good);
    EXPECT_NE(v.text.find(c.why), std::string::npos) << v.text;
  }
}

// The two files have different names, old.pub and maker.pub, so the revocation is matched by the
// key inside and not by the file name.
TEST_F(SealTest, RevokedKeyIsRefusedThoughTrusted) {
  WriteFile("revoked/old.pub", FormatPublicKey(PublicKeyOf(key_)));
  SealVerdict v = Judge(manifest_, SignatureOf(key_, manifest_));
  EXPECT_FALSE(v.good);
  EXPECT_NE(v.text.find("revoked"), std::string::npos) << v.text;
}

// A revocation that cannot be read might be the signer's: no seal is good
// then, though the key is trusted.
TEST_F(SealTest, UnreadableRevocationTrustsNothing) {
  WriteFile("revoked/other.pub", FormatPublicKey(PublicKeyOf(other_)));
  // A readable revocation of some other key does no harm; this proves that the mode change below
  // is what turns the verdict.
  ASSERT_TRUE(Judge(manifest_, SignatureOf(key_, manifest_)).good);
  ASSERT_EQ(::chmod(Abs("revoked/other.pub").c_str(), 0666), 0);
  SealVerdict v = Judge(manifest_, SignatureOf(key_, manifest_));
  EXPECT_FALSE(v.good);
  EXPECT_EQ(v.text, "a revoked key file cannot be read");
}

// Anyone who can write a key directory could add a key to it, or take a
// revocation away: no key of such a directory counts, and nothing is
// trusted while the revocations cannot be read safely.
TEST_F(SealTest, KeyDirectoriesOthersCanWriteTrustNothing) {
  for (const char* dir : {"trusted", "revoked"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::chmod(Abs(dir).c_str(), 0777), 0);
    EXPECT_FALSE(Judge(manifest_, SignatureOf(key_, manifest_)).good);
    // Restored before the next round, so that each refusal comes from one directory alone.
    ASSERT_EQ(::chmod(Abs(dir).c_str(), 0755), 0);
  }
  EXPECT_TRUE(Judge(manifest_, SignatureOf(key_, manifest_)).good);
}

TEST_F(SealTest, KeyRingTakesPublicKeyFilesOnly) {
  WriteFile("trusted/README", "not a key\n");
  WriteFile("trusted/broken.pub", "installapp ed25519 public key\nzz\n");
  WriteFile("trusted/open.pub", FormatPublicKey(PublicKeyOf(other_)), 0666);
  ASSERT_EQ(::chmod(Abs("trusted/open.pub").c_str(), 0666), 0);
  KeyRing ring = LoadKeyRing(Abs("trusted"));
  EXPECT_TRUE(ring.usable);
  ASSERT_EQ(ring.keys.size(), 1u);
  EXPECT_EQ(ring.keys[0].key, PublicKeyOf(key_));
  EXPECT_EQ(ring.problems.size(), 2u);
  // A missing directory is not an error; otherwise a system without revocations could trust no
  // seal.
  EXPECT_TRUE(LoadKeyRing(Abs("missing")).usable);
  EXPECT_TRUE(LoadKeyRing(Abs("missing")).keys.empty());
}

// The parsers take only the exact text the formatters write. The header line keeps a private key
// from being read as a public one, and a single extra newline at the end is enough for refusal.
TEST(KeyFiles, RoundTripAndRefuseOtherText) {
  PrivateKey key = *NewPrivateKey();
  PublicKey pub = PublicKeyOf(key);
  EXPECT_EQ(ParsePrivateKey(FormatPrivateKey(key)), key);
  EXPECT_EQ(ParsePublicKey(FormatPublicKey(pub)), pub);
  EXPECT_FALSE(ParsePublicKey(FormatPrivateKey(key)).has_value());
  EXPECT_FALSE(ParsePrivateKey(FormatPublicKey(pub)).has_value());
  std::string upper = FormatPublicKey(pub);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_FALSE(ParsePublicKey(upper).has_value());
  EXPECT_FALSE(ParsePublicKey(FormatPublicKey(pub) + "\n").has_value());
  EXPECT_EQ(FormatPublicKey(pub),
            "installapp ed25519 public key\n" + HexOf(pub) + "\n");
}

}  // namespace
}  // namespace apputil
