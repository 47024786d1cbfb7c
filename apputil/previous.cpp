// The previous-version area's journal and index lines, and its removal.
#include "apputil/previous.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <functional>
#include <vector>

#include "apputil/apputil.h"
#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/manifest.h"

namespace apputil {
namespace {

// The fields of a line split at tabs.
std::vector<std::string_view> tab_fields(std::string_view line) {
  // Splitting always gives at least one field, and an empty stretch gives an empty one: "a", tab,
  // tab, "b" gives "a", "" and "b". The callers rely on this when they check for exactly three.
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // Without a further tab the count is npos minus start, which substr cuts down to what is left
    // of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

// Digits alone, 19 at most: a slot read from a journal can hold neither "/" nor "..", so as a file
// name it stays inside its directory.
bool is_slot(std::string_view s) {
  return !s.empty() && s.size() < 20 &&
         s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number of the given base that is the whole of s and fits in T.
template <typename T>
bool parse_number(std::string_view s, int base, T& out) {
  // Parsed at 64 bits, then narrowed and widened again to see that nothing was lost: with a 32-bit
  // uid_t, 4294967296 would narrow to 0, root's id, and is refused instead. from_chars takes no
  // sign for an unsigned type, so "-1" fails as well.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      value != static_cast<uint64_t>(static_cast<T>(value))) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

// A directory's "MODE:UID:GID" into entry.
bool parse_dir_looks(std::string_view field, PreviousEntry& entry) {
  // For "0755:0:50" first is 4 and second is 6, leaving "0755", "0" and "50". Without any colon,
  // first + 1 wraps to 0 and the second search finds nothing either. On failure entry may be
  // partly filled, so the caller must drop it.
  const size_t first = field.find(':');
  const size_t second = field.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return false;
  }
  mode_t mode = 0;
  if (!parse_number(field.substr(0, first), 8, mode) || mode > 07777) {
    return false;
  }
  entry.mode = mode;
  return parse_number(field.substr(first + 1, second - first - 1), 10,
                      entry.uid) &&
         parse_number(field.substr(second + 1), 10, entry.gid);
}

// Empties the directory path, taken relative to dir_fd, but leaves the directory itself to the
// caller. Each level is opened from its parent's descriptor with O_NOFOLLOW, so a link standing in
// a directory's place makes the open fail rather than lead the removal elsewhere.
Status remove_below(int dir_fd, const std::string& path) {
  Fd fd(::openat(dir_fd, path.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return LastError("open", path);
  }
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) {
    return LastError("open", path);
  }
  // The stream owns the descriptor from here on and closedir closes it; keeping it in fd too would
  // close it twice.
  fd.release();
  // A failure is noted and the loop goes on, so the other entries are still removed.
  Status result;
  while (const dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (::unlinkat(::dirfd(d), de->d_name, 0) == 0) {
      continue;
    }
    // unlinkat without AT_REMOVEDIR refuses a directory with EISDIR on Linux and EPERM by POSIX.
    // EPERM can also mean a file that may not be removed; the O_DIRECTORY open in the recursive
    // call then fails, and that is reported.
    if (errno == EISDIR || errno == EPERM) {
      if (Status below = remove_below(::dirfd(d), de->d_name); !below) {
        result = below;
      } else if (::unlinkat(::dirfd(d), de->d_name, AT_REMOVEDIR) != 0) {
        result = LastError("rmdir", path + "/" + de->d_name);
      }
    } else if (result) {
      result = LastError("unlink", path + "/" + de->d_name);
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

std::string FormatPreviousEntry(const PreviousEntry& entry) {
  if (entry.kind == PreviousEntry::Kind::kept) {
    return "kept\t" + entry.slot + "\t" + EscapeManifestField(entry.path) +
           "\n";
  }
  // The longest text is four octal digits and two 32-bit ids with their colons, 26 characters, so
  // 64 bytes are enough.
  char looks[64];
  std::snprintf(looks, sizeof looks, "%04o:%u:%u",
                static_cast<unsigned>(entry.mode & 07777),
                static_cast<unsigned>(entry.uid),
                static_cast<unsigned>(entry.gid));
  return std::string("dir\t") + looks + "\t" +
         EscapeManifestField(entry.path) + "\n";
}

// Expects the line without its "\n".
std::optional<PreviousEntry> ParsePreviousEntry(std::string_view line) {
  auto fields = tab_fields(line);
  if (fields.size() != 3) {
    return std::nullopt;
  }
  PreviousEntry entry;
  if (fields[0] == "kept" && is_slot(fields[1])) {
    entry.slot = std::string(fields[1]);
  } else if (fields[0] == "dir" &&
             (fields[1] == "-" || parse_dir_looks(fields[1], entry))) {
    entry.kind = PreviousEntry::Kind::dir;
  } else {
    return std::nullopt;
  }
  auto path = UnescapeManifestField(fields[2]);
  if (!path || path->empty() || (*path)[0] != '/') {
    return std::nullopt;
  }
  entry.path = std::move(*path);
  return entry;
}

Result<int64_t> ReadPreviousJournal(
    int fd, const std::string& path,
    const std::function<void(const PreviousEntry&)>& on_entry) {
  // A path is at most PATH_MAX bytes, escaped at most twice as many: a
  // longer line is no entry and is only skipped.
  constexpr size_t kLongestLine = 4 * PATH_MAX;
  constexpr size_t kChunk = 64 * 1024;
  std::string line;
  bool too_long = false;
  int64_t whole = 0;
  int64_t offset = 0;
  std::vector<char> buf(kChunk);
  for (;;) {
    // pread with an offset of its own leaves the descriptor's file position alone.
    ssize_t n = retry_eintr(
        [&] { return ::pread(fd, buf.data(), buf.size(), offset); });
    // Entries from earlier chunks have already gone to on_entry when a later read fails.
    if (n < 0) {
      return LastError("read", path);
    }
    if (n == 0) {
      return whole;  // what follows the last "\n" was cut short
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (!too_long && line.size() + nl <= kLongestLine) {
        line.append(chunk.substr(0, nl));
        if (auto entry = ParsePreviousEntry(line)) {
          on_entry(*entry);
        }
      }
      // Moves past refused and overlong lines too, since they are whole. With "\n" at bytes 3 and
      // 7 of a 10-byte journal, whole becomes 4, then 8, and 8 is returned: the last two bytes are
      // a line cut short.
      whole = offset + static_cast<int64_t>(nl) + 1;
      line.clear();
      too_long = false;
      offset += static_cast<int64_t>(nl) + 1;
      chunk.remove_prefix(nl + 1);
    }
    // The chunk's tail begins a line that the next chunk may finish. Once it passes the limit its
    // text is dropped and too_long skips the rest up to the next "\n", so memory stays bounded
    // even without any newline.
    if (!too_long && line.size() + chunk.size() <= kLongestLine) {
      line.append(chunk);
    } else {
      too_long = true;
      line.clear();
    }
    offset += static_cast<int64_t>(chunk.size());
  }
}

Result<int64_t> ReadPreviousJournal(
    const std::string& path,
    const std::function<void(const PreviousEntry&)>& on_entry) {
  auto fd = OpenRegular(path);
  if (!fd) {
    return fd.error();
  }
  return ReadPreviousJournal(fd->get(), path, on_entry);
}

std::string FormatPreviousIndex(int64_t bytes) {
  std::string number = std::to_string(bytes);
  // The largest int64_t has 19 digits, so no byte count outgrows the padding: 4096 becomes fifteen
  // zeros and "4096".
  if (number.size() < kPreviousIndexDigits) {
    number.insert(0, kPreviousIndexDigits - number.size(), '0');
  }
  return std::string(kPreviousMagic) + "\t1\t" + number + "\n";
}

std::optional<int64_t> ParsePreviousIndex(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  auto fields = tab_fields(line);
  if (fields.size() != 3 || fields[0] != kPreviousMagic || fields[1] != "1") {
    return std::nullopt;
  }
  int64_t bytes = 0;
  auto [end, ec] = std::from_chars(fields[2].data(),
                                   fields[2].data() + fields[2].size(), bytes);
  // The whole field must be the number, so text after the line's end makes the index invalid. A
  // signed parse accepts "-5", hence the separate check.
  if (ec != std::errc() || end != fields[2].data() + fields[2].size() ||
      bytes < 0) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<int64_t> PreviousBytesAt(int area) {
  Fd fd(retry_eintr([&] {
    return ::openat(area, kPreviousIndex, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    return std::nullopt;
  }
  // An index line is 42 bytes long, so one read into this buffer holds it with room to spare.
  char buf[128];
  ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
  // An empty index counts as none, just like one that cannot be read.
  if (n <= 0) {
    return std::nullopt;
  }
  return ParsePreviousIndex(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<int64_t> PreviousBytes(std::string_view state_dir,
                                     std::string_view app) {
  const std::string area = PreviousArea(state_dir, app);
  Fd fd(retry_eintr([&] {
    return ::open(area.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    return std::nullopt;
  }
  return PreviousBytesAt(fd.get());
}

Status RemoveTreeAt(int dir, const std::string& name) {
  struct stat st {};
  // The entry itself is examined, not what it points to: a link to a directory is unlinked as a
  // link and its target stays untouched.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : LastError("stat", name);
  }
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(dir, name.c_str(), 0) == 0 ? Status()
                                                 : LastError("unlink", name);
  }
  // AT_REMOVEDIR removes only an empty directory, so the contents must go first.
  if (Status below = remove_below(dir, name); !below) {
    return below;
  }
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0
             ? Status()
             : LastError("rmdir", name);
}

Status RemoveTree(const std::string& path) {
  // AT_FDCWD makes a relative path start at the working directory; an absolute one ignores it.
  return RemoveTreeAt(AT_FDCWD, path);
}

}  // namespace apputil
