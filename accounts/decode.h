#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accounts/accounts.h"

namespace vux {

// The outcome of decoding an account service answer. `error` is empty on success; then
// `table` is the new table, or null for a body that is the literal null (an empty table).
struct DecodedAccounts {
  std::shared_ptr<AccountTable> table;
  std::string error;
};

// Decodes one JSON object of VM name to account name (string or null members). Any other
// member kind, any other top-level kind and any syntax fault fail the whole body; a
// syntax fault (a cut-off body included) is reported before a value of the wrong kind.
// Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD; the last of
// repeated names wins. One pass: beside the body, only the table and one name are held.
DecodedAccounts decodeAccounts(std::string_view body);

}  // namespace vux
