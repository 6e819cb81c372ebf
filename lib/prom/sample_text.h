#pragma once

#include <string>

#include "prom/prom.h"

namespace vux::prom {

// A sample's labels and value on one line, as the registry's messages show it:
// label:{name:"code" value:"200"} counter:{value:1}
std::string sampleText(const Metric& m);

// A summary sample's figures; a sample without them reads as zero.
const Summary& summaryOf(const Metric& m);

// The exposition's word for a type: counter, gauge, summary.
const char* typeWord(MetricType t);

}  // namespace vux::prom
