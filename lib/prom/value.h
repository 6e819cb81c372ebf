#pragma once

#include <string>

namespace vux::prom {

// A sample value as the text exposition format writes it: 0, 1 and -1 bare; NaN, +Inf and
// -Inf; otherwise the shortest digits that read back as the same double, in exponent form
// (at least two exponent digits) when the decimal exponent is below -4 or 6 and above.
std::string formatValue(double v);

// Appends formatValue(v) to `out` without a temporary.
void appendValue(std::string& out, double v);

}  // namespace vux::prom
