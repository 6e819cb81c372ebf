#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accounts/accounts.h"

namespace vux {

// The outcome of decoding an account service answer. `error` is empty on success; then
// `table` is the new table, or null for a body that is the literal null (an empty table).
struct decodedAccounts {
  std::shared_ptr<accountTable> table;
  std::string error;
};

// Decodes one JSON object of VM name to account name (string or null members). Any other
// member kind, any other top-level kind and any syntax fault fail the whole body. Invalid
// UTF-8 and unpaired surrogate escapes in strings become U+FFFD; the last of repeated
// names wins.
decodedAccounts decodeAccounts(std::string_view body);

// Replaces, inside JSON string literals only, every byte that does not start a valid UTF-8
// sequence with U+FFFD and every unpaired surrogate escape with "\ufffd"; all else is kept.
std::string sanitizeJsonStrings(std::string_view body);

}  // namespace vux
