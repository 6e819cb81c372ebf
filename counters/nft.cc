#include <fmt/format.h>

#include "counters/counters.h"
#include "counters/exhaustion.h"
#include "counters/transit_comment.h"
#include "exec/exec.h"
#include "json/json.h"
#include "log/log.h"

namespace vux {

namespace {

// Whether a member name matches a record field: exactly or, failing that, under simple
// case folding. Besides ASCII, the only characters whose simple case fold meets the
// (lower-case ASCII) field names are KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s);
// anything else non-ASCII can never match.
bool fieldMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  size_t j = 0;
  for (size_t i = 0; i < member.size(); ++j) {
    const auto c = static_cast<unsigned char>(member[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      ++i;
    } else if (member.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      folded = 'k';
      i += 3;
    } else if (member.substr(i, 2) == "\xC5\xBF") {  // U+017F
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (j >= field.size() || field[j] != folded) return false;
  }
  return j == field.size();
}

// A JSON number that is a non-negative integer without fraction or exponent and fits in
// 64 bits. JSON's grammar already rules out leading zeros and a leading "+".
std::optional<uint64_t> counterValue(std::string_view raw) {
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

// Walks the listing in one pass, level by level, keeping only the state of the rule
// being read: the element's last "rule", the rule's comment and last "expr", the last
// decodable "counter" of that list. Each level's members follow the record or table
// rules (exact or case-folded names, the later member winning), and an item of an
// unexpected kind is skipped as a whole while the rest is read on.
class listingReader : public json::handler {
 public:
  std::vector<nftCounter> counters;
  std::optional<std::string> kindError;  // the first wrong kind at the top level

  void beginObject() override { begin(true); }
  void beginArray() override { begin(false); }
  void endObject() override { end(); }
  void endArray() override { end(); }
  void key(std::string_view name) override {
    switch (frames_.back()) {
      case frame::top:
        next_ = fieldMatches(name, "nftables") ? role::nftables : role::ignore;
        break;
      case frame::element:
        next_ = name == "rule" ? role::rule : role::ignore;
        break;
      case frame::rule:
        next_ = fieldMatches(name, "comment") ? role::comment
                : fieldMatches(name, "expr")  ? role::expr
                                              : role::ignore;
        break;
      case frame::item:
        next_ = name == "counter" ? role::counter : role::ignore;
        break;
      case frame::counter:
        next_ = fieldMatches(name, "bytes")     ? role::bytes
                : fieldMatches(name, "packets") ? role::packets
                                                : role::ignore;
        break;
      default:
        next_ = role::ignore;
    }
  }
  void string(std::string_view value) override { scalar(json::kind::string, value); }
  void number(std::string_view text) override { scalar(json::kind::number, text); }
  void boolean(bool) override { scalar(json::kind::boolean, {}); }
  void null() override { scalar(json::kind::null, {}); }

 private:
  // What the value about to be read is to its container.
  enum class role {
    top,
    nftables,
    element,
    rule,
    comment,
    expr,
    item,
    counter,
    bytes,
    packets,
    ignore
  };
  // What an open container is.
  enum class frame { top, list, element, rule, exprs, item, counter, ignore };

  role current() const {
    if (frames_.empty()) return role::top;
    switch (frames_.back()) {
      case frame::list:
        return role::element;
      case frame::exprs:
        return role::item;
      case frame::ignore:
        return role::ignore;
      default:
        return next_;  // a member of an object: as its name said
    }
  }

  void topKind(json::kind k, const char* what) {
    if (!kindError) kindError = fmt::format("cannot decode {} into {}", json::kindName(k), what);
  }

  void begin(bool object) {
    const json::kind k = object ? json::kind::object : json::kind::array;
    frame f = frame::ignore;
    switch (kindError ? role::ignore : current()) {
      case role::top:
        if (object) {
          f = frame::top;
        } else {
          topKind(k, "the nft listing object");
        }
        break;
      case role::nftables:
        if (object) {
          topKind(k, "the \"nftables\" array");
        } else {
          counters.clear();  // a later "nftables" member replaces an earlier one
          f = frame::list;
        }
        break;
      case role::element:
        if (object) {
          f = frame::element;
          haveRule_ = false;
        }
        break;
      case role::rule:
        haveRule_ = true;
        ruleOk_ = object;
        comment_.clear();
        ruleCounts_ = {};
        if (object) f = frame::rule;
        break;
      case role::comment:
        ruleOk_ = false;
        break;
      case role::expr:
        if (object) {
          ruleOk_ = false;
        } else {
          listCounts_ = {};
          f = frame::exprs;
        }
        break;
      case role::item:
        if (object) {
          f = frame::item;
          haveCounter_ = false;
        }
        break;
      case role::counter:
        haveCounter_ = true;
        counterOk_ = object;
        counter_ = {};
        if (object) f = frame::counter;
        break;
      case role::bytes:
      case role::packets:
        counterOk_ = false;
        break;
      case role::ignore:
        break;
    }
    frames_.push_back(f);
  }

  void end() {
    const frame f = frames_.back();
    frames_.pop_back();
    switch (f) {
      case frame::element:
        if (haveRule_ && ruleOk_) addRule();
        break;
      case frame::exprs:
        ruleCounts_ = listCounts_;
        break;
      case frame::item:
        if (haveCounter_ && counterOk_) listCounts_ = counter_;  // the last decodable wins
        break;
      default:
        break;
    }
  }

  void scalar(json::kind k, std::string_view text) {
    const bool null = k == json::kind::null;
    switch (kindError ? role::ignore : current()) {
      case role::top:
        if (!null) topKind(k, "the nft listing object");
        break;
      case role::nftables:
        if (null) {
          counters.clear();
        } else {
          topKind(k, "the \"nftables\" array");
        }
        break;
      case role::rule:
        // A null rule is an empty one, which its empty comment then skips.
        haveRule_ = true;
        ruleOk_ = null;
        comment_.clear();
        ruleCounts_ = {};
        break;
      case role::comment:
        if (k == json::kind::string) {
          comment_.assign(text);
        } else if (!null) {
          ruleOk_ = false;
        }
        break;
      case role::expr:
        if (null) {
          ruleCounts_ = {};  // no expressions: no counter
        } else {
          ruleOk_ = false;
        }
        break;
      case role::counter:
        haveCounter_ = true;
        counterOk_ = null;
        counter_ = {};
        break;
      case role::bytes:
      case role::packets:
        if (null) break;  // null leaves the field as it is
        if (auto n = k == json::kind::number ? counterValue(text) : std::nullopt) {
          (current() == role::bytes ? counter_.bytes : counter_.packets) = *n;
        } else {
          counterOk_ = false;
        }
        break;
      default:
        break;
    }
  }

  void addRule() {
    if (comment_.empty()) return;
    auto comment = parseTransitComment(comment_);
    if (!comment) return;
    counters.push_back(nftCounter{
        .Tap = std::move(comment->tap),
        .Direction = comment->in ? "rx" : "tx",
        .Protocol = comment->v6 ? "v6" : "v4",
        .Bytes = ruleCounts_.bytes,
        .Packets = ruleCounts_.packets,
    });
  }

  std::vector<frame> frames_;
  role next_ = role::ignore;
  // The element being read: its last "rule" member, if any, and whether it decoded.
  bool haveRule_ = false, ruleOk_ = false;
  std::string comment_;
  counts ruleCounts_;  // from the rule's last "expr" member
  counts listCounts_;  // from the "expr" list being read
  // The expression being read: its last "counter" member, if any, and whether it decoded.
  bool haveCounter_ = false, counterOk_ = false;
  counts counter_;
};

}  // namespace

nftListing decodeNftListing(std::string_view text) {
  listingReader reader;
  // The whole text is judged as JSON first: a syntax fault anywhere wins.
  if (std::string error = json::read(text, reader); !error.empty()) {
    return {{}, std::move(error)};
  }
  if (reader.kindError) return {{}, std::move(reader.kindError)};
  return {std::move(reader.counters), std::nullopt};
}

std::vector<nftCounter> readNftCounters(std::string_view program,
                                        std::chrono::milliseconds timeout) {
  auto run = exec::run(program, {"-j", "list", "chain", "bridge", "vux_accounting", "forward"},
                       timeout, kNftMaxOutput);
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
