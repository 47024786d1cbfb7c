// Ed25519 keys and signatures (Nettle's hogweed), their files, and the
// judgement of a package's seal.
#include "apputil/seal.h"

#include <dirent.h>
#include <nettle/eddsa.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "apputil/apputil.h"
#include "apputil/trusted_file.h"

namespace apputil {
namespace {

// Each header carries its own newline, so a prefix match covers the whole first line. Public and
// private keys are both 32 bytes, 64 hex digits in a file, and only the header keeps one from
// being read as the other.
constexpr std::string_view kPublicHeader = "installapp ed25519 public key\n";
constexpr std::string_view kPrivateHeader = "installapp ed25519 private key\n";
constexpr std::string_view kSignatureHeader = "installapp ed25519 signature\n";

// The key in a two-line key file: header, then the hex key.
template <size_t N>
std::optional<std::array<uint8_t, N>> parse_key_file(std::string_view text,
                                                     std::string_view header) {
  if (!text.starts_with(header) || !text.ends_with('\n')) {
    return std::nullopt;
  }
  text.remove_prefix(header.size());
  text.remove_suffix(1);
  // FromHex takes exactly 2 * N digits, 64 for a 32-byte key, so a further line or a stray space
  // fails the parse.
  return FromHex<N>(text);
}

// The value of a "word HEX\n" line at the front of text, moving past it.
template <size_t N>
std::optional<std::array<uint8_t, N>> take_field(std::string_view& text,
                                                 std::string_view word) {
  // The word, a space, two digits for each byte and a newline: 3 + 1 + 64 + 1 = 69 for "key", 3 +
  // 1 + 128 + 1 = 133 for "sig". The index checks below rely on text being at least this long.
  const size_t size = word.size() + 1 + 2 * N + 1;
  if (text.size() < size || !text.starts_with(word) ||
      text[word.size()] != ' ' || text[size - 1] != '\n') {
    return std::nullopt;
  }
  auto value = FromHex<N>(text.substr(word.size() + 1, 2 * N));
  text.remove_prefix(size);
  return value;
}

// The result points into ring.keys, so it holds only while the ring lives unchanged; nullptr means
// no match.
const KeyFile* find_key(const KeyRing& ring, const PublicKey& key) {
  auto it = std::find_if(ring.keys.begin(), ring.keys.end(),
                         [&](const KeyFile& k) { return k.key == key; });
  return it == ring.keys.end() ? nullptr : &*it;
}

}  // namespace

Result<PrivateKey> NewPrivateKey() {
  PrivateKey key{};
  size_t got = 0;
  // getrandom may hand over fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from got until the key is full.
  while (got < key.size()) {
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return LastError("getrandom", "");
    }
    got += static_cast<size_t>(n);
  }
  return key;
}

PublicKey PublicKeyOf(const PrivateKey& key) {
  PublicKey pub{};
  ed25519_sha512_public_key(pub.data(), key.data());
  return pub;
}

// Nettle's signing call wants the public key as well; deriving it here keeps the two from ever
// mismatching.
Signature Sign(const PrivateKey& key, std::string_view message) {
  PublicKey pub = PublicKeyOf(key);
  Signature sig{};
  ed25519_sha512_sign(pub.data(), key.data(), message.size(),
                      reinterpret_cast<const uint8_t*>(message.data()),
                      sig.data());
  return sig;
}

bool VerifySignature(const PublicKey& key, std::string_view message,
                     const Signature& signature) {
  return ed25519_sha512_verify(key.data(), message.size(),
                               reinterpret_cast<const uint8_t*>(message.data()),
                               signature.data()) == 1;
}

