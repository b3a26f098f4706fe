#include "desktop/updates/rfc3339.h"

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::updates {
namespace {

// Reads exactly `n` digits at `pos` into `out`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Status CheckRfc3339DateTime(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, 4, year) || !Literal(s, pos, '-') || !Digits(s, pos, 2, month) || !Literal(s, pos, '-') ||
      !Digits(s, pos, 2, day))
    return Fail("the date is not of the form YYYY-MM-DD");
  if (month < 1 || month > 12) return Fail(StrCat("the month ", month, " is out of range"));
  if (day < 1 || day > DaysIn(year, month)) return Fail(StrCat("the day ", day, " is out of range for the month"));
  if (pos == s.size()) return Fail("a time must follow the date");
  if (s[pos] != 'T' && s[pos] != 't') return Fail("the date and the time must be separated by \"T\"");
  ++pos;
  if (!Digits(s, pos, 2, hour) || !Literal(s, pos, ':') || !Digits(s, pos, 2, minute) || !Literal(s, pos, ':') ||
      !Digits(s, pos, 2, second))
    return Fail("the time is not of the form HH:MM:SS");
  if (hour > 23 || minute > 59 || second > 60) return Fail("the time is out of range");
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return Fail("a fraction of a second needs at least one digit");
  }
  if (pos == s.size()) return Fail("the time has no UTC offset");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || !Literal(s, pos, ':') || !Digits(s, pos, 2, om))
      return Fail("the UTC offset is not of the form +HH:MM");
    if (oh > 23 || om > 59) return Fail("the UTC offset is out of range");
  } else {
    return Fail("the time has no UTC offset");
  }
  if (pos != s.size()) return Fail("unexpected characters after the date-time");
  return {};
}

}  // namespace tessary::desktop::updates
