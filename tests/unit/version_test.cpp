/*
 * Checks version ordering and version syntax with two tables, each run by a loop that names the
 * failing row in its trace.
 */
#include "apputil/version.h"

#include <gtest/gtest.h>

namespace apputil {
namespace {

// Keeps only the sign, so the tables can expect -1, 0 or 1 whatever the magnitude CompareVersions
// returns.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The order of each pair as dpkg --compare-versions gives it.
TEST(CompareVersions, OrdersAsDebianDoes) {
  // Digit runs compare as numbers: 10 beats 9 in "1.10", and "01" equals "1". The twenty-digit
  // rows exceed 64 bits, so converting a run to an integer would overflow.
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1},
      {"10", "9", 1},
      {"2", "1.99", 1},
      {"1.2.3", "1.10", -1},
      {"01", "1", 0},
      {"1.0", "1.00", 0},
      {"1.0~rc1", "1.0", -1},
      {"1.0~~", "1.0~", -1},
      {"1.0~", "1.0", -1},
      {"1.0", "1.0.0~", -1},
      {"1.0", "1.0a", -1},
      {"1.0a", "1.0+b1", -1},
      {"1.0+b1", "1.0.1", -1},
      {"1.0-1", "1.0", 1},
      {"1.0.0", "1.0", 1},
      {"1a", "1b", -1},
      {"1.A", "1.a", -1},
      {"20270103", "2027.01.03", 1},
      {"1.99999999999999999999", "1.99999999999999999998", 1},
      {"1.000000000000000000002", "1.3", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Sign(CompareVersions(c.a, c.b)), c.want);
    // Swapping the arguments must negate the result; equal pairs stay 0.
    EXPECT_EQ(Sign(CompareVersions(c.b, c.a)), -c.want);
  }
}

TEST(ValidVersion, DigitFirstThenLettersDigitsAndPunctuation) {
  // The accepted rows cover '.', '~', '+' and '-'; the last rejected one holds a UTF-8 letter
  // outside ASCII.
  const struct {
    const char* v;
    bool want;
  } cases[] = {
      {"1", true},           {"1.2.3", true},  {"2.0~rc1+b2-3", true},
      {"", false},           {"v1.0", false},  {"1.0 beta", false},
      {"1.0\n", false},      {"1:2.0", false}, {"1.0/2", false},
      {"1.\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(ValidVersion(c.v), c.want);
  }
}

}  // namespace
}  // namespace apputil
