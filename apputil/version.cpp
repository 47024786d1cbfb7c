// The order of package versions.
#include "apputil/version.h"

#include <cstddef>

namespace apputil {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The weight of a character of a part between runs of digits; the end of
// the part weighs 0, so that "~" alone sorts before it.
int weight(char c) {
  if (c == '~') {
    return -1;
  }
  if (is_letter(c)) {
    return static_cast<unsigned char>(c);
  }
  return static_cast<unsigned char>(c) + 256;
}

int compare_letters(std::string_view a, size_t& i, std::string_view b,
                    size_t& j) {
  while ((i < a.size() && !is_digit(a[i])) ||
         (j < b.size() && !is_digit(b[j]))) {
    int wa = i < a.size() && !is_digit(a[i]) ? weight(a[i]) : 0;
    int wb = j < b.size() && !is_digit(b[j]) ? weight(b[j]) : 0;
    if (wa != wb) {
      return wa - wb;
    }
    ++i;
    ++j;
  }
  return 0;
}

// Compares the runs of digits at i and j as numbers of any length: leading
// zeros dropped, then the longer is the larger, then the first digit that
// differs.
int compare_numbers(std::string_view a, size_t& i, std::string_view b,
                    size_t& j) {
  while (i < a.size() && a[i] == '0') {
    ++i;
  }
  while (j < b.size() && b[j] == '0') {
    ++j;
  }
  size_t ei = i;
  size_t ej = j;
  while (ei < a.size() && is_digit(a[ei])) {
    ++ei;
  }
  while (ej < b.size() && is_digit(b[ej])) {
    ++ej;
  }
  int order = 0;
  if (ei - i != ej - j) {
    order = ei - i < ej - j ? -1 : 1;
  } else {
    int c = a.substr(i, ei - i).compare(b.substr(j, ej - j));
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  i = ei;
  j = ej;
  return order;
}

}  // namespace

bool ValidVersion(std::string_view v) {
  if (v.empty() || !is_digit(v.front())) {
    return false;
  }
  for (char c : v) {
    if (!is_digit(c) && !is_letter(c) && c != '.' && c != '+' && c != '~' &&
        c != '-') {
      return false;
    }
  }
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (int c = compare_letters(a, i, b, j); c != 0) {
      return c < 0 ? -1 : 1;
    }
    if (int c = compare_numbers(a, i, b, j); c != 0) {
      return c;
    }
  }
  return 0;
}

}  // namespace apputil
