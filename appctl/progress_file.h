// Reading an application's progress file in the staging directory, which
// other users may be able to create: believed only when it and the
// directory are root's (or the caller's) and no one else may write them.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "apputil/result.h"

namespace appctl {

// The path of app's progress file.
std::string ProgressFilePath(const std::string& app);

// The content of app's progress file; nothing when it is missing or cannot
// be opened, or when wanted says no to its status (links not followed).
// Fails with the refusal of a staging directory or file that cannot be
// trusted, or with the read's failure.
apputil::Result<std::optional<std::string>> ReadProgressFile(
    const std::string& app,
    const std::function<bool(const struct stat&)>& wanted);

}  // namespace appctl
