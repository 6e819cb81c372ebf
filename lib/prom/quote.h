#pragma once

#include <string>
#include <string_view>
#include <vector>

// Go-compatible renderings used in the registry's messages, so that they read the same
// as those of other Prometheus clients.
namespace vux::prom {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool validUtf8(std::string_view s);

// `s` in double quotes with Go's escapes (strconv.Quote): \a \b \f \n \r \t \v \\ \",
// \xNN for bytes that are not UTF-8, \uNNNN / \UNNNNNNNN for unprintable characters.
std::string goQuote(std::string_view s);

// A list of texts as Go's %#v prints a []string: []string{"a", "b"}.
std::string goStringSlice(const std::vector<std::string>& values);

}  // namespace vux::prom
