// The standard directories of the file-system hierarchy.
#pragma once

#include <span>
#include <string_view>

namespace apputil {

// Whether path (absolute, cleaned) is a standard directory of the
// file-system hierarchy or one of the installer's state directories: appctl
// never removes one, empty or not, and the installer never takes one for a
// package.
bool IsStandardDir(std::string_view path);

// The standard directories themselves, each without a trailing "/".
std::span<const std::string_view> StandardDirList();

}  // namespace apputil
