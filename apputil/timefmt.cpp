#include <cstdio>
#include <ctime>
#include <string>

#include "apputil/apputil.h"

namespace apputil {

std::string TimestampDigits(const struct tm& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string LogTimestamp(const struct tm& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

struct tm LocalTime(std::time_t when) {
  struct tm t {};
  if (localtime_r(&when, &t) == nullptr) {
    // Out of the representable range: the epoch keeps the callers' names and
    // stamps well-formed.
    t = {};
    t.tm_year = 70;
    t.tm_mday = 1;
  }
  return t;
}

}  // namespace apputil
