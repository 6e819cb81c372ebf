#pragma once

#include <string>
#include <string_view>

// The account service URL's shape, in one place: start-up builds it from the base URL and
// the token, and the client takes the secrets back out of it for masking.
namespace vux {

// The account service's URL for the VM-to-account table. The base URL goes in as given
// (a trailing slash stays, giving "//api"); the token is escaped as one path segment so
// that no character of it can point the request elsewhere.
std::string accountsURL(std::string_view baseURL, std::string_view token);

// The token of an account service URL, as it stands there (escaped): what stands between
// the first "/api/v1/internal/" and a final "/bandwidth/vm_accounts"; empty when the URL
// lacks them.
std::string tokenOf(std::string_view url);

// The password of the URL's user-info part, if any. A proxy setting may leave out the
// scheme ("user:pass@host:3128").
std::string passwordOf(std::string_view url);

// The byte that a "%XX" escape at `text[i]` stands for (hex in either case), or -1.
int percentByte(std::string_view text, size_t i);

// `text` with each "%XX" escape replaced by the byte it stands for.
std::string percentDecode(std::string_view text);

}  // namespace vux
