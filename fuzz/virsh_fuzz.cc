// The two virsh outputs discovery reads: the domain listing and an interface table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inventory/discovery.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& name : vux::parseDomainList(in)) {
    // A name is one trimmed, non-empty line.
    if (name.empty() || name.find('\n') != std::string::npos ||
        vux::text::trimSpace(name).size() != name.size() || name.size() > vux::text::kMaxLine) {
      std::abort();
    }
  }
  for (const auto& tap : vux::parseInterfaceTable(in)) {
    // A tap is one field beginning with "tap".
    if (tap.rfind("tap", 0) != 0 || vux::text::fields(tap).size() != 1) std::abort();
  }
  return 0;
}
