/*
 * Converts between milliseconds since the Unix epoch and the time texts people and the query API
 * use. Parsing first decides between Unix seconds and RFC 3339 by the characters present, checks
 * every field, and only then does the arithmetic; each refusal ends in the same message.
 * Formatting goes the other way through the inverse calendar function. Both directions use
 * integers alone, so no millisecond is lost to floating point.
 */
#include "timeparse.h"

#include <fmt/format.h>

#include <optional>

#include "text/text.h"
#include "text/utf8.h"

namespace vux::bill {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian; H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last and keeps it from shifting other
  // months.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 31 for April.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date gives 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. The last day of an era, 146096,
  // becomes 145999 and so year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t daysIn(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Exactly `n` digits at `s[i]`.
std::optional<int64_t> digits(std::string_view s, size_t i, size_t n) {
  // The length check comes first so that s[i] exists. A sign is refused because it would take the
  // place of a digit.
  if (i + n > s.size() || s[i] == '+' || s[i] == '-') return std::nullopt;
  return text::parseDecimal<int64_t>(s.substr(i, n));
}

// A fraction's digits as milliseconds; digits past the third must be zeros.
std::optional<int64_t> fractionMs(std::string_view f) {
  if (f.empty()) return std::nullopt;
  int64_t ms = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    if (i < 3) {
      ms = ms * 10 + (f[i] - '0');
    } else if (f[i] != '0') {
      return std::nullopt;
    }
  }
  // Pads short fractions: "5" is 500 ms.
  for (size_t i = f.size(); i < 3; ++i) ms *= 10;
  return ms;
}

Failure bad(std::string_view s) {
  return fail(
      fmt::format("invalid time {}: want RFC 3339 (2026-12-01T00:00:00Z) or Unix "
                  "seconds, to the millisecond",
                  text::goQuote(std::string(s))));
}

// Years outside 0001..9999 are neither RFC 3339 nor a sensible bill.
constexpr int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

Result<int64_t> parseTime(std::string_view s) {
  if (s.empty()) return bad(s);
  if (s.find_first_not_of("0123456789.") == std::string_view::npos) {
    const size_t dot = s.find('.');
    auto whole = text::parseDecimal<int64_t>(s.substr(0, dot));
    // The cap also keeps the multiplication by 1000 below from overflowing.
    if (!whole || *whole > kMaxUnixSeconds) return bad(s);
    int64_t ms = 0;
    if (dot != std::string_view::npos) {
      auto f = fractionMs(s.substr(dot + 1));
      if (!f) return bad(s);
      ms = *f;
    }
    return *whole * 1000 + ms;
  }
  // YYYY-MM-DDTHH:MM:SS[.f](Z|+HH:MM|-HH:MM)
  auto y = digits(s, 0, 4);
  auto mo = digits(s, 5, 2);
  auto d = digits(s, 8, 2);
  auto h = digits(s, 11, 2);
  auto mi = digits(s, 14, 2);
  auto se = digits(s, 17, 2);
  // The digit checks must come first: they prove that there are at least 19 characters, so the
  // separators can be indexed.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad(s);
  }
  // The month is checked before daysIn uses it. Second 60 is refused, so leap seconds are not
  // accepted.
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > daysIn(*y, *mo) || *h > 23 || *mi > 59 ||
      *se > 59) {
    return bad(s);
  }
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    // A fraction that runs to the end of the text leaves no zone.
    size_t end = s.find_first_not_of("0123456789", i + 1);
    if (end == std::string_view::npos) return bad(s);
    auto f = fractionMs(s.substr(i + 1, end - i - 1));
    if (!f) return bad(s);
    ms = *f;
    i = end;
  }
  int64_t offset = 0;  // minutes east of UTC
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    auto oh = digits(s, i + 1, 2);
    auto om = digits(s, i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad(s);
    offset = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad(s);
  }
  // Local time is ahead of UTC by the offset, so it is subtracted: 01:00 at +01:00 is 00:00 UTC.
  const int64_t seconds =
      daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se - offset * 60;
  return seconds * 1000 + ms;
}

std::string formatTime(int64_t ms) {
  // Rounds down, also below zero, so that rest stays within 0 to 999; days below does likewise for
  // inDay.
  int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int64_t rest = ms - seconds * 1000;
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t inDay = seconds - days * 86400;
  int64_t y = 0;
  int64_t m = 0;
  int64_t d = 0;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, inDay / 3600,
                                inDay / 60 % 60, inDay % 60);
  if (rest != 0) out += fmt::format(".{:03}", rest);
  return out + "Z";
}

std::string apiTime(int64_t ms) {
  // The sign is written separately because -1 / 1000 is 0 and would lose it; -1 must give
  // "-0.001".
  const char* sign = ms < 0 ? "-" : "";
  const int64_t a = ms < 0 ? -ms : ms;
  return fmt::format("{}{}.{:03}", sign, a / 1000, a % 1000);
}

std::string promDuration(int64_t ms) { return fmt::format("{}ms", ms); }

}  // namespace vux::bill
