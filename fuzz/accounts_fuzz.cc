// The account service's body: whatever it holds, a decoded table has only valid UTF-8
// names and accounts; text the JSON reader refuses never yields a table, and its error
// is the reader's; a decoded table written back as JSON decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/decode.h"
#include "json/json.h"
#include "json/tree.h"
#include "json_ignore.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = vux::decodeAccounts(in);
  vux::fuzz::IgnoreJson h;
  const auto syntax = vux::json::read(in, h);
  if (!syntax && got.error() != syntax.error()) std::abort();
  if (!got || !*got) return 0;

  std::string again = "{";
  for (const auto& [vm, account] : **got) {
    if (!vux::text::validUtf8(vm) || !vux::text::validUtf8(account)) std::abort();
    if (again.size() > 1) again += ',';
    again += vux::json::quote(vm) + ':' + vux::json::quote(account);
  }
  again += '}';
  auto back = vux::decodeAccounts(again);
  if (!back || !*back || **back != **got) std::abort();
  return 0;
}
