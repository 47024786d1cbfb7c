// The installer's stateless utilities: file tests, temporary names, file
// counting, the command runner, the quick content digest, path helpers and the
// list-line reader. Nothing here prints, exits or keeps state between calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apputil/dir.h"
#include "apputil/fd.h"
#include "apputil/result.h"

namespace apputil {

enum class Follow { links, no };

// ---- File tests (file.cpp) ----

// stat or lstat of path.
Result<struct stat> Stat(const std::string& path, Follow follow);

// True when stat (links followed) succeeds on path, or fails with EEXIST.
bool Exists(const std::string& path);

// Size in bytes from stat; -1 when stat fails.
int64_t Filesize(const std::string& path);

// Permission bits with set-user-ID, set-group-ID and sticky (07777) from
// stat; 0755 when stat fails.
mode_t GetFileMode(const std::string& path);

// True when the entry, described without following links, is a symbolic link.
bool IsLink(const struct stat& entry);

// Creates path empty (mode 0666 before the umask) or empties it; parents are
// not created. Returns the creation's failure.
Status Touch(const std::string& path);

// The sibling of path named after it plus "-" and the fourteen digits of the
// current local time (YYYYMMDDhhmmss), lexically cleaned.
std::string Getnewfile(const std::string& path);

// Same, at a given moment.
std::string Getnewfile(const std::string& path, std::time_t when);

// The length of the "-YYYYMMDDhhmmss" that Getnewfile appends.
inline constexpr size_t kTempStampLength = 15;

// Whether s ends in "-" and fourteen digits, as Getnewfile's names do.
bool EndsWithTempStamp(std::string_view s);

// Counts the entries below root (root included) that are neither directories
// nor symbolic links, without following links. Unreadable parts are passed
// over silently.
int64_t Gettotal(const std::string& root);

// Reads a symbolic link's text.
Result<std::string> ReadLink(const std::string& path);

// The text of the link name in the directory dir, whose status (links not
// followed) is st; nothing when it is no link or cannot be read.
std::optional<std::string> LinkTextAt(int dir, const std::string& name,
                                      const struct stat& st);

// Opens the regular file at path for reading, never through a link as its
// last element and never waiting on a fifo; EINVAL when it is no regular
// file.
Result<Fd> OpenRegular(const std::string& path);

// Writes all of data to fd, going on after short writes; path names the
// file in the failure.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Copies the whole of the regular file open as src into dst, both open
// and unread, dst empty: a reflink where the file system offers one, else in
// the kernel, else through a buffer. shown names the file in the failure.
Status CopyFileBytes(int src, int dst, const std::string& shown);

// Reads up to size bytes of fd at offset into buf, going on after short
// reads; fewer only at the end of the file. path names the file in the
// failure.
Result<size_t> PreadFull(int fd, char* buf, size_t size, off_t offset,
                         const std::string& path);

// The words of s split at spaces and tabs; empty words are dropped.
std::vector<std::string> SplitBlanks(std::string_view s);

// ---- Command runner (exec.cpp) ----

// What a command left behind. error is set when it could not be started;
// status is the wait status (see waitpid) when it could.
struct CommandResult {
  std::string out;
  // The last kErrTail bytes the program wrote on standard error, for
  // failure messages; never printed otherwise.
  std::string err;
  int status = -1;
  std::optional<SysError> error;
};

// How much of a program's standard error a CommandResult keeps.
inline constexpr size_t kErrTail = 64 * 1024;

// "exit status N" or "killed by signal N" for a wait status; the start-up
// failure's text when the program could not be started.
std::string DescribeEnd(const CommandResult& result);

// The last non-empty line of text, without its newline.
std::string LastLine(std::string_view text);

// Where a started program runs: cwd empty leaves the working directory as it
// is. With pass_on, the program runs in a process group of its own, and once
// pass_on returns a signal number other than 0 (it is asked every tick) that
// signal is sent to the group, once; the program is waited for all the same.
struct CommandOptions {
  std::string cwd;
  int (*pass_on)() = nullptr;
};

// How long the runner goes on collecting output once the started program has
// exited, for background processes that still hold its output channels.
inline constexpr int kGraceMillis = 5000;

// Runs argv[0] (an absolute path, or a name searched in PATH) with argv, the
// null device on standard input, standard output captured whole and the tail
// of standard error kept, the environment unchanged and the working directory
// as options say. Returns once the program has exited and both channels are
// closed, or kGraceMillis after its exit, whichever comes first.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const CommandOptions& options = {});

// Runs "/bin/sh -c script sh args..." through RunCommand: the script is fixed
// text and the outside values reach it only as positional parameters "$1"...
CommandResult RunShell(const std::string& script,
                       const std::vector<std::string>& args = {},
                       const CommandOptions& options = {});

// The full path of the program name as the shell would find it in PATH (or,
// when PATH is unset, in the system's default search path); nothing when no
// executable regular file of that name is there.
std::optional<std::string> FindProgram(const std::string& name);

// Hands command_line to "/bin/sh -c" and returns its standard output; the
// empty string when the shell cannot be started. The exit status is ignored.
std::string Mexec(const std::string& command_line);

// The output of "pidof" given name split at blanks (space, tab) as its
// arguments: the process ids separated by spaces and a newline, or empty.
std::string Mpidof(const std::string& name);

// ---- Quick content digest (digest.cpp) ----

// Files up to this size are digested whole; larger ones by two samples.
inline constexpr int64_t kWholeDigestLimit = 1024;
inline constexpr int64_t kDigestSample = 512;

// MD5 (lower-case hex) of the whole file when it holds at most 1024 bytes,
// otherwise of its first and last 512 bytes (unread bytes count as zeros).
// ("", false) when the file is missing or cannot be opened, or a whole-file
// read fails.
std::pair<std::string, bool> Gethash(const std::string& path);

// MD5 of bytes in lower-case hex.
std::string Md5Hex(std::string_view bytes);

// A SHA-256 digest built piece by piece; Hex ends it (lower-case hex).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  std::string Hex();

