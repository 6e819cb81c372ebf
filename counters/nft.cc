#include <fmt/format.h>

#include "counters/counters.h"
#include "counters/exhaustion.h"
#include "counters/rawjson.h"
#include "exec/exec.h"
#include "log/log.h"

namespace vux {

namespace {

const re2::RE2::Options& latin1() {
  // Byte-wise matching: "[^-]" then takes any byte but "-", as the grammar wants for
  // non-ASCII names, valid UTF-8 or not.
  static const re2::RE2::Options opts = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  return opts;
}

const re2::RE2 compiledCommentPattern(R"(^(tap[^-]+-\d+)-transit-(out|in)(-v6)?$)", latin1());

using rawjson::kind;
using rawjson::node;

// Folds a member name for the case-insensitive match of record fields. Besides ASCII,
// the only characters whose simple case fold meets the (lower-case ASCII) field names
// are KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s); anything else non-ASCII can
// never match, so it folds to a byte no field name holds.
std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 's';
      i += 2;
    } else {
      out += '\x80';
      ++i;
    }
  }
  return out;
}

bool fieldMatches(const std::string& member, std::string_view field) {
  return member == field || foldName(member) == field;
}

// The value of the last member named exactly `name`, if any.
const node* exactMember(const node& object, std::string_view name) {
  const node* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) found = &value;
  }
  return found;
}

// A JSON number that is a non-negative integer without fraction or exponent and fits in
// 64 bits. JSON's grammar already rules out leading zeros and a leading "+".
std::optional<uint64_t> counterValue(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct counts {
  uint64_t bytes = 0;
  uint64_t packets = 0;
};

// Level 5: the value of a "counter" member. Nothing when it is of another kind or a field
// breaks the rules; a null counter is a counter of 0 and 0.
std::optional<counts> decodeCounter(const node& v) {
  counts c;
  if (v.k == kind::null) return c;
  if (v.k != kind::object) return std::nullopt;
  for (const auto& [key, value] : v.members) {
    uint64_t* field = fieldMatches(key, "bytes")     ? &c.bytes
                      : fieldMatches(key, "packets") ? &c.packets
                                                     : nullptr;
    if (field == nullptr || value.k == kind::null) continue;  // null leaves the field as is
    if (value.k != kind::number) return std::nullopt;
    auto n = counterValue(value.text);
    if (!n) return std::nullopt;
    *field = *n;
  }
  return c;
}

// Levels 2 to 5 for one element of "nftables": the rule's comment and counter values, or
// nothing when the element is not a readable rule.
struct ruleView {
  std::string comment;
  counts values;
};
std::optional<ruleView> decodeElement(const node& element) {
  if (element.k != kind::object) return std::nullopt;
  const node* rule = exactMember(element, "rule");
  if (rule == nullptr) return std::nullopt;
  if (rule->k == kind::null) return ruleView{};
  if (rule->k != kind::object) return std::nullopt;

  ruleView out;
  const node* expr = nullptr;
  for (const auto& [key, value] : rule->members) {
    if (fieldMatches(key, "comment")) {
      if (value.k == kind::string) {
        out.comment = value.text;
      } else if (value.k != kind::null) {
        return std::nullopt;
      }
    } else if (fieldMatches(key, "expr")) {
      if (value.k == kind::array) {
        expr = &value;
      } else if (value.k == kind::null) {
        expr = nullptr;
      } else {
        return std::nullopt;
      }
    }
  }
  if (expr == nullptr) return out;
  for (const node& e : expr->items) {
    if (e.k != kind::object) continue;
    const node* counter = exactMember(e, "counter");
    if (counter == nullptr) continue;
    if (auto c = decodeCounter(*counter)) out.values = *c;  // the last decodable one wins
  }
  return out;
}

}  // namespace

const re2::RE2& commentPattern = compiledCommentPattern;

nftListing decodeNftListing(std::string_view text) {
  auto parsed = rawjson::parse(text);
  if (!parsed.value) return {{}, std::move(parsed.error)};
  const node& top = *parsed.value;
  if (top.k == kind::null) return {};
  if (top.k != kind::object) {
    return {{},
            fmt::format("cannot decode {} into the nft listing object", rawjson::kindName(top.k))};
  }
  const node* list = nullptr;
  for (const auto& [key, value] : top.members) {
    if (!fieldMatches(key, "nftables")) continue;
    if (value.k == kind::array) {
      list = &value;
    } else if (value.k == kind::null) {
      list = nullptr;
    } else {
      return {
          {},
          fmt::format("cannot decode {} into the \"nftables\" array", rawjson::kindName(value.k))};
    }
  }
  nftListing out;
  if (list == nullptr) return out;
  for (const node& element : list->items) {
    auto rule = decodeElement(element);
    if (!rule || rule->comment.empty()) continue;
    std::string tap, dir, v6;
    if (!re2::RE2::FullMatch(rule->comment, commentPattern, &tap, &dir, &v6)) continue;
    out.counters.push_back(nftCounter{
        .Tap = std::move(tap),
        .Direction = dir == "in" ? "rx" : "tx",
        .Protocol = v6 == "-v6" ? "v6" : "v4",
        .Bytes = rule->values.bytes,
        .Packets = rule->values.packets,
    });
  }
  return out;
}

std::vector<nftCounter> readNftCounters(std::string_view program,
                                        std::chrono::milliseconds timeout) {
  auto run =
      exec::run(program, {"-j", "list", "chain", "bridge", "vux_accounting", "forward"}, timeout);
  if (run.error) {
    static oncePer gate(std::chrono::minutes(1));
    noteExhaustion(gate, fmt::format("a pipe for {}", program), run.startErrno);
    return {};
  }
  auto listing = decodeNftListing(run.out);
  if (listing.error) {
    log::printf("failed to parse nft JSON: {}", *listing.error);
    return {};
  }
  return std::move(listing.counters);
}

}  // namespace vux
