#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "counters/counters.h"

// Pure helpers behind readTapCounter, exposed for tests.
namespace vux::statfile {

// Joins the non-empty pieces with "/" and cleans the result lexically.
std::string joinPath(std::initializer_list<std::string_view> pieces);

// Lexical clean: one "/" per run, "." dropped, ".." removes the element before it (at the
// root it is dropped), no trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

// Strict unsigned decimal: digits only, leading zeros allowed. Empty or a stray character
// gives 0 and a syntax error; a number beyond 64 bits gives 2^64-1 and a range error. The
// first problem met from the left decides.
CounterRead parseCounter(std::string_view text);

// What the kernel accepts as an interface name: 1 to 15 bytes, not "." or "..", no "/",
// ":", NUL or white space.
bool validInterfaceName(std::string_view name);

}  // namespace vux::statfile
