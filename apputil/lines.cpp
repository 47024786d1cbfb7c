#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apputil/apputil.h"

namespace apputil {

namespace {

// The UTF-8 forms of the white space characters beyond ASCII. Each has a
// single valid encoding, so matching these bytes at either end is the same as
// decoding the character there; an invalid or other character matches none
// and ends the trimming.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

enum class End { front, back };

bool IsAsciiSpace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         c == ' ';
}

// Length of the white space character at the given end of s, 0 when there is
// none there.
size_t SpaceLength(std::string_view s, End end) {
  if (s.empty()) {
    return 0;
  }
  if (IsAsciiSpace(end == End::back ? s.back() : s.front())) {
    return 1;
  }
  for (std::string_view w : kWideSpaces) {
    if (end == End::back ? s.ends_with(w) : s.starts_with(w)) {
      return w.size();
    }
  }
  return 0;
}

}  // namespace

std::optional<LinePiece> NextLine(std::string_view data, bool at_eof) {
  if (data.empty()) {
    return std::nullopt;
  }
  std::string_view window = data.substr(0, kLinePiece);
  size_t nl = window.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    return LinePiece{line, nl + 1};
  }
  if (window.size() == kLinePiece) {
    // A "\r" at the end of a piece may be the start of a "\r\n" line end, so
    // it is left to begin the next piece.
    size_t len = window.back() == '\r' ? kLinePiece - 1 : kLinePiece;
    return LinePiece{data.substr(0, len), len, true};
  }
  if (!at_eof) {
    return std::nullopt;
  }
  return LinePiece{data, data.size()};
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceLength(s, End::front)) {
    s.remove_prefix(n);
  }
  while (size_t n = SpaceLength(s, End::back)) {
    s.remove_suffix(n);
  }
  return s;
}

Status ReadLines(const std::string& path,
                 const std::function<void(std::string_view)>& on_line) {
  return ReadPieces(path, [&](const LinePiece& piece) { on_line(piece.text); });
}

Status ReadWholeLines(const std::string& path,
                      const std::function<void(const WholeLine&)>& on_line) {
  // The pieces of a long line gather here up to one byte beyond the limit;
  // what follows is only counted.
  std::string gathered;
  bool gathering = false;
  size_t number = 0;
  Status read = ReadPieces(path, [&](const LinePiece& piece) {
    if (!gathering && !piece.cut) {
      on_line(WholeLine{piece.text, ++number, false});
      return;
    }
    if (!gathering) {
      gathered.clear();
      gathering = true;
    }
    size_t room = kLinePiece + 1 - std::min(gathered.size(), kLinePiece + 1);
    gathered.append(piece.text.substr(0, room));
    if (!piece.cut) {
      gathering = false;
      on_line(WholeLine{gathered, ++number, gathered.size() > kLinePiece});
    }
  });
  if (read && gathering) {
    on_line(WholeLine{gathered, ++number, gathered.size() > kLinePiece});
  }
  return read;
}

Status ReadPieces(const std::string& path,
                  const std::function<void(const LinePiece&)>& on_piece) {
  // Opened without waiting, so that a pipe bearing the list's name cannot
  // block; only a regular file is read (a directory fails at its first
  // read), so neither a pipe nor a device can feed the list without end.
  Fd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    return LastError("open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return LastError("stat", path);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return SysError{EINVAL, "read", path};
  }
  // Reads come in large chunks whatever the line length; only the unfinished
  // tail of a chunk (less than one piece) is carried over, so memory stays
  // bounded for files without any line end.
  constexpr size_t kChunk = 64 * 1024;
  std::string buf;
  buf.reserve(kChunk + kLinePiece);
  bool at_eof = false;
  while (!at_eof) {
    size_t kept = buf.size();
    buf.resize(kept + kChunk);
    ssize_t n = retry_eintr(
        [&] { return ::read(fd.get(), buf.data() + kept, kChunk); });
    if (n < 0) {
      return LastError("read", path);
    }
    buf.resize(kept + static_cast<size_t>(n));
    at_eof = n == 0;
    std::string_view rest(buf);
    while (auto piece = NextLine(rest, at_eof)) {
      on_piece(*piece);
      rest.remove_prefix(piece->consumed);
    }
    buf.erase(0, buf.size() - rest.size());
  }
  return {};
}

}  // namespace apputil
