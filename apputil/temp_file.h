// A file or link made under a temporary name beside its target and renamed
// into place in one step, so that a reader finds the old target or the new
// one, never a torn one; removed on every way out unless committed.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "apputil/fd.h"
#include "apputil/result.h"

namespace apputil {

enum class Flush { no, yes };

// path as reached through dir, the directory that holds it, open: its last
// element; the whole path for AT_FDCWD.
const char* NameThrough(int dir, const std::string& path);

class TempFile {
 public:
  // tmp: the temporary name, in target's directory so that the rename never
  // crosses file systems. Nothing is created yet.
  TempFile() = default;
  TempFile(std::string tmp, std::string target);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return tmp_; }
  const std::string& target() const { return target_; }

  // Creates the temporary file exclusively and never through a link, with
  // mode less the umask. A leftover of the same name, from a run that was
  // killed, is removed once first. dir: the directory of the temporary name
  // and its target, open (O_PATH will do), through which both are reached;
  // AT_FDCWD: their paths as they are.
  Result<Fd> CreateFile(mode_t mode, int dir = AT_FDCWD);

  // Creates the temporary name as a symbolic link holding text, likewise.
  Status CreateLink(const std::string& text, int dir = AT_FDCWD);

  // The temporary name is taken by something that writes it itself (another
  // program): a leftover is removed, and the name is this owner's from now.
  void Claim();

  // Renames the temporary name onto target; with Flush::yes its content
  // reaches the disk first. A failure removes it. dir: as for CreateFile.
  Status Commit(Flush flush, int dir = AT_FDCWD);

  // Removes the temporary name now, unless committed.
  void Discard();

  // Gives up the temporary name without removing it (it was renamed or
  // removed by other means).
  void Release() { owned_ = false; }

 private:
  std::string tmp_;
  std::string target_;
  bool owned_ = false;
};

}  // namespace apputil
