#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accounts/accounts.h"
#include "text/result.h"

namespace vux {

// Decodes one JSON object of VM name to account name into the new table, null for a body
// that is the literal null (an empty table) (string or null members). Any other
// member kind, any other top-level kind and any syntax fault fail the whole body; a
// syntax fault (a cut-off body included) is reported before a value of the wrong kind.
// Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD; the last of
// repeated names wins. One pass: beside the body, only the table and one name are held.
Result<std::shared_ptr<AccountTable>> decodeAccounts(std::string_view body);

}  // namespace vux
