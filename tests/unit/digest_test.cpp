/*
 * Checks the digest functions against published vectors, then against files written for each test.
 * The vectors for Md5Hex come first because the Gethash tests compute most of their expected
 * values with it, from the exact bytes that should have been read. Gethash returns a digest with a
 * success flag, and the tests pin both: which bytes count at sizes around 1024, and which paths
 * give no digest.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "apputil/apputil.h"
#include "test_util.h"

namespace apputil {
namespace {

using testutil::WriteFile;

// Distinct, position-dependent bytes, so that a sample taken at the wrong
// offset gives a different digest.
std::string Sample(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The i / 256 term breaks the repeat that i * 7 alone has every 256 bytes: byte 0 is 0, but
    // byte 256 is (1792 + 1) & 0xff = 1.
    s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  }
  return s;
}

using Digest = std::pair<std::string, bool>;

TEST(Md5Hex, Rfc1321Vectors) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Md5Hex(c.in), c.want);
  }
}

class Sha256Test : public testutil::TempDir {};

// FIPS 180-2 vectors; the file's digest is the digest of its bytes, read
// in pieces larger and smaller than its reading buffer.
TEST_F(Sha256Test, VectorsAndFiles) {
  EXPECT_EQ(Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Splitting the input must not change the result, so state has to carry over from one Update to
  // the next.
  Sha256 pieces;
  pieces.Update("ab");
  pieces.Update("c");
  EXPECT_EQ(pieces.Hex(), Sha256Hex("abc"));
  std::string bytes(200'000, 'x');
  // The single odd byte gives the content a position, so pieces hashed in the wrong order would
  // show.
  bytes[123'456] = 'y';
  WriteFile("f", bytes);
  Fd fd(::open("f", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto digest = Sha256OfFile(fd.get(), "f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Sha256Hex(bytes));
}

class GethashTest : public testutil::TempDir {};

TEST_F(GethashTest, WholeFileUpToTheLimit) {
  WriteFile("empty", "");
  // An empty file still succeeds with a real digest, unlike a failed read, which gives an empty
  // string and false.
  EXPECT_EQ(Gethash("empty"), Digest("d41d8cd98f00b204e9800998ecf8427e", true));

  // 1024 bytes is the largest size hashed whole. One bit is flipped at each end and around 512,
  // where two half-size samples would meet, and each flip must change the digest.
  const std::string bytes = Sample(1024);
  WriteFile("f1024", bytes);
  const Digest whole = Gethash("f1024");
  EXPECT_EQ(whole, Digest(Md5Hex(bytes), true));
  for (size_t pos :
       {size_t{0}, size_t{511}, size_t{512}, size_t{513}, size_t{1023}}) {
    SCOPED_TRACE(pos);
    std::string changed = bytes;
    changed[pos] = static_cast<char>(changed[pos] ^ 1);
    WriteFile("f1024", changed);
    EXPECT_NE(Gethash("f1024"), whole);
  }
}

TEST_F(GethashTest, SamplesAboveTheLimit) {
  // One byte over the limit, only the first and last 512 bytes count. The last sample starts at
  // 1025 - 512 = 513, which leaves out byte 512 alone.
  const std::string bytes = Sample(1025);
  WriteFile("f1025", bytes);
  EXPECT_EQ(Gethash("f1025"),
            Digest(Md5Hex(bytes.substr(0, 512) + bytes.substr(513)), true));

  // Byte 512 is in neither sample.
  std::string middle = bytes;
  middle[512] = static_cast<char>(middle[512] ^ 1);
  WriteFile("g1025", middle);
  EXPECT_EQ(Gethash("g1025"), Gethash("f1025"));

  std::string big = Sample(10000);
  WriteFile("a", big);
  // Offset 5000 lies between the samples, which cover 0 to 511 and 9488 to 9999, so the change
  // goes unseen.
  big[5000] = static_cast<char>(big[5000] ^ 0x55);
  WriteFile("b", big);
  EXPECT_EQ(Gethash("a"), Gethash("b"));
  EXPECT_EQ(Gethash("a"),
            Digest(Md5Hex(big.substr(0, 512) + big.substr(10000 - 512)), true));
  // The last byte is inside the second sample. File b now carries both changes, but only this one
  // can make the digests differ.
  big[9999] = static_cast<char>(big[9999] ^ 1);
  WriteFile("b", big);
  EXPECT_NE(Gethash("a"), Gethash("b"));
}

// The content differs from the link's own text, "file", so hashing the link instead of its target
// would fail here.
TEST_F(GethashTest, FollowsLinks) {
  WriteFile("file", "content");
  testutil::MakeLink("file", "link");
  EXPECT_EQ(Gethash("link"), Digest(Md5Hex("content"), true));
}

TEST_F(GethashTest, MissingPaths) {
  testutil::MakeLink("nowhere", "dangling");
  // Three ways to be missing: no such entry, a link whose target does not exist, and a parent that
  // does not exist.
  for (const char* path : {"missing", "dangling", "missing/below"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Gethash(path), Digest("", false));
  }
}

TEST_F(GethashTest, Directory) {
  testutil::MakeDir("dir");
  struct stat st {};
  // A directory's size depends on the file system, so the expected result is chosen from the size
  // found here.
  ASSERT_EQ(::stat("dir", &st), 0);
  // Every read of a directory fails: a large one is sampled as zeros, a small
  // one has no digest.
  const Digest want = st.st_size > 1024
                          ? Digest(Md5Hex(std::string(1024, '\0')), true)
                          : Digest("", false);
  EXPECT_EQ(Gethash("dir"), want);
}

// A plain blocking open for reading waits for a writer, so a regression here would show as a hang
// instead of a mismatch.
TEST_F(GethashTest, NamedPipeDoesNotBlock) {
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  // No writer: the pipe reads as empty at once.
  EXPECT_EQ(Gethash("fifo"), Digest(Md5Hex(""), true));
}

// The child reports through its exit status: 0 needs both the override dropped and the digest
// refused, so a failed drop cannot pass as success. std::_Exit ends it without running destructors
// or exit handlers.
TEST_F(GethashTest, UnreadableFile) {
  WriteFile("secret", "x", 0);
  // In a child without root's permission override, which reads every file.
  EXPECT_EXIT(
      {
        bool unreadable = testutil::DropPermissionOverride() &&
                          Gethash("secret") == Digest("", false);
        std::_Exit(unreadable ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace apputil