 private:
  // Nettle's state, kept out of this header.
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// SHA-256 of bytes in lower-case hex.
std::string Sha256Hex(std::string_view bytes);

// SHA-256 of the whole content of fd (read from offset 0, to its end);
// fails on a read that fails, path naming the file. size, when known, is
// what stat told of it: a short read that ends there ends the file.
Result<std::string> Sha256OfFile(int fd, const std::string& path,
                                 int64_t size = -1);

// ---- Paths (paths.cpp), pure functions over bytes ----

// Lexical clean: "//" collapsed, "." dropped, "x/.." dropped, ".." after the
// root dropped, no trailing "/" but for "/", "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts separated by "/", then cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// All up to and including the last "/", cleaned: "/" for "/x", "." without a
// "/".
std::string DirPart(std::string_view path);

// Whether path holds a ".." element.
bool Climbs(std::string_view path);

// All after the last "/" once trailing "/" are removed: "/" for the root, "."
// for "".
std::string LastElement(std::string_view path);

// ---- Time (timefmt.cpp), pure ----

// "YYYYMMDDhhmmss".
std::string TimestampDigits(const struct tm& t);

// "YYYY/MM/DD hh:mm:ss".
std::string LogTimestamp(const struct tm& t);

// Local time of when.
struct tm LocalTime(std::time_t when);

// ---- List lines (lines.cpp) ----

// Lines longer than this reach the reader in pieces of at most this size.
inline constexpr size_t kLinePiece = 4096;

// Splits the next line or piece off the front of data (pure).
//   "abc\r\nrest" -> "abc", consumed 5; "abc\n" -> "abc", consumed 4.
// A line longer than kLinePiece comes as a piece of kLinePiece bytes, one
// byte shorter when it would end in "\r". at_eof says that data holds all that
// is left; without it, a line that is not yet complete gives nullopt (more
// data needed). At end of input a final line without "\n" is a line; nothing
// left gives nullopt.
struct LinePiece {
  std::string_view text;
  size_t consumed = 0;
  // The piece is cut from a longer line: the line goes on in the next one.
  bool cut = false;
};
std::optional<LinePiece> NextLine(std::string_view data, bool at_eof);

// Leading and trailing white space removed: ASCII "\t\n\v\f\r " and every
// UTF-8 character with the Unicode White_Space property. Trimming stops at a
// byte that is not valid UTF-8.
std::string_view TrimSpace(std::string_view s);

// Opens path read-only and hands each line (pieces as above, without "\n" or
// "\r\n") to on_line in file order. Fails on the open or on a read that fails
// (a directory bearing the name, say); lines delivered before stay delivered.
Status ReadLines(const std::string& path,
                 const std::function<void(std::string_view)>& on_line);

// Same, handing over each piece as NextLine gives it.
Status ReadPieces(const std::string& path,
                  const std::function<void(const LinePiece&)>& on_piece);

// A line as a whole, with its number in the file (from 1). A line longer than
// kLinePiece is too_long, and its text then holds only its first
// kLinePiece + 1 bytes.
struct WholeLine {
  std::string_view text;
  size_t number = 0;
  bool too_long = false;
};

// Opens path read-only and hands each whole line (without "\n" or "\r\n")
// to on_line in file order; fails as ReadLines does.
Status ReadWholeLines(const std::string& path,
                      const std::function<void(const WholeLine&)>& on_line);

}  // namespace apputil
