#include "prom/value.h"

#include <charconv>
#include <cmath>

namespace vux::prom {

void appendValue(std::string& out, double v) {
  if (v == 0) {
    out += '0';  // also -0: the exposition knows no negative zero
    return;
  }
  if (v == 1) {
    out += '1';
    return;
  }
  if (v == -1) {
    out += "-1";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits in scientific layout, e.g. "-1.2345e+06"; re-laid out
  // in plain form when the exponent is small.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  int exp = 0;
  const char* expBegin = buf + e + 1;
  if (*expBegin == '+') ++expBegin;  // from_chars takes no plus sign
  std::from_chars(expBegin, end, exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  bool negative = sci[0] == '-';
  std::string_view mant = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  std::string digits;
  digits += mant[0];
  if (mant.size() > 2) digits.append(mant.substr(2));  // skip the point
  if (negative) out += '-';
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

std::string formatValue(double v) {
  std::string s;
  appendValue(s, v);
  return s;
}

}  // namespace vux::prom
