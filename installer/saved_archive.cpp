// The configuration archive the run holds: opened once it is made (or found
// waiting), compared with what its path names at the restore, written back
// when it vanished.
#include "saved_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apputil/apputil.h"
#include "apputil/temp_file.h"
#include "run_state.h"

using apputil::LastError;
using apputil::Status;

std::string archive_temp_path(const RunConfig& state) {
  return state.state_dir + "/.app-config-" + state.app_name + ".bz2";
}

apputil::Status hold_saved_config(RunState& state, const std::string& path) {
  apputil::Fd fd(apputil::retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    return LastError("open", path);
  }
  // The descriptor refers to the file, not its name, so an archive held under its temporary name
  // stays readable after a rename or an unlink.
  state.saved.archive = std::move(fd);
  return {};
}

bool saved_config_waits(const RunState& state) {
  return state.saved.archive || apputil::Exists(state.backup_path);
}

std::string saved_config_gone(const RunState& state) {
  struct stat held {};
  struct stat named {};
  // With no archive held there is no valid descriptor, so fstat fails and the answer is "".
  if (::fstat(state.saved.archive.get(), &held) != 0) {
    return "";
  }
  if (::lstat(state.backup_path.c_str(), &named) != 0) {
    return kSavedConfigVanished;
  }
  // Inode numbers are unique only within one device, hence both are compared. The open descriptor
  // keeps the inode from being reused, so a match means the same file. lstat does not follow
  // links, so a link put at the path counts as a replacement.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return "it was replaced during the run";
  }
  return "";
}

Status write_back_saved_config(RunState& state) {
  apputil::TempFile copy(archive_temp_path(state), state.backup_path);
  auto fd = copy.CreateFile(0600);
  if (!fd) {
    return fd.error();
  }
  std::vector<char> buf(64 * 1024);
  for (off_t at = 0;;) {
    // pread takes its own offset, so it does not matter where earlier reads left the descriptor's
    // position.
    ssize_t n = apputil::retry_eintr([&] {
      return ::pread(state.saved.archive.get(), buf.data(), buf.size(), at);
    });
    if (n < 0) {
      return LastError("read", state.backup_path);
    }
    if (n == 0) {
      break;
    }
    if (Status written = apputil::WriteAll(
            fd->get(), std::string_view(buf.data(), static_cast<size_t>(n)),
            copy.path());
        !written) {
      return written;
    }
    // Advances by what was read, since reads may be short: 150 KiB read in full buffers starts at
    // 0, 65536 and 131072, then ends at 153600.
    at += n;
  }
  // Closing can report a delayed write error, so it is checked before the copy takes the archive's
  // name.
  if (Status closed = fd->close(copy.path()); !closed) {
    return closed;
  }
  return copy.Commit(apputil::Flush::yes);
}

