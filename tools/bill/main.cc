// vux-bill: each account's bill for a period, from the counters in a Prometheus-compatible
// store.
//   vux-bill -url URL -from TIME -to TIME [-by account|vm] [-format text|csv|json]
// Exit statuses: 0 the bill was printed; 1 the store failed or answered something that
// is not a whole answer; 2 a bad command line or period; 3 no data in the period.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bill.h"
#include "flags/flags.h"
#include "format.h"
#include "text/file.h"
#include "text/text.h"
#include "text/utf8.h"
#include "timeparse.h"

namespace {

namespace vb = vux::bill;

constexpr int kStoreFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoData = 3;

// Works in stages: parse the options, check their values, ask for the bill, print it. The checks
// come before the store is set up, so a bad command line ends without a query.
int run(int argc, char** argv) {
  // One list serves both the parser and the usage text. An option with an empty default here is a
  // required one, refused below when still empty.
  const std::vector<vux::flags::Option> options = {
      {"url", "", "Root of the store's query API (http://victoria:8428, http://prometheus:9090)"},
      {"from", "", "Start of the period, included: RFC 3339 or Unix seconds"},
      {"to", "", "End of the period, excluded: RFC 3339 or Unix seconds"},
      {"by", "account", "Rows per account, or per account and VM: account | vm"},
      {"format", "text", "Output: text | csv | json"},
      {"timeout", "120", "Seconds each query may take"},
      {"max-samples", "10000000",
       "Samples one query may read; lower it for a store with a lower limit"},
      {"stats", "false", "Print what the bill took (queries, bytes read) on standard error", true},
  };
  auto parsed = vux::flags::parse(options, std::vector<std::string>(argv, argv + argc));
  if (parsed.exitStatus) {
    // The parser may end the run itself; its message and exit status pass through as they are.
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitStatus;
  }
  // Prints the complaint with the usage text and hands back the status, so that a check can report
  // and leave in one return.
  auto usageError = [&](const std::string& line) {
    std::fputs(("vux-bill: " + line + "\n" + vux::flags::usage(argv[0], options)).c_str(), stderr);
    return kUsage;
  };
  if (!parsed.rest.empty()) {
    return usageError("unexpected argument " + vux::text::goQuote(parsed.rest[0]));
  }
  const std::string url = parsed.values["url"];
  if (url.empty()) return usageError("-url is required");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return usageError("-url must begin with http:// or https://");
  }
  if (parsed.values["from"].empty() || parsed.values["to"].empty()) {
    return usageError("-from and -to are required");
  }
  auto from = vb::parseTime(parsed.values["from"]);
  if (!from) return usageError("-from: " + from.error());
  auto to = vb::parseTime(parsed.values["to"]);
  if (!to) return usageError("-to: " + to.error());
  // Equal times are refused too, since the end is excluded. A Ledger counts its intervals from to
  // - from and needs that to be positive.
  if (*from >= *to) return usageError("the period is empty: -from must be before -to");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Judged by this machine's clock; a period that ends at this very moment passes.
  if (*to > now) {
    return usageError("the period ends in the future (" + vb::formatTime(*to) +
                      "): its bill is not complete yet");
  }
  const std::string by = parsed.values["by"];
  if (by != "account" && by != "vm") return usageError("-by must be account or vm");
  const std::string format = parsed.values["format"];
  // Text is the preset, so the chain below only has to refuse a word that is none of the three.
  vb::Format fmt = vb::Format::kText;
  if (format == "csv") {
    fmt = vb::Format::kCSV;
  } else if (format == "json") {
    fmt = vb::Format::kJSON;
  } else if (format != "text") {
    return usageError("-format must be text, csv or json");
  }
  auto timeout = vux::text::parseDecimal<int>(parsed.values["timeout"]);
  if (!timeout || *timeout < 1 || *timeout > 86400) {
    return usageError("-timeout must be a whole number of seconds from 1 to 86400");
  }

  auto maxSamples = vux::text::parseDecimal<size_t>(parsed.values["max-samples"]);
  if (!maxSamples || *maxSamples < 1000) {
    return usageError("-max-samples must be a whole number of at least 1000");
  }

  vb::Store store(url, std::chrono::seconds(*timeout));
  vb::Request req{*from, *to, by == "vm", *maxSamples};
  // A progress line only for someone watching; scripts get stderr quiet.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  vb::Progress progress;
  if (terminal) {
    progress = [](double done, size_t queries) {
      // The carriage return goes back to the start of the line, so each report overwrites the
      // last; done is a fraction, and 0.42 prints as 42%.
      std::fprintf(stderr, "\rvux-bill: %3.0f%% of the period, %zu queries", done * 100, queries);
    };
  }
  vb::Outcome out = vb::makeBill(store, req, progress);
  // Wipes the progress line, which has no line feed of its own, before anything else is printed
  // there.
  if (terminal) std::fputs("\r\033[K", stderr);
  // Comes before the check for failure, so the figures also show what a failed bill took.
  if (parsed.values["stats"] == "true") {
    std::fprintf(stderr,
                 "vux-bill: %zu queries, %zu bytes of answers, %zu counters, %zu chunks of raw "
                 "samples\n",
                 out.stats.queries, out.stats.bytesRead, out.stats.counters, out.stats.rawReads);
  }
  if (!out.bill) {
    std::fputs(("vux-bill: " + out.bill.error() + "\n").c_str(), stderr);
    // Only a period without data gets its own status; any other trouble counts as a failure of the
    // store.
    return out.trouble == vb::Trouble::kNoData ? kNoData : kStoreFailed;
  }
  // A failed write, say on a full disk, gives status 1 too, so a script can't take a cut-off bill
  // for a whole one.
  if (!vux::text::writeAll(STDOUT_FILENO, vb::render(*out.bill, fmt))) {
    std::perror("vux-bill: writing the bill");
    return kStoreFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
