// The failure path shared by the fuzz targets: a broken property prints what
// broke and the input that broke it, then traps so that libFuzzer saves the
// input as a crash artifact.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fuzz {

// s with every byte outside printable ASCII, and the backslash and quote, as
// an escape, so that the message shows the bytes exactly.
inline std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  out += '"';
  return out;
}

// Messages stop quoting a value after this many bytes; the saved artifact
// holds the whole input.
inline constexpr size_t kQuoteLimit = 300;

[[noreturn]] inline void Fail(const char* property,
                              std::initializer_list<std::string_view> values) {
  std::fprintf(stderr, "property broken: %s\n", property);
  for (std::string_view v : values) {
    bool cut = v.size() > kQuoteLimit;
    std::fprintf(stderr, "  %s%s (%zu bytes)\n",
                 Quote(v.substr(0, kQuoteLimit)).c_str(), cut ? "..." : "",
                 v.size());
  }
  std::fflush(stderr);
  __builtin_trap();
}

// Fails with property and the values involved unless ok.
inline void Require(bool ok, const char* property,
                    std::initializer_list<std::string_view> values) {
  if (!ok) {
    Fail(property, values);
  }
}

}  // namespace fuzz
