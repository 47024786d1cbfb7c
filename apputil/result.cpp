#include "apputil/result.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace apputil {

std::string ErrorReason(int err) {
  // strerrordesc_np gives the untranslated text, so the messages read the
  // same whatever locale the installer runs under.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) {
    return "errno " + std::to_string(err);
  }
  std::string reason(desc);
  for (char& c : reason) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return reason;
}

std::string SysError::why() const {
  return reason.empty() ? ErrorReason(err) : reason;
}

std::string SysError::text() const { return op + " " + path + ": " + why(); }

SysError LastError(std::string op, std::string path) {
  int err = errno;
  return SysError{err, std::move(op), std::move(path)};
}

}  // namespace apputil
