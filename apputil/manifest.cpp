// The install manifest's line format, its reader and its writer.
#include "apputil/manifest.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "apputil/apputil.h"

namespace apputil {

namespace {

// Each word sits at the index of its ManifestKind value, and the two conversion functions below
// cast between index and kind without any other table. A kind added or moved in the enumeration
// needs its word at the same place here, or later kinds are written and read under wrong words.
constexpr std::array<std::string_view, 7> kKindWords = {
    "file", "found", "link", "found-link", "dir", "removed", "config"};

constexpr size_t kEntryFields = 11;
// A line of version 1, without CTIME and SOURCE.
constexpr size_t kEntryFieldsV1 = 9;
constexpr size_t kHeaderFields = 6;
// A header without the package's version, as earlier runs wrote it.
constexpr size_t kHeaderFieldsNoVersion = 5;
// The buffer is written out once it holds this much.
constexpr size_t kWriteChunk = 64 * 1024;

// The tab-separated fields of line, at most max + 1 of them (so that one too
// many is seen).
std::vector<std::string_view> split_fields(std::string_view line, size_t max) {
  // The fields are views into line and last no longer than its bytes. Empty fields are kept, so an
  // entry without text, which ends in a tab, still splits into nine.
  std::vector<std::string_view> fields;
  for (;;) {
    size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    // With max 1, "a", "b" and "c" stop at two fields, enough for the caller's exact count check
    // to fail without splitting the rest.
    if (tab == std::string_view::npos || fields.size() > max) {
      return fields;
    }
    line.remove_prefix(tab + 1);
  }
}

// A decimal number without sign or leading "+", the whole field.
template <typename T>
std::optional<T> parse_number(std::string_view field, int base = 10) {
  T value{};
  // For a signed T, from_chars would accept "-5", so signs are refused before it runs.
  if (field.empty() || field.front() == '-' || field.front() == '+') {
    return std::nullopt;
  }
  auto [end, ec] =
      std::from_chars(field.data(), field.data() + field.size(), value, base);
  // Overflow of T shows in ec; trailing characters, as in "12x", show in end stopping short of the
  // field's end.
  if (ec != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_sha256(std::string_view s) {
  return s.size() == 64 &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string octal_mode(mode_t mode) {
  // The mask leaves at most four octal digits, so the conversion always fits the buffer and ec
  // needs no test.
  std::array<char, 8> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(),
                                 static_cast<unsigned>(mode & 07777), 8);
  std::string digits(buf.data(), end);
  // Pads to the four characters ParseManifestEntry insists on: 0644 converts to "644" and becomes
  // "0644", and 0 becomes "0000".
  return std::string(4 - std::min<size_t>(4, digits.size()), '0') + digits;
}

// Reads f[2] to f[5], so the caller must have checked the field count first. One bad number voids
// the whole identity.
std::optional<FileIdentity> parse_identity(
    const std::vector<std::string_view>& f) {
  FileIdentity id;
  auto device = parse_number<uint64_t>(f[2]);
  auto inode = parse_number<uint64_t>(f[3]);
  auto size = parse_number<int64_t>(f[4]);
  auto mtime = parse_number<int64_t>(f[5]);
  if (!device || !inode || !size || !mtime) {
    return std::nullopt;
  }
  id.device = *device;
  id.inode = *inode;
  id.size = *size;
  id.mtime_ns = *mtime;
  return id;
}

// "DEVICE:INODE:SIZE:MTIME:CTIME".
std::optional<QuickIdentity> parse_source(std::string_view field) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t colon = field.find(':');
    parts.push_back(field.substr(0, colon));
    if (colon == std::string_view::npos || parts.size() > 5) {
      break;
    }
    field.remove_prefix(colon + 1);
  }
  if (parts.size() != 5) {
    return std::nullopt;
  }
  auto device = parse_number<uint64_t>(parts[0]);
  auto inode = parse_number<uint64_t>(parts[1]);
  auto size = parse_number<int64_t>(parts[2]);
  auto mtime = parse_number<int64_t>(parts[3]);
  auto ctime = parse_number<int64_t>(parts[4]);
  if (!device || !inode || !size || !mtime || !ctime) {
    return std::nullopt;
  }
  return QuickIdentity{FileIdentity{*device, *inode, *size, *mtime}, *ctime};
}

std::string format_source(const std::optional<QuickIdentity>& q) {
  if (!q) {
    return "-";
  }
  return std::to_string(q->id.device) + ":" + std::to_string(q->id.inode) +
         ":" + std::to_string(q->id.size) + ":" +
         std::to_string(q->id.mtime_ns) + ":" + std::to_string(q->ctime_ns);
}

int64_t nanoseconds(const struct timespec& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

SysError bad_line(const std::string& path, size_t number) {
  return SysError{EBADMSG, "read", path + ":" + std::to_string(number)};
}

}  // namespace

std::string_view ManifestKindWord(ManifestKind kind) {
  // No range check: kind must be one of the enumerators.
  return kKindWords[static_cast<size_t>(kind)];
}

std::optional<ManifestKind> ParseManifestKind(std::string_view word) {
  for (size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) {
      return static_cast<ManifestKind>(i);
    }
  }
  return std::nullopt;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = nanoseconds(st.st_mtim);
  return id;
}

QuickIdentity QuickIdentityOf(const struct stat& st) {
  return QuickIdentity{IdentityOf(st), nanoseconds(st.st_ctim)};
}

// The backslash must be escaped along with the separators: a name holding a backslash and a "t"
// comes out with two backslashes, so it cannot be read back as a tab.
std::string EscapeManifestField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeManifestField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '\t' || c == '\n') {
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the character after the backslash, so the pair is consumed together; a backslash
    // that ends the field has no partner and is refused.
    if (++i == field.size()) {
      return std::nullopt;
    }
    switch (field[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string FormatManifestHeader(const ManifestHeader& header) {
  return std::string(kManifestMagic) + "\t" + std::to_string(header.version) +
         "\t" + std::to_string(header.time) + "\t" +
         (header.complete ? "1" : "0") + "\t" +
         EscapeManifestField(header.app) + "\t" +
         (header.package_version.empty()
              ? std::string("-")
              : EscapeManifestField(header.package_version)) +
         "\n";
}

std::string FormatManifestEntry(const ManifestEntry& e) {
  std::string line(ManifestKindWord(e.kind));
  line += '\t';
  line += octal_mode(e.mode);
  if (e.identity) {
    for (uint64_t n : {e.identity->device, e.identity->inode}) {
      line += '\t';
      line += std::to_string(n);
    }
    for (int64_t n : {e.identity->size, e.identity->mtime_ns}) {
      line += '\t';
      line += std::to_string(n);
    }
  } else {
    line += "\t-\t-\t-\t-";
  }
  line += '\t';
  line += e.ctime_ns != 0 ? std::to_string(e.ctime_ns) : "-";
  line += '\t';
  line += e.sha256.empty() ? "-" : e.sha256;
  line += '\t';
  line += format_source(e.source);
  line += '\t';
  line += EscapeManifestField(e.path);
  line += '\t';
  line += EscapeManifestField(e.text);
  line += '\n';
  return line;
}

std::optional<ManifestHeader> ParseManifestHeader(std::string_view line) {
  auto f = split_fields(line, kHeaderFields);
  if (f.size() == kHeaderFieldsNoVersion) {
    f.push_back("-");
  }
  if (f.size() != kHeaderFields || f[0] != kManifestMagic ||
      (f[3] != "0" && f[3] != "1") || f[5].empty()) {
    return std::nullopt;
  }
  auto version = parse_number<int>(f[1]);
  auto time = parse_number<int64_t>(f[2]);
  auto app = UnescapeManifestField(f[4]);
  auto package_version =
      f[5] == "-" ? std::optional<std::string>("") : UnescapeManifestField(f[5]);
  if (!version || *version < 1 || *version > kManifestVersion || !time ||
      !app || !package_version) {
    return std::nullopt;
  }
  ManifestHeader h;
  h.version = *version;
  h.time = *time;
  h.complete = f[3] == "1";
  h.app = std::move(*app);
  h.package_version = std::move(*package_version);
  return h;
}

std::optional<ManifestEntry> ParseManifestEntry(std::string_view line) {
  auto f = split_fields(line, kEntryFields);
  if (f.size() == kEntryFieldsV1) {
    // Version 1: CTIME and SOURCE were not there.
    f.insert(f.begin() + 6, "-");
    f.insert(f.begin() + 8, "-");
  }
  if (f.size() != kEntryFields) {
    return std::nullopt;
  }
  auto kind = ParseManifestKind(f[0]);
  auto mode = parse_number<unsigned>(f[1], 8);
  auto path = UnescapeManifestField(f[9]);
  auto text = UnescapeManifestField(f[10]);
  if (!kind || f[1].size() != 4 || !mode || *mode > 07777 || !path ||
      path->empty() || !text ||
      text->empty() !=
          (*kind != ManifestKind::link && *kind != ManifestKind::found_link)) {
    return std::nullopt;
  }
  ManifestEntry e;
  e.kind = *kind;
  e.mode = static_cast<mode_t>(*mode);
  const bool no_identity =
      f[2] == "-" && f[3] == "-" && f[4] == "-" && f[5] == "-";
  if (!no_identity) {
    e.identity = parse_identity(f);
    if (!e.identity) {
      return std::nullopt;
    }
  }
  if (f[6] != "-") {
    auto ctime = parse_number<int64_t>(f[6]);
    if (!ctime || !e.identity) {
      return std::nullopt;
    }
    e.ctime_ns = *ctime;
  }
  if (f[7] != "-") {
    if (!is_sha256(f[7])) {
      return std::nullopt;
    }
    e.sha256 = std::string(f[7]);
  }
  if (f[8] != "-") {
    e.source = parse_source(f[8]);
    if (!e.source) {
      return std::nullopt;
    }
  }
  e.path = std::move(*path);
  e.text = std::move(*text);
  return e;
}

Status ReadManifest(const std::string& path,
                    const std::function<void(const ManifestHeader&)>& on_header,
                    const std::function<void(const ManifestEntry&)>& on_entry,
                    TornLine torn) {
  auto opened = OpenRegular(path);
  if (!opened) {
    return opened.error();
  }
  return ReadManifestAt(opened->get(), path, on_header, on_entry, torn);
}

Status ReadManifestAt(
    int fd, const std::string& path,
    const std::function<void(const ManifestHeader&)>& on_header,
    const std::function<void(const ManifestEntry&)>& on_entry,
    TornLine torn) {
  std::string pending;
  std::array<char, kWriteChunk> buf;
  size_t number = 0;
  off_t at = 0;
  for (;;) {
    auto got = PreadFull(fd, buf.data(), buf.size(), at, path);
    if (!got) {
      return got.error();
    }
    at += static_cast<off_t>(*got);
    pending.append(buf.data(), *got);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      ++number;
      if (number == 1) {
        auto header = ParseManifestHeader(line);
        if (!header) {
          return bad_line(path, number);
        }
        on_header(*header);
        continue;
      }
      auto entry = ParseManifestEntry(line);
      if (!entry) {
        return bad_line(path, number);
      }
      on_entry(*entry);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxManifestLine) {
      return bad_line(path, number + 1);
    }
    if (*got < buf.size()) {
      break;
    }
  }
  if (number == 0 || (!pending.empty() && torn == TornLine::reject)) {
    return bad_line(path, number + 1);
  }
  return {};
}

Result<ManifestWriter> ManifestWriter::Create(const std::string& tmp,
                                              const std::string& path,
                                              const ManifestHeader& header,
                                              mode_t mode) {
  ManifestWriter w;
  w.temp_ = TempFile(tmp, path);
  auto fd = w.temp_.CreateFile(mode);
  if (!fd) {
    return fd.error();
  }
  w.fd_ = std::move(*fd);
  ManifestHeader unfinished = header;
  unfinished.complete = false;
  w.buffer_ = FormatManifestHeader(unfinished);
  // The flag is the fourth field: after the third tab.
  size_t at = 0;
  for (int tab = 0; tab < 3; ++tab) {
    at = w.buffer_.find('\t', at) + 1;
  }
  w.flag_at_ = static_cast<off_t>(at);
  w.buffer_.reserve(kWriteChunk + 4096);
  return w;
}

Status ManifestWriter::Add(const ManifestEntry& entry) {
  buffer_ += FormatManifestEntry(entry);
  if (buffer_.size() < kWriteChunk) {
    return {};
  }
  return Flush();
}

Status ManifestWriter::Flush() {
  if (Status written = WriteAll(fd_.get(), buffer_, temp_.path()); !written) {
    return written;
  }
  written_ += static_cast<off_t>(buffer_.size());
  buffer_.clear();
  return {};
}

Status ManifestWriter::Commit(Run run, int with) {
  if (Status out = Flush(); !out) {
    return out;
  }
  if (run == Run::complete &&
      retry_eintr([&] { return ::pwrite(fd_.get(), "1", 1, flag_at_); }) != 1) {
    return LastError("write", temp_.path());
  }
  // On the disk before the rename: after a power cut the old manifest or
  // the new one is there, never a torn one.
  // One syncfs for both, where it reaches the storage (FUSE passes none on
  // to its server).
  struct stat mine {};
  struct stat theirs {};
  struct statfs fs {};
  const bool together = with >= 0 && ::fstat(fd_.get(), &mine) == 0 &&
                        ::fstat(with, &theirs) == 0 &&
                        mine.st_dev == theirs.st_dev &&
                        ::fstatfs(fd_.get(), &fs) == 0 &&
                        fs.f_type != FUSE_SUPER_MAGIC;
  if (together ? ::syncfs(fd_.get()) != 0
               : ::fdatasync(fd_.get()) != 0 ||
                     (with >= 0 && ::fdatasync(with) != 0)) {
    return LastError("fsync", temp_.path());
  }
  if (Status closed = fd_.close(temp_.path()); !closed) {
    return closed;
  }
  return temp_.Commit(Flush::no);
}

}  // namespace apputil
