// Package versions and their order, as Debian orders its packages' versions
// (without epoch or revision): so that an installer can refuse a package
// older than the one installed.
#pragma once

#include <string_view>

namespace apputil {

// Whether v may name a package's version: it begins with a digit and holds
// only letters, digits and ".+~-" (no blank, no byte outside ASCII).
bool ValidVersion(std::string_view v);

// <0, 0 or >0 as a is older than, the same as or newer than b. Runs of digits
// compare as numbers (1.10 > 1.9, 01 = 1); the parts between compare byte by
// byte, a letter before any other character and "~" before all, even the
// end ("1.0~rc1" < "1.0" < "1.0a" < "1.0+b1" < "1.0.1").
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace apputil
