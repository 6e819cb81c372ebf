#pragma once

#include <string>
#include <string_view>

#include "prom/expose.h"

// Content negotiation of the metrics endpoint, as pure functions of the request headers.
namespace vux::promhttp {

struct FormatChoice {
  prom::Format format = prom::Format::kText;
  std::string contentType;  // the format's media type plus "; escaping=..."
};

// The exposition format for an Accept header (empty: no header). OpenMetrics is never
// chosen; anything unrecognised falls back to the text format.
FormatChoice chooseFormat(std::string_view accept);

enum class Coding { kIdentity, kGzip };

// The content coding for an Accept-Encoding header (empty: no header).
Coding chooseCoding(std::string_view acceptEncoding);

}  // namespace vux::promhttp
