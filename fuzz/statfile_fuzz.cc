// The statistics files: the counter text, the interface name check that guards the path,
// and the lexical path clean that builds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counters/statfile.h"
#include "text/path.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto read = vux::statfile::parseCounter(in);
  if (!read.error) {
    // Accepted text is digits only, and prints back as the same number without zeros.
    if (in.empty() || in.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
    std::string_view digits = in.substr(std::min(in.find_first_not_of('0'), in.size()));
    if (digits.empty()) digits = "0";
    if (std::to_string(read.value) != digits) std::abort();
  } else if (read.value != 0 && read.value != UINT64_MAX) {
    std::abort();
  }

  // A name that passes can be neither a path step nor reach outside its folder.
  if (vux::text::validInterfaceName(in)) {
    std::string joined = vux::text::joinPath({"/sys/class/net", in, "statistics", "rx_bytes"});
    if (joined != "/sys/class/net/" + std::string(in) + "/statistics/rx_bytes") std::abort();
  }

  // Cleaning twice changes nothing.
  std::string once = vux::text::cleanPath(in);
  if (vux::text::cleanPath(once) != once) std::abort();
  return 0;
}
