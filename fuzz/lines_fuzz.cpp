// Fuzzes the list-line reader and the trimming. The input is a list file: it
// is split into lines at once, then again the way the reader meets a file
// (chunks of a size taken from the first byte, end of input only known once a
// read comes back empty), then by the reader itself over an in-memory file.
// The three must give the same pieces, the pieces and the line ends they ate
// must give back the input, and every piece and the whole input are trimmed
// and compared with a trimming that decodes UTF-8 properly.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/apputil.h"
#include "fuzz/fuzz_check.h"

namespace {

using apputil::kLinePiece;
using apputil::NextLine;
using apputil::TrimSpace;
using fuzz::Require;

struct Piece {
  std::string text;
  size_t consumed = 0;
  bool operator==(const Piece&) const = default;
};

// One step of the reader over rest: a piece must lie at the very front of
// rest and eat at least one byte of it, or the reading would never end.
bool Step(std::string_view rest, bool at_eof, std::vector<Piece>& pieces) {
  auto piece = NextLine(rest, at_eof);
  if (!piece) {
    return false;
  }
  Require(piece->consumed >= 1 && piece->consumed <= rest.size(),
          "a piece eats at least one byte and no more than there is", {rest});
  Require(piece->text.data() == rest.data() &&
              piece->text.size() <= piece->consumed,
          "a piece is a view of the front of the data", {rest, piece->text});
  pieces.push_back(Piece{std::string(piece->text), piece->consumed});
  return true;
}

std::vector<Piece> SplitAtOnce(std::string_view input) {
  std::vector<Piece> pieces;
  std::string_view rest = input;
  while (Step(rest, true, pieces)) {
    rest.remove_prefix(pieces.back().consumed);
  }
  Require(rest.empty(), "at end of input every byte is read", {input, rest});
  return pieces;
}

// The reader's own loop, with reads of chunk bytes: what a chunk leaves
// unsplit waits for the next one, and only an empty read says at_eof.
std::vector<Piece> SplitInChunks(std::string_view input, size_t chunk) {
  std::vector<Piece> pieces;
  std::string buf;
  size_t offset = 0;
  bool at_eof = false;
  while (!at_eof) {
    std::string_view next = input.substr(offset, chunk);
    offset += next.size();
    buf += next;
    at_eof = next.empty();
    std::string_view rest(buf);
    while (Step(rest, at_eof, pieces)) {
      rest.remove_prefix(pieces.back().consumed);
    }
    Require(rest.size() < kLinePiece,
            "the reader carries over less than one piece", {input, rest});
    buf.erase(0, buf.size() - rest.size());
  }
  Require(buf.empty(), "at end of input every byte is read", {input, buf});
  return pieces;
}

// The lines ReadLines hands out for a file holding input, read through an
// in-memory file; false when no such file can be made here.
bool ReadWithReader(std::string_view input, std::vector<std::string>& lines) {
  static const int fd = memfd_create("list", MFD_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  if (ftruncate(fd, 0) != 0) {
    return false;
  }
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = pwrite(fd, input.data() + done, input.size() - done,
                       static_cast<off_t>(done));
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto status = apputil::ReadLines(
      path, [&](std::string_view line) { lines.emplace_back(line); });
  return status.has_value();
}

// The pieces against the input they came from.
void CheckPieces(std::string_view input, const std::vector<Piece>& pieces) {
  size_t offset = 0;
  for (const Piece& p : pieces) {
    const std::string_view eaten = input.substr(offset, p.consumed);
    Require(eaten.starts_with(p.text), "a piece's text is what it ate",
            {input, p.text, eaten});
    const std::string_view end = eaten.substr(p.text.size());
    Require(end.empty() || end == "\n" || end == "\r\n",
            "after the text a piece eats nothing, \"\\n\" or \"\\r\\n\"",
            {input, p.text, end});
    Require(p.text.find('\n') == std::string::npos, "a piece holds no \"\\n\"",
            {input, p.text});
    Require(end != "\n" || !p.text.ends_with('\r'),
            "a \"\\r\" right before the \"\\n\" is not part of the line",
            {input, p.text});
    Require(p.text.size() <= kLinePiece, "a piece holds at most 4096 bytes",
            {input, p.text});
    offset += p.consumed;
    if (!end.empty()) {
      continue;
    }
    const bool full = p.text.size() == kLinePiece && !p.text.ends_with('\r');
    const bool before_cr = p.text.size() == kLinePiece - 1 &&
                           offset < input.size() && input[offset] == '\r';
    const bool last = offset == input.size();
    Require(full || before_cr || last,
            "a piece without a line end is 4096 bytes not ending in \"\\r\", "
            "4095 bytes before a \"\\r\", or the final line",
            {input, p.text});
  }
  Require(offset == input.size(), "the pieces eat the whole input", {input});
}

// ---- Reference trimming ----

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point at the front of s and its length in bytes; length 0 when
// the front is not a valid UTF-8 sequence (overlong forms, surrogates and
// values past U+10FFFF included).
struct Decoded {
  uint32_t code = 0;
  size_t len = 0;
};
Decoded DecodeFront(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {};
  }
  if (s.size() < len || at(1) < lo || at(1) > hi) {
    return {};
  }
  uint32_t code = b0 & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if (!IsContinuation(at(i))) {
      return {};
    }
    code = (code << 6) | (at(i) & 0x3F);
  }
  return {code, len};
}

