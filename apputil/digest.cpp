#include <fcntl.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "apputil/apputil.h"

namespace apputil {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// High half of each byte first: 0x3f gives "3f", so N bytes make 2 * N characters.
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  std::string hex;
  hex.reserve(2 * N);
  for (uint8_t b : bytes) {
    hex.push_back(kHexDigits[b >> 4]);
    hex.push_back(kHexDigits[b & 0xf]);
  }
  return hex;
}

// An MD5 digest being built (Nettle's, which cannot fail).
class Md5 {
 public:
  Md5() { md5_init(&ctx_); }

  void Update(std::string_view bytes) {
    md5_update(&ctx_, bytes.size(),
               reinterpret_cast<const uint8_t*>(bytes.data()));
  }

  std::string Hex() {
    std::array<uint8_t, MD5_DIGEST_SIZE> md{};
    // Nettle resets the context here, so a later Update starts a new digest.
    md5_digest(&ctx_, md.size(), md.data());
    return ToHex(md);
  }

 private:
  md5_ctx ctx_{};
};

// The digest of the first and last kDigestSample bytes. A sample that cannot
// be read counts as zeros, so a large file always has a digest.
std::string SampledDigest(int fd, int64_t size) {
  std::array<char, kDigestSample> head{};
  std::array<char, kDigestSample> tail{};
  std::ignore =
      retry_eintr([&] { return ::pread(fd, head.data(), head.size(), 0); });
  std::ignore = retry_eintr([&] {
    // Cannot go negative, as Gethash comes here only above 1024 bytes. With 1025 bytes the samples
    // cover offsets 0-511 and 513-1024, so a change to byte 512 leaves the digest as it was.
    return ::pread(fd, tail.data(), tail.size(), size - kDigestSample);
  });
  Md5 md5;
  md5.Update(std::string_view(head.data(), head.size()));
  md5.Update(std::string_view(tail.data(), tail.size()));
  return md5.Hex();
}

// Reads from the descriptor's current position until end of file, whatever size was measured
// before.
Result<std::string> WholeDigest(int fd, const std::string& path) {
  Md5 md5;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) {
      return LastError("read", path);
    }
    if (n == 0) {
      break;
    }
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return md5.Hex();
}

}  // namespace

// Deriving from Nettle's struct lets ctx_.get() pass directly as a sha256_ctx pointer.
struct Sha256::Context : sha256_ctx {};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  sha256_init(ctx_.get());
}

// Defined here because unique_ptr can delete Context only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  sha256_update(ctx_.get(), bytes.size(),
                reinterpret_cast<const uint8_t*>(bytes.data()));
}

std::string Sha256::Hex() {
  std::array<uint8_t, SHA256_DIGEST_SIZE> md{};
  sha256_digest(ctx_.get(), md.size(), md.data());
  return ToHex(md);
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

Result<std::string> Sha256OfFile(int fd, const std::string& path,
                                 int64_t size) {
  Sha256 sha;
  std::array<char, 65536> buf;
  for (off_t at = 0;;) {
    const ssize_t n = retry_eintr(
        [&] { return ::pread(fd, buf.data(), buf.size(), at); });
    if (n < 0) {
      return LastError("read", path);
    }
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
    // A read that ends short exactly at the size stat told has met the
    // end: no read more is needed to see it.
    if (n == 0 || (static_cast<size_t>(n) < buf.size() && at == size)) {
      return sha.Hex();
    }
  }
}

std::string Md5Hex(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes);
  return md5.Hex();
}

std::pair<std::string, bool> Gethash(const std::string& path) {
  if (!Exists(path)) {
    return {"", false};
  }
  int64_t size = Filesize(path);
  // Non-blocking, so that a named pipe reads as empty instead of waiting for
  // a writer.
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) {
    return {"", false};
  }
  std::string digest;
  if (size > kWholeDigestLimit) {
    digest = SampledDigest(fd.get(), size);
  } else if (size >= 0) {
    Result<std::string> whole = WholeDigest(fd.get(), path);
    if (!whole) {
      return {"", false};
    }
    digest = std::move(*whole);
  }
  // A finished MD5 has 32 characters, so empty means that neither branch ran: Filesize gave -1.
  if (digest.empty()) {
    return {"", false};
  }
  return {digest, true};
}

}  // namespace apputil
