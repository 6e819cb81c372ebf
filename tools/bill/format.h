#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ledger.h"

// The bill as text for people, CSV and JSON for programs.
namespace vux::bill {

enum class Format { kText, kCSV, kJSON };

struct Bill {
  int64_t from = 0, to = 0;  // the period, milliseconds
  bool byVM = false;
  std::vector<Row> rows;
};

// The whole bill in `format`, ending in a line feed.
std::string render(const Bill& bill, Format format);

}  // namespace vux::bill
