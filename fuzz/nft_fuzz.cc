// The nft listing: every decoded transit counter must come from a rule whose comment
// follows the grammar and appears in the listing as a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "counters/counters.h"
#include "counters/transit_comment.h"
#include "json/tree.h"

namespace {

// Every string value in the tree, walked with a work list (the tree may be deep).
std::set<std::string> stringsOf(const vux::json::Node& root) {
  std::set<std::string> out;
  std::vector<const vux::json::Node*> todo = {&root};
  while (!todo.empty()) {
    const auto* n = todo.back();
    todo.pop_back();
    if (n->k == vux::json::Kind::kString) out.insert(n->text);
    for (const auto& item : n->items) todo.push_back(&item);
    for (const auto& [name, value] : n->members) todo.push_back(&value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto listing = vux::decodeNftListing(in);
  if (!listing || listing->empty()) return 0;
  auto tree = vux::json::parseTree(in);
  if (!tree) std::abort();  // decoded counters from text that is not JSON
  const auto strings = stringsOf(*tree);
  for (const auto& c : *listing) {
    if ((c.direction != "rx" && c.direction != "tx") ||
        (c.protocol != "v4" && c.protocol != "v6")) {
      std::abort();
    }
    const vux::TransitComment parts{
        .tap = c.tap, .in = c.direction == "rx", .v6 = c.protocol == "v6"};
    std::string comment = vux::formatTransitComment(parts);
    if (vux::parseTransitComment(comment) != parts) std::abort();
    if (!strings.count(comment)) std::abort();
  }
  return 0;
}
