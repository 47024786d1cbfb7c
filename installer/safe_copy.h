// Installing one package file: exact comparison, temporary copy, rename.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "apputil/safe_walk.h"
#include "apputil/temp_file.h"
#include "manifest_log.h"
#include "run_state.h"

// One package file on its way to its system path. Staging compares and, when
// the content differs, writes a temporary copy beside dst; finishing
// announces the copy and renames it into place. Between the two, the copies
// of a whole batch reach the disk with one flush per file system.
struct StagedCopy {
  enum class State {
    current,      // dst already holds src's bytes: nothing to do
    written,      // tmp holds src's bytes, not yet flushed
    copy_failed,  // filling tmp failed; tmp is already removed
    failed,       // nothing was created (src unreadable, no directory...)
  };
  std::string dst;
  std::string src;
  // The temporary copy beside dst, removed unless it is renamed into place.
  apputil::TempFile temp;
  State state = State::failed;
  // Nothing stood at dst when it was staged (its directory is new).
  bool dst_absent = false;
  // src's size in bytes.
  int64_t size = 0;
  apputil::SysError error;
  // Where tmp is listed in RunState::pending_temps.
  size_t temp_slot = 0;
  // What dst holds once the copy is in place: for a current file, what was
  // found there; for a written one, tmp.
  InstalledFile installed;
  // What keeping the previous version of dst said, before the batch's
  // flush: told in the file's turn.
  std::string kept_said;
};

// The file systems that hold written temporary copies, one open copy each,
// so that a batch reaches the disk with one syncfs per file system. Copies
// may be added from several threads at once. A file system whose syncfs
// does not reach its storage (FUSE passes none to its server) keeps every
// file added instead, each flushed on its own.
class FlushSet {
 public:
  // device: the file system fd lies on, when the caller knows it.
  void add(const apputil::Fd& fd, std::optional<dev_t> device);
  // A file of its own (a journal) that must reach the disk with the copies:
  // flushed alone unless its file system is flushed whole anyway.
  void add_file(const apputil::Fd& fd);
  // Flushes every file system once; returns the first failure.
  apputil::Status flush();

 private:
  std::mutex lock_;
  std::vector<apputil::Fd> fds_;
  std::vector<dev_t> devices_;
  // The file systems of the files added one by one, and those files.
  std::vector<dev_t> each_devices_;
  std::vector<apputil::Fd> each_fds_;
  // The files added on their own, and their file systems.
  std::vector<apputil::Fd> files_;
  std::vector<dev_t> file_devices_;
};

// Whether syncfs on the file system of fd reaches its storage.
bool SyncfsReachesDisk(int fd);

// The directory of the last destination asked for, held open, so that the
// files of one directory are reached through it instead of by their whole
// paths. Each thread that stages or renames copies holds its own.
class HeldDir {
 public:
  // The directory holding path, open, reached from "/" without following
  // a link that another user could have planted (apputil/safe_walk.h);
  // AT_FDCWD for a relative path without a directory. Fails with the walk's
  // failure: nothing may then be written there.
  apputil::Result<int> of(const std::string& path);
  // Lets the directory go.
  void clear();

 private:
  // The directories on the way to the last one, held: the next directory
  // is walked to from where the two paths part.
  apputil::HeldWalk walk_;
};

// What the mirror already knows about a destination before staging it.
struct DstHint {
  // dst's directory was created by this run, so dst cannot exist yet.
  bool absent = false;
};

// Compares src with dst (links followed) and, unless dst is a regular file
// with the same bytes, creates a temporary sibling of dst (exclusively, never
// through a link) with src's mode and copies src into it. Prints nothing.
// src_fd, when valid, is src already opened with kOpenPackageFile; dirs,
// when given, holds dst's directory for this thread; src_stat, when given,
// is what fstat told of src_fd.
StagedCopy stage_copy(RunState& state, FlushSet& flush, std::string dst,
                      std::string src, apputil::Fd src_fd = {},
                      DstHint hint = {}, HeldDir* dirs = nullptr,
                      const struct stat* src_stat = nullptr);

// The package file name in src_dir staged as current without reading it or
// dst when the quick check finds both what the last run left (dst, links
// followed, is name in dst_dir); nothing otherwise, and the file is staged
// as ever.
std::optional<StagedCopy> quick_current(const QuickChecks& quick, int src_dir,
                                        int dst_dir, const std::string& name,
                                        std::string src, std::string dst);

// How package files are opened: never waiting (a pipe cannot block) and never
// through a link.
inline constexpr int kOpenPackageFile =
    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// For a written copy: prints "[OK]: safe copy" and renames tmp onto dst;
// for a failed copy: prints "[Failed]: safe copy". Returns the failure, or
// success when dst now holds src's bytes.
apputil::Status finish_copy(RunState& state, StagedCopy& copy,
                            HeldDir* dirs = nullptr);

// Marks a written copy failed after its flush failed: removes tmp.
void abandon_copy(RunState& state, StagedCopy& copy, apputil::SysError error);

// Installs one file at once: stage, flush, finish.
apputil::Status safe_copy(RunState& state, const std::string& dst,
                          const std::string& src);