std::string HexOf(const uint8_t* bytes, size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// Digits are decoded in pairs, high half first: "a7" gives 10 * 16 + 7 = 167. Upper-case digits
// are refused, so a value has just one accepted text. On a bad digit the bytes before it have
// already been written; FromHex drops its array then.
bool FromHexInto(std::string_view text, uint8_t* bytes, size_t size) {
  auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
                                : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
  };
  if (text.size() != 2 * size) {
    return false;
  }
  for (size_t i = 0; i < size; ++i) {
    int hi = value(text[2 * i]);
    int lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string FormatPublicKey(const PublicKey& key) {
  return std::string(kPublicHeader) + HexOf(key) + "\n";
}

std::string FormatPrivateKey(const PrivateKey& key) {
  return std::string(kPrivateHeader) + HexOf(key) + "\n";
}

std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  return parse_key_file<kEd25519KeySize>(text, kPublicHeader);
}

std::optional<PrivateKey> ParsePrivateKey(std::string_view text) {
  return parse_key_file<kEd25519KeySize>(text, kPrivateHeader);
}

std::string FormatSignatureFile(const SignatureFile& file) {
  return std::string(kSignatureHeader) + "key " + HexOf(file.signer) +
         "\nsig " + HexOf(file.signature) + "\n";
}

std::optional<SignatureFile> ParseSignatureFile(std::string_view text) {
  if (!text.starts_with(kSignatureHeader)) {
    return std::nullopt;
  }
  text.remove_prefix(kSignatureHeader.size());
  auto key = take_field<kEd25519KeySize>(text, "key");
  auto sig = take_field<kEd25519SignatureSize>(text, "sig");
  // Both fields must have parsed, in the order FormatSignatureFile writes them, and nothing may
  // follow the sig line.
  if (!key || !sig || !text.empty()) {
    return std::nullopt;
  }
  return SignatureFile{*key, *sig};
}

KeyRing LoadKeyRing(const std::string& dir) {
  KeyRing ring;
  struct stat st {};
  // lstat reports a link itself, not what it leads to. A missing directory leaves the ring empty
  // but usable: as the trusted ring it matches no signer, as the revoked ring it revokes nothing.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      ring.usable = false;
      ring.problems.push_back(LastError("stat", dir).text());
    }
    return ring;
  }
  if (std::string why = UntrustedDir(st, ::geteuid()); !why.empty()) {
    ring.usable = false;
    ring.problems.push_back(dir + " is " + why);
    return ring;
  }
  Dir listing(dir);
  if (!listing) {
    ring.usable = false;
    ring.problems.push_back(LastError("open", dir).text());
    return ring;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.ends_with(kPublicKeySuffix)) {
      names.push_back(std::move(name));
    }
  }
  // readdir gives no fixed order. Sorting makes keys and problems come out the same way each time,
  // and find_key then returns the first file by name when two hold the same key.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    auto text = ReadTrusted(path, kKeyFileLimit);
    if (!text) {
      // A file left out does not make the ring unusable. JudgeSeal tolerates that in the trusted
      // ring, where it can only cost a signer, but not in the revoked one.
      ring.problems.push_back(text.error().text());
      continue;
    }
    auto key = ParsePublicKey(*text);
    if (!key) {
      ring.problems.push_back(path + ": not a public key file");
      continue;
    }
    ring.keys.push_back(KeyFile{path, *key});
  }
  return ring;
}

SealVerdict JudgeSeal(std::string_view manifest,
                      std::string_view signature_text, const KeyRing& trusted,
                      const KeyRing& revoked) {
  if (!trusted.usable || !revoked.usable) {
    return {false, "the trusted or revoked keys cannot be read safely"};
  }
  // A revocation that cannot be read could be the signer's.
  if (!revoked.problems.empty()) {
    return {false, "a revoked key file cannot be read"};
  }
  auto file = ParseSignatureFile(signature_text);
  if (!file) {
    return {false, "the signature file is malformed"};
  }
  const std::string signer = "key " + HexOf(file->signer);
  // Revocation is looked up before trust, so a key present in both rings is refused.
  if (const KeyFile* k = find_key(revoked, file->signer)) {
    return {false, "signed by revoked " + signer + " (" + k->path + ")"};
  }
  const KeyFile* k = find_key(trusted, file->signer);
  if (k == nullptr) {
    return {false, "signed by " + signer + ", which is not a trusted key"};
  }
  // Until here the signer is only what the signature file claims; this check ties that key to the
  // manifest's exact bytes.
  if (!VerifySignature(k->key, manifest, file->signature)) {
    return {false,
            "the signature of " + signer + " does not match the manifest"};
  }
  return {true, "signed by trusted " + signer + " (" + k->path + ")"};
}

}  // namespace apputil