// The code point ending s: its first byte is found by stepping back over at
// most three continuation bytes, and the sequence from there must end
// exactly at the end of s.
Decoded DecodeBack(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit &&
         IsContinuation(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  Decoded d = DecodeFront(s.substr(start));
  if (start + d.len != s.size()) {
    return {};
  }
  return d;
}

// The Unicode White_Space property.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view ReferenceTrim(std::string_view s) {
  for (Decoded d = DecodeFront(s); d.len > 0 && IsWhiteSpace(d.code);
       d = DecodeFront(s)) {
    s.remove_prefix(d.len);
  }
  for (Decoded d = DecodeBack(s); d.len > 0 && IsWhiteSpace(d.code);
       d = DecodeBack(s)) {
    s.remove_suffix(d.len);
  }
  return s;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

void CheckTrim(std::string_view x) {
  const std::string_view t = TrimSpace(x);
  Require(t.data() >= x.data() && t.data() + t.size() <= x.data() + x.size(),
          "a trimmed line is a part of the line", {x, t});
  Require(TrimSpace(t) == t, "trimming is idempotent", {x, t});
  if (!t.empty()) {
    Require(!IsAsciiSpace(t.front()) && !IsAsciiSpace(t.back()),
            "a trimmed line neither starts nor ends with ASCII white space",
            {x, t});
  }
  const std::string_view ref = ReferenceTrim(x);
  Require(t.data() == ref.data() && t.size() == ref.size(),
          "trimming agrees with a UTF-8 decoding trim", {x, t, ref});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<Piece> at_once = SplitAtOnce(input);
  CheckPieces(input, at_once);

  // From a chunk of one byte up to ones far larger than a piece.
  const size_t first = size > 0 ? data[0] : 0;
  const size_t chunk = 1 + first * first;
  const std::vector<Piece> chunked = SplitInChunks(input, chunk);
  if (chunked != at_once) {
    fuzz::Fail("reading in chunks gives the same pieces as reading at once",
               {input, std::to_string(chunk)});
  }

  std::vector<std::string> lines;
  if (ReadWithReader(input, lines)) {
    bool same = lines.size() == at_once.size();
    for (size_t i = 0; same && i < lines.size(); ++i) {
      same = lines[i] == at_once[i].text;
    }
    Require(same, "ReadLines gives the pieces of the line splitter", {input});
  }

  CheckTrim(input);
  for (const Piece& p : at_once) {
    CheckTrim(p.text);
  }
  return 0;
}
