// Accept and Accept-Encoding: the input up to the first NUL is the Accept header, the rest
// the Accept-Encoding header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "promhttp/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view accept = in.substr(0, cut);
  std::string_view encoding = cut == std::string_view::npos ? in : in.substr(cut + 1);

  auto choice = vux::promhttp::chooseFormat(accept);
  // Always a media type with an escaping parameter, never OpenMetrics.
  if (choice.contentType.find("; escaping=") == std::string::npos ||
      choice.contentType.find("openmetrics") != std::string::npos) {
    std::abort();
  }
  auto coding = vux::promhttp::chooseCoding(encoding);
  if (coding != vux::promhttp::Coding::kIdentity && coding != vux::promhttp::Coding::kGzip) {
    std::abort();
  }
  return 0;
}
