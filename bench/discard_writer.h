#pragma once

#include <cstddef>
#include <string_view>

#include "httpd/httpd.h"
#include "prom/expose.h"

namespace vux::bench {

// A reply that goes nowhere: it only counts its bytes, so a benchmark times the encoding
// and not a socket.
class DiscardWriter : public httpd::ResponseWriter, public prom::Output {
 public:
  void setStatus(int /*status*/) override {}
  void setHeader(std::string_view /*name*/, std::string_view /*value*/) override {}
  bool write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  size_t bytes = 0;
};

}  // namespace vux::bench
