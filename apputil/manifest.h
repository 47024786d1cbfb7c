// The install manifest: what the last run of the installer did to each path
// of an application, one line per path, in the state directory beside the
// lock. The installer writes it; appctl and other programs read it with the
// same code.
//
// The first line is the header:
//   installapp-manifest TAB VERSION TAB TIME TAB COMPLETE TAB APP TAB PKGVER
// TIME: the run's start in seconds since the epoch; COMPLETE: 1 when the run
// went through to its end, 0 when it stopped early; PKGVER the version its
// sealed package declared, "-" when it had none (a header of five fields,
// which earlier runs wrote, has none either). Every other line is one
// path:
//   KIND TAB MODE TAB DEVICE TAB INODE TAB SIZE TAB MTIME TAB SHA256 TAB PATH
//   TAB TEXT
// MODE in octal (four digits); DEVICE, INODE, SIZE and MTIME (nanoseconds
// since the epoch) in decimal, or "-" when the kind has no identity; SHA256
// in lower-case hex, or "-" when it was not taken; TEXT the link's text,
// empty for other kinds. In PATH and TEXT (and APP), a tab is written "\t",
// a newline "\n" and a backslash "\\". A later line for a path overrides an
// earlier one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apputil/fd.h"
#include "apputil/result.h"
#include "apputil/temp_file.h"

namespace apputil {

inline constexpr char kManifestMagic[] = "installapp-manifest";
inline constexpr int kManifestVersion = 2;
// A line longer than this is not a manifest's: a reader refuses it.
inline constexpr size_t kMaxManifestLine = size_t{1} << 20;

// The name, in the state directory, of app's manifest; a run writes the next
// one as "." and this name, then renames it.
inline std::string ManifestName(std::string_view app) {
  return "manifest-" + std::string(app);
}

// What a run did to a path, or found there.
enum class ManifestKind {
  file,        // a file a run of this application wrote
  found,       // a file found in place already holding the package's bytes
  link,        // a symbolic link a run of this application made
  found_link,  // a symbolic link found in place with the package's text
  dir,         // a directory a run of this application created
  removed,     // a path the remove list named (removed, or already absent)
  config,      // configuration named by the back list, as the run left it
};

// The kind's word in the manifest ("file", "found", "link", "found-link",
// "dir", "removed", "config").
std::string_view ManifestKindWord(ManifestKind kind);
// The kind a word names; nothing for an unknown word.
std::optional<ManifestKind> ParseManifestKind(std::string_view word);

// Which file the installer left at a path, as stat reports it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // The same file: the device number is a hint only and left out, since a
  // file system may come back under another one (a remount, a FUSE or
  // overlay mounted anew, device-mapper numbers at boot), while the inode
  // with its size and modification time to the nanosecond tells the file.
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && size == other.size &&
           mtime_ns == other.mtime_ns;
  }
};

// The identity of a file from its status.
FileIdentity IdentityOf(const struct stat& st);

// A file's identity and its change time, which only the kernel sets: any
// write, chmod or rename moves it. Two files whose quick identities are
// equal are one file, unchanged since.
struct QuickIdentity {
  FileIdentity id;
  int64_t ctime_ns = 0;
  bool operator==(const QuickIdentity&) const = default;
};

// The quick identity of a file from its status.
QuickIdentity QuickIdentityOf(const struct stat& st);

struct ManifestEntry {
  ManifestKind kind = ManifestKind::file;
  // Permission bits with set-user-ID, set-group-ID and sticky; 0 when the
  // kind has none (removed).
  mode_t mode = 0;
  std::optional<FileIdentity> identity;
  // The change time that goes with identity; 0 when it was not taken.
  int64_t ctime_ns = 0;
  // The package file the run compared or copied, when it was taken.
  std::optional<QuickIdentity> source;
  // Lower-case hex, empty when it was not taken.
  std::string sha256;
  std::string path;
  // The link's text; empty for other kinds.
  std::string text;
  bool operator==(const ManifestEntry&) const = default;
};

struct ManifestHeader {
  int version = kManifestVersion;
  // The run's start, in seconds since the epoch.
  int64_t time = 0;
  bool complete = false;
  std::string app;
  // The package's sealed version; empty when it has none.
  std::string package_version;
  bool operator==(const ManifestHeader&) const = default;
};

// s with tab, newline and backslash escaped as "\t", "\n" and "\\".
std::string EscapeManifestField(std::string_view s);
// The bytes an escaped field stands for; nothing when it holds a raw tab or
// newline, or a backslash that starts no known escape.
std::optional<std::string> UnescapeManifestField(std::string_view field);

// The header line and an entry's line, each ended by "\n".
std::string FormatManifestHeader(const ManifestHeader& header);
std::string FormatManifestEntry(const ManifestEntry& entry);

// A header line or an entry line without its "\n"; nothing when the line is
// not one (wrong field count, bad number, unknown kind or version, a mode
// beyond 07777, a digest that is not 64 hex digits, an empty path, a link
// without text or text on another kind).
std::optional<ManifestHeader> ParseManifestHeader(std::string_view line);
std::optional<ManifestEntry> ParseManifestEntry(std::string_view line);

// What a reader does with a last line that has no "\n": an interrupted
// writer's file may end in one, a whole manifest never does.
enum class TornLine { reject, ignore };

// Reads the manifest at path (never through a link; a regular file only):
// the header to on_header, then each entry in file order to on_entry.
// Fails on the open or a read, and on a line that is not a manifest's
// ("read PATH:LINE: bad message"); entries delivered before stay delivered.
Status ReadManifest(const std::string& path,
                    const std::function<void(const ManifestHeader&)>& on_header,
                    const std::function<void(const ManifestEntry&)>& on_entry,
                    TornLine torn = TornLine::reject);
// The same for the manifest open as fd (read from its start), named path.
Status ReadManifestAt(
    int fd, const std::string& path,
    const std::function<void(const ManifestHeader&)>& on_header,
    const std::function<void(const ManifestEntry&)>& on_entry,
    TornLine torn = TornLine::reject);

// Writes a manifest under a temporary name beside path, streamed through a
// small buffer, and renames it onto path once it is whole. An uncommitted
// one is removed when the writer goes.
class ManifestWriter {
 public:
  ManifestWriter() = default;
  ManifestWriter(ManifestWriter&&) = default;
  ManifestWriter& operator=(ManifestWriter&&) = default;

  // Creates tmp (exclusively, never through a link) with mode less the umask
  // and writes header, marked not complete, into it.
  static Result<ManifestWriter> Create(const std::string& tmp,
                                       const std::string& path,
                                       const ManifestHeader& header,
                                       mode_t mode);

  bool is_open() const { return fd_.valid(); }

  // Appends an entry's line; writes the buffer out when it is full.
  Status Add(const ManifestEntry& entry);

  // Writes out what the buffer holds, so that a writer killed later leaves
  // these lines behind.
  Status Flush();

  // Writes out the rest, marks the header complete or not, flushes the file
  // to the disk and renames it onto path. with, when open: a file of the
  // caller's that must be on the disk too, flushed with the manifest (one
  // syncfs when both lie on one file system).
  enum class Run { complete, stopped };
  Status Commit(Run run, int with = -1);

 private:
  TempFile temp_;
  Fd fd_;
  std::string buffer_;
  // Where the header's complete flag lies in the file.
  off_t flag_at_ = 0;
  off_t written_ = 0;
};

}  // namespace apputil
