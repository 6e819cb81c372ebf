// The account service's body: whatever it holds, a decoded table has only valid UTF-8
// names and accounts, and sanitising a body twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/decode.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = vux::decodeAccounts(in);
  if (!got.error.empty() && got.table) std::abort();
  if (got.table) {
    for (const auto& [vm, account] : *got.table) {
      if (!vux::text::validUtf8(vm) || !vux::text::validUtf8(account)) std::abort();
    }
  }
  std::string once = vux::sanitizeJsonStrings(in);
  if (vux::sanitizeJsonStrings(once) != once) std::abort();
  return 0;
}
