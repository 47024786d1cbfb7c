// The seal of a package: Ed25519 keys and signatures over the exact bytes of
// its manifest, their plain text files, and the decision whether a signature
// comes from a trusted key that no one has revoked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/result.h"

namespace apputil {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
using PrivateKey = std::array<uint8_t, kEd25519KeySize>;
using PublicKey = std::array<uint8_t, kEd25519KeySize>;
using Signature = std::array<uint8_t, kEd25519SignatureSize>;

// Where a target machine keeps the public keys it trusts, and the keys it
// no longer trusts even when they are among those.
inline constexpr char kTrustedKeysDir[] = "/etc/installapp/trusted-keys";
inline constexpr char kRevokedKeysDir[] = "/etc/installapp/revoked-keys";
// While this file stands (root's regular file that only root can write), a
// package older than the installed one may replace it.
inline constexpr char kAllowDowngradeFile[] = "/etc/installapp/allow-downgrade";
// A key file's name ends in this; other files there are not keys.
inline constexpr char kPublicKeySuffix[] = ".pub";
inline constexpr char kPrivateKeySuffix[] = ".key";
// The most a key or signature file may hold.
inline constexpr size_t kKeyFileLimit = 4096;

// A new private key from the kernel's random source; fails when the source
// cannot give one.
Result<PrivateKey> NewPrivateKey();

// The public key of a private one.
PublicKey PublicKeyOf(const PrivateKey& key);

// The signature of message by key.
Signature Sign(const PrivateKey& key, std::string_view message);

// Whether signature is key's over message.
bool VerifySignature(const PublicKey& key, std::string_view message,
                     const Signature& signature);

// The bytes in lower-case hex, and back (nothing unless text is exactly
// 2 * N lower-case hex digits).
std::string HexOf(const uint8_t* bytes, size_t size);
template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& bytes) {
  return HexOf(bytes.data(), N);
}
bool FromHexInto(std::string_view text, uint8_t* bytes, size_t size);
template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view text) {
  std::array<uint8_t, N> bytes{};
  if (!FromHexInto(text, bytes.data(), N)) {
    return std::nullopt;
  }
  return bytes;
}

// The key files' and the signature file's text, and back (nothing unless
// text is exactly what these make of some key or signature).
std::string FormatPublicKey(const PublicKey& key);
std::string FormatPrivateKey(const PrivateKey& key);
std::optional<PublicKey> ParsePublicKey(std::string_view text);
std::optional<PrivateKey> ParsePrivateKey(std::string_view text);

struct SignatureFile {
  PublicKey signer{};
  Signature signature{};
};
std::string FormatSignatureFile(const SignatureFile& file);
std::optional<SignatureFile> ParseSignatureFile(std::string_view text);

// The public keys of a directory: each regular file whose name ends in
// kPublicKeySuffix. A missing directory holds none. usable is false when
// the directory cannot be listed, or is not a directory of root's or the
// running user's that only its owner can write (anyone could add a key to
// it, or take a revocation away); problems name each file left out and why.
struct KeyFile {
  std::string path;
  PublicKey key{};
};
struct KeyRing {
  std::vector<KeyFile> keys;
  std::vector<std::string> problems;
  bool usable = true;
};
KeyRing LoadKeyRing(const std::string& dir);

// Whether signature_text is a signature over manifest by a key of trusted
// that is not in revoked; text says by which key, or why not. Nothing is
// good while either ring is not usable or revoked has a file left out.
struct SealVerdict {
  bool good = false;
  std::string text;
};
SealVerdict JudgeSeal(std::string_view manifest,
                      std::string_view signature_text, const KeyRing& trusted,
                      const KeyRing& revoked);

}  // namespace apputil
