#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include "apputil/apputil.h"

namespace apputil {

namespace {

// The six fields of t, year first, each but the year in two digits; the date
// fields joined by date_sep, the time fields by time_sep, the two halves by
// middle.
std::string Stamp(const struct tm& t, std::string_view date_sep,
                  std::string_view middle, std::string_view time_sep) {
  const int fields[] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour,        t.tm_min,     t.tm_sec};
  const std::string_view before[] = {"",     date_sep, date_sep,
                                     middle, time_sep, time_sep};
  std::string out;
  for (size_t i = 0; i < std::size(fields); ++i) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%0*d", i == 0 ? 4 : 2, fields[i]);
    out += before[i];
    out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

}  // namespace

std::string TimestampDigits(const struct tm& t) { return Stamp(t, "", "", ""); }

std::string LogTimestamp(const struct tm& t) { return Stamp(t, "/", " ", ":"); }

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
