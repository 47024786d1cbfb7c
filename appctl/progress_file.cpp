/*
 * Reads one progress file from the staging directory and gives back its text, nothing, or a
 * refusal. The file is opened relative to the directory's handle, and the checks use the handles,
 * so a rename in between cannot swap what was checked for something else. The caller's wanted is
 * asked before the trust checks, so a file it does not want gives nothing instead of a refusal.
 */
#include "appctl/progress_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace appctl {

using apputil::retry_eintr;

std::string ProgressFilePath(const std::string& app) {
  return std::string(apputil::kStagingDir) + "/" +
         apputil::ProgressFileName(app);
}

apputil::Result<std::optional<std::string>> ReadProgressFile(
    const std::string& app,
    const std::function<bool(const struct stat&)>& wanted) {
  const std::string path = ProgressFilePath(app);
  apputil::Fd dir(retry_eintr([&] {
    return ::open(apputil::kStagingDir,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return apputil::Refusal(apputil::kStagingDir, errno == ELOOP
                                                        ? "a symbolic link"
                                                        : "not a directory");
    }
    return std::optional<std::string>();
  }
  const std::string name = apputil::ProgressFileName(app);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  apputil::Fd fd(retry_eintr([&] {
    return ::openat(dir.get(), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  // A symbolic link goes on without a handle, so that the directory is judged first and the link
  // refused after it.
  if (!fd && errno != ELOOP) {
    return std::optional<std::string>();
  }
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !wanted(st))) {
    return std::optional<std::string>();
  }
  struct stat dir_st {};
  if (::fstat(dir.get(), &dir_st) != 0) {
    return std::optional<std::string>();
  }
  if (std::string why = apputil::UntrustedDir(dir_st, ::geteuid());
      !why.empty()) {
    return apputil::Refusal(apputil::kStagingDir, why);
  }
  std::string why = fd ? apputil::UntrustedFile(st, ::geteuid())
                       : std::string("a symbolic link");
  if (!why.empty()) {
    return apputil::Refusal(path, why);
  }
  // fd is open here: without one, why was set above.
  auto text = apputil::ReadBounded(fd.get(), path, apputil::kDocumentLimit);
  if (!text) {
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace appctl
