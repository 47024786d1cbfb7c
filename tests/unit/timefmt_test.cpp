/*
 * Checks the two timestamp formats on fixed calendar times, and LocalTime under a time zone set
 * just for the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "apputil/apputil.h"

namespace apputil {
namespace {

// struct tm counts years from 1900 and months from 0, so January 2026 becomes tm_year 126 and
// tm_mon 0.
struct tm Moment(int year, int mon, int day, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(Timefmt, Table) {
  const struct {
    struct tm t;
    const char* digits;
    const char* log;
  } cases[] = {
      {Moment(2026, 1, 2, 3, 4, 5), "20260102030405", "2026/01/02 03:04:05"},
      {Moment(1999, 12, 31, 23, 59, 59), "19991231235959",
       "1999/12/31 23:59:59"},
      {Moment(987, 6, 7, 0, 0, 0), "09870607000000", "0987/06/07 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(TimestampDigits(c.t), c.digits);
    EXPECT_EQ(LogTimestamp(c.t), c.log);
  }
}

TEST(Timefmt, LocalTimeFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC-3", 1);  // POSIX sign: three hours east of UTC
  ::tzset();
  // 2026-03-04 22:30:00 UTC.
  std::string digits = TimestampDigits(LocalTime(1772663400));
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // 22:30 UTC plus three hours is 01:30 on the next day, so the date must change along with the
  // hour.
  EXPECT_EQ(digits, "20260305013000");
}

}  // namespace
}  // namespace apputil
