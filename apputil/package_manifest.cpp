// The package manifest's text, written and read back.
#include "apputil/package_manifest.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "apputil/version.h"

namespace apputil {
namespace {

// Turns a package manifest into text and back, so that each manifest has exactly one text. The
// writer puts out a header, the application, the version, a line for each directory, file or link,
// and a closing count. The reader takes the same lines in the same order, splits each entry line
// at single blanks, and stops at the first departure with that line's number. Names pass through
// one percent-encoding both ways, which keeps blanks and newlines out of the fields. ManifestOrder
// ties the entries together: the reader refuses a list that is not strictly in it.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Shared by EncodeName and DecodeName, so both agree on which bytes stand for themselves. The
// blank, which separates fields, is not among them.
bool kept_as_is(unsigned char c) { return c >= '!' && c <= '~' && c != '%'; }

// Lower-case digits give -1, so "%c3" is refused and "%C3" remains the one spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// True for an empty string as well; the caller checks the length.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A name as the manifest may hold it: "." for the top, or elements that are
// neither empty, "." nor "..", joined by "/".
bool valid_name(std::string_view name) {
  if (name == ".") {
    return true;
  }
  for (size_t at = 0;;) {
    size_t slash = name.find('/', at);
    std::string_view element =
        name.substr(at, slash == std::string_view::npos ? std::string_view::npos
                                                        : slash - at);
    // An empty element covers "/a", "a//b" and "a/" alike.
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    at = slash + 1;
  }
}

// The fields of a line: split at single blanks; an empty field (two blanks
// in a row, a blank at either end) makes the line malformed.
std::optional<std::vector<std::string_view>> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    size_t blank = line.find(' ', at);
    std::string_view f =
        line.substr(at, blank == std::string_view::npos ? std::string_view::npos
                                                        : blank - at);
    // An empty line ends here too, so a returned list has at least one field and callers may read
    // the first unchecked.
    if (f.empty()) {
      return std::nullopt;
    }
    fields.push_back(f);
    if (blank == std::string_view::npos) {
      return fields;
    }
    at = blank + 1;
  }
}

std::optional<mode_t> parse_mode(std::string_view s) {
  if (s.size() != 4 || s.find_first_not_of("01234567") != std::string::npos) {
    return std::nullopt;
  }
  unsigned mode = 0;
  // The result needs no check: four octal digits are at most 07777, which fits.
  std::from_chars(s.data(), s.data() + s.size(), mode, 8);
  return static_cast<mode_t>(mode);
}

std::optional<int64_t> parse_size(std::string_view s) {
  // Digits only, so no sign, and no leading zero: "0" passes, "007" does not.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos ||
      (s.size() > 1 && s.front() == '0')) {
    return std::nullopt;
  }
  int64_t size = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), size);
  // Catches a number too large for int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return size;
}

// The entry an entry line describes, or why it cannot be one.
Result<PackageEntry> parse_entry(const std::vector<std::string_view>& f) {
  PackageEntry e;
  std::optional<std::string> name;
  if (f[0] == "dir" && f.size() == 3) {
    e.kind = EntryKind::dir;
    name = DecodeName(f[2]);
  } else if (f[0] == "file" && f.size() == 5) {
    e.kind = EntryKind::file;
    auto size = parse_size(f[2]);
    if (!size || f[3].size() != 64 || !is_lower_hex(f[3])) {
      return SysError{EBADMSG, "parse", "", "bad size or digest"};
    }
    e.size = *size;
    e.sha256 = f[3];
    name = DecodeName(f[4]);
  } else if (f[0] == "link" && f.size() == 3) {
    e.kind = EntryKind::link;
    name = DecodeName(f[1]);
    auto text = DecodeName(f[2]);
    if (!text) {
      return SysError{EBADMSG, "parse", "", "bad link text"};
    }
    e.link = std::move(*text);
  } else {
    return SysError{EBADMSG, "parse", "", "not an entry"};
  }
  // A link line has no mode; its second field is the name.
  if (e.kind != EntryKind::link) {
    auto mode = parse_mode(f[1]);
    if (!mode) {
      return SysError{EBADMSG, "parse", "", "bad mode"};
    }
    e.mode = *mode;
  }
  // Tests the decoded name, for all three kinds, so an escape cannot hide a bad element.
  if (!name || !valid_name(*name)) {
    return SysError{EBADMSG, "parse", "", "bad name"};
  }
  e.name = std::move(*name);
  return e;
}

// Reads the line at at (ended by "\n"), moving at past it.
std::optional<std::string_view> next_line(std::string_view text, size_t& at) {
  size_t nl = text.find('\n', at);
  // A last line without its newline counts as missing.
  if (nl == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(at, nl - at);
  at = nl + 1;
  return line;
}

}  // namespace

