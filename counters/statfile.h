#pragma once

#include <string>
#include <string_view>

#include "counters/counters.h"

// Pure helpers behind readTapCounter, exposed for tests.
namespace vux::statfile {

// Strict unsigned decimal: digits only, leading zeros allowed. Empty or a stray character
// gives 0 and a syntax error; a number beyond 64 bits gives 2^64-1 and a range error. The
// first problem met from the left decides.
CounterRead parseCounter(std::string_view text);

}  // namespace vux::statfile
