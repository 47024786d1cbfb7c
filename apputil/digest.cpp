#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "apputil/apputil.h"

namespace apputil {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// An MD5 digest being built. When any OpenSSL step fails the hex form is
// empty.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr &&
          EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
  }

  void Update(std::string_view bytes) {
    if (ok_ && !bytes.empty()) {
      ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    }
  }

  std::string Hex() {
    if (!ok_) {
      return "";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok_ = EVP_DigestFinal_ex(ctx_.get(), md, &len) == 1;
    if (!ok_) {
      return "";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
      hex.push_back(kHex[md[i] >> 4]);
      hex.push_back(kHex[md[i] & 0xf]);
    }
    return hex;
  }

 private:
  MdCtx ctx_;
  bool ok_ = false;
};

// The digest of the first and last kDigestSample bytes. A sample that cannot
// be read counts as zeros, so a large file always has a digest.
std::string SampledDigest(int fd, int64_t size) {
  std::array<char, kDigestSample> head{};
  std::array<char, kDigestSample> tail{};
  std::ignore =
      retry_eintr([&] { return ::pread(fd, head.data(), head.size(), 0); });
  std::ignore = retry_eintr([&] {
    return ::pread(fd, tail.data(), tail.size(), size - kDigestSample);
  });
  Md5 md5;
  md5.Update(std::string_view(head.data(), head.size()));
  md5.Update(std::string_view(tail.data(), tail.size()));
  return md5.Hex();
}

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
  if (digest.empty()) {
    return {"", false};
  }
  return {digest, true};
}

}  // namespace apputil