bool ManifestOrder(const PackageEntry& a, const PackageEntry& b) {
  // The top needs its own rule because bytes such as "-" sort before ".". Equal names give false,
  // which makes the order strict.
  if (a.name == "." || b.name == ".") {
    return a.name == "." && b.name != ".";
  }
  return a.name < b.name;
}

std::string FormatMode(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits: 0100644 becomes "0644".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string EncodeName(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    // Unsigned, because a negative char would index outside the digits below.
    auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      out += ch;
    } else {
      out += '%';
      // The byte 0xC3 becomes "%C3", a blank "%20".
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> DecodeName(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    auto c = static_cast<unsigned char>(encoded[i]);
    if (kept_as_is(c)) {
      out += encoded[i];
      continue;
    }
    if (c != '%' || i + 2 >= encoded.size() || hex_value(encoded[i + 1]) < 0 ||
        hex_value(encoded[i + 2]) < 0) {
      return std::nullopt;
    }
    auto byte = static_cast<unsigned char>(hex_value(encoded[i + 1]) * 16 +
                                           hex_value(encoded[i + 2]));
    // For example "%41" is refused, since "A" is written plainly, while "%25" is accepted as "%".
    if (kept_as_is(byte)) {
      return std::nullopt;  // spelt otherwise by EncodeName
    }
    out += static_cast<char>(byte);
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::string FormatPackageManifest(const PackageManifest& manifest) {
  std::string text = std::string(kManifestHeader) + "\n";
  text += "app " + EncodeName(manifest.app) + "\n";
  text += "version " + manifest.version + "\n";
  for (const PackageEntry& e : manifest.entries) {
    switch (e.kind) {
      case EntryKind::dir:
        text += "dir " + FormatMode(e.mode) + " " + EncodeName(e.name) + "\n";
        break;
      case EntryKind::file:
        text += "file " + FormatMode(e.mode) + " " + std::to_string(e.size) +
                " " + e.sha256 + " " + EncodeName(e.name) + "\n";
        break;
      case EntryKind::link:
        text += "link " + EncodeName(e.name) + " " + EncodeName(e.link) + "\n";
        break;
      case EntryKind::other:
        break;
    }
  }
  // The count lets the reader notice entry lines that were lost.
  text += "end " + std::to_string(manifest.entries.size()) + "\n";
  return text;
}

Result<PackageManifest> ParsePackageManifest(std::string_view text) {
  PackageManifest m;
  size_t at = 0;
  size_t number = 0;
  // Holds number by reference, so it reports the line being read at the time of the failure.
  auto fail = [&](const char* why) {
    return SysError{EBADMSG, "parse", "line " + std::to_string(number), why};
  };
  auto line = next_line(text, at);
  ++number;
  if (!line || *line != kManifestHeader) {
    return fail("not a package manifest");
  }
  line = next_line(text, at);
  ++number;
  auto app = line && line->starts_with("app ") ? DecodeName(line->substr(4))
                                               : std::nullopt;
  // The application's name must be a single path element.
  if (!app || app->find('/') != std::string::npos || *app == "." ||
      *app == "..") {
    return fail("no application's name");
  }
  m.app = std::move(*app);
  line = next_line(text, at);
  ++number;
  if (!line || !line->starts_with("version ") ||
      !ValidVersion(line->substr(8))) {
    return fail("no version");
  }
  m.version = line->substr(8);
  for (;;) {
    line = next_line(text, at);
    ++number;
    if (!line) {
      return fail("cut short: no end line");
    }
    auto f = fields_of(*line);
    if (!f) {
      return fail("malformed line");
    }
    if ((*f)[0] == "end") {
      // Compared as text, so "end 03" is refused for three entries.
      if (f->size() != 2 || (*f)[1] != std::to_string(m.entries.size())) {
        return fail("the end line does not count the entries");
      }
      break;
    }
    auto entry = parse_entry(*f);
    if (!entry) {
      // Keeps only the reason; fail adds the line number that parse_entry does not know.
      return fail(entry.error().reason.c_str());
    }
    // The top comes first, and is a directory.
    if ((m.entries.empty() || entry->name == ".") &&
        (entry->name != "." || entry->kind != EntryKind::dir)) {
      return fail("the first entry is not the top directory");
    }
    // Comparing neighbours is enough: a strict order between each pair makes the whole list sorted
    // and free of repeats. It also refuses a second ".".
    if (!m.entries.empty() && !ManifestOrder(m.entries.back(), *entry)) {
      return fail("entries out of order or repeated");
    }
    m.entries.push_back(std::move(*entry));
  }
  // Here at stands just past the end line's newline, so even one extra newline fails.
  if (at != text.size()) {
    return fail("text after the end line");
  }
  return m;
}

}  // namespace apputil
