#include <fmt/format.h>

#include "counters/counters.h"
#include "counters/exhaustion.h"
#include "counters/transit_comment.h"
#include "exec/exec.h"
#include "json/json.h"
#include "log/log.h"
#include "text/text.h"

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

struct Counts {
  uint64_t bytes = 0;
  uint64_t packets = 0;
};

// Walks the listing in one pass, level by level, keeping only the state of the rule
// being read: the element's last "rule", the rule's comment and last "expr", the last
// decodable "counter" of that list. Each level's members follow the record or table
// rules (exact or case-folded names, the later member winning), and an item of an
// unexpected kind is skipped as a whole while the rest is read on.
class ListingReader : public json::Handler {
 public:
  std::vector<NftCounter> counters;
  std::optional<std::string> kindError;  // the first wrong kind at the top level

  void beginObject() override { begin(true); }
  void beginArray() override { begin(false); }
  void endObject() override { end(); }
  void endArray() override { end(); }
  void key(std::string_view name) override {
    switch (frames_.back()) {
      case Frame::kTop:
        next_ = fieldMatches(name, "nftables") ? Role::kNftables : Role::kIgnore;
        break;
      case Frame::kElement:
        next_ = name == "rule" ? Role::kRule : Role::kIgnore;
        break;
      case Frame::kRule:
        next_ = fieldMatches(name, "comment") ? Role::kComment
                : fieldMatches(name, "expr")  ? Role::kExpr
                                              : Role::kIgnore;
        break;
      case Frame::kItem:
        next_ = name == "counter" ? Role::kCounter : Role::kIgnore;
        break;
      case Frame::kCounter:
        next_ = fieldMatches(name, "bytes")     ? Role::kBytes
                : fieldMatches(name, "packets") ? Role::kPackets
                                                : Role::kIgnore;
        break;
      default:
        next_ = Role::kIgnore;
    }
  }
  void string(std::string_view value) override { scalar(json::Kind::kString, value); }
  void number(std::string_view text) override { scalar(json::Kind::kNumber, text); }
  void boolean(bool) override { scalar(json::Kind::kBoolean, {}); }
  void null() override { scalar(json::Kind::kNull, {}); }

 private:
  // What the value about to be read is to its container.
  enum class Role {
    kTop,
    kNftables,
    kElement,
    kRule,
    kComment,
    kExpr,
    kItem,
    kCounter,
    kBytes,
    kPackets,
    kIgnore
  };
  // What an open container is.
  enum class Frame { kTop, kList, kElement, kRule, kExprs, kItem, kCounter, kIgnore };

  Role current() const {
    if (frames_.empty()) return Role::kTop;
    switch (frames_.back()) {
      case Frame::kList:
        return Role::kElement;
      case Frame::kExprs:
        return Role::kItem;
      case Frame::kIgnore:
        return Role::kIgnore;
      default:
        return next_;  // a member of an object: as its name said
    }
  }

  void topKind(json::Kind k, const char* what) {
    if (!kindError) kindError = fmt::format("cannot decode {} into {}", json::kindName(k), what);
  }

  void begin(bool object) {
    const json::Kind k = object ? json::Kind::kObject : json::Kind::kArray;
    Frame f = Frame::kIgnore;
    switch (kindError ? Role::kIgnore : current()) {
      case Role::kTop:
        if (object) {
          f = Frame::kTop;
        } else {
          topKind(k, "the nft listing object");
        }
        break;
      case Role::kNftables:
        if (object) {
          topKind(k, "the \"nftables\" array");
        } else {
          counters.clear();  // a later "nftables" member replaces an earlier one
          f = Frame::kList;
        }
        break;
      case Role::kElement:
        if (object) {
          f = Frame::kElement;
          haveRule_ = false;
        }
        break;
      case Role::kRule:
        haveRule_ = true;
        ruleOk_ = object;
        comment_.clear();
        ruleCounts_ = {};
        if (object) f = Frame::kRule;
        break;
      case Role::kComment:
        ruleOk_ = false;
        break;
      case Role::kExpr:
        if (object) {
          ruleOk_ = false;
        } else {
          listCounts_ = {};
          f = Frame::kExprs;
        }
        break;
      case Role::kItem:
        if (object) {
          f = Frame::kItem;
          haveCounter_ = false;
        }
        break;
      case Role::kCounter:
        haveCounter_ = true;
        counterOk_ = object;
        counter_ = {};
        if (object) f = Frame::kCounter;
        break;
      case Role::kBytes:
      case Role::kPackets:
        counterOk_ = false;
        break;
      case Role::kIgnore:
        break;
    }
    frames_.push_back(f);
  }

  void end() {
    const Frame f = frames_.back();
    frames_.pop_back();
    switch (f) {
      case Frame::kElement:
        if (haveRule_ && ruleOk_) addRule();
        break;
      case Frame::kExprs:
        ruleCounts_ = listCounts_;
        break;
      case Frame::kItem:
        if (haveCounter_ && counterOk_) listCounts_ = counter_;  // the last decodable wins
        break;
      default:
        break;
    }
  }

  void scalar(json::Kind k, std::string_view text) {
    const bool null = k == json::Kind::kNull;
    switch (kindError ? Role::kIgnore : current()) {
      case Role::kTop:
        if (!null) topKind(k, "the nft listing object");
        break;
      case Role::kNftables:
        if (null) {
          counters.clear();
        } else {
          topKind(k, "the \"nftables\" array");
        }
        break;
      case Role::kRule:
        // A null rule is an empty one, which its empty comment then skips.
        haveRule_ = true;
        ruleOk_ = null;
        comment_.clear();
        ruleCounts_ = {};
        break;
      case Role::kComment:
        if (k == json::Kind::kString) {
          comment_.assign(text);
        } else if (!null) {
          ruleOk_ = false;
        }
        break;
      case Role::kExpr:
        if (null) {
          ruleCounts_ = {};  // no expressions: no counter
        } else {
          ruleOk_ = false;
        }
        break;
      case Role::kCounter:
        haveCounter_ = true;
        counterOk_ = null;
        counter_ = {};
        break;
      case Role::kBytes:
      case Role::kPackets:
        if (null) break;  // null leaves the field as it is
        // A non-negative integer without fraction or exponent that fits in 64 bits; JSON's
        // grammar already rules out leading zeros and a leading "+".
        if (auto n = k == json::Kind::kNumber ? text::parseDecimal<uint64_t>(text) : std::nullopt) {
          (current() == Role::kBytes ? counter_.bytes : counter_.packets) = *n;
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
    counters.push_back(NftCounter{
        .tap = std::move(comment->tap),
        .direction = comment->in ? "rx" : "tx",
        .protocol = comment->v6 ? "v6" : "v4",
        .bytes = ruleCounts_.bytes,
        .packets = ruleCounts_.packets,
    });
  }

  std::vector<Frame> frames_;
  Role next_ = Role::kIgnore;
  // The element being read: its last "rule" member, if any, and whether it decoded.
  bool haveRule_ = false, ruleOk_ = false;
  std::string comment_;
  Counts ruleCounts_;  // from the rule's last "expr" member
  Counts listCounts_;  // from the "expr" list being read
  // The expression being read: its last "counter" member, if any, and whether it decoded.
  bool haveCounter_ = false, counterOk_ = false;
  Counts counter_;
};

}  // namespace

Result<std::vector<NftCounter>> decodeNftListing(std::string_view text) {
  ListingReader reader;
  // The whole text is judged as JSON first: a syntax fault anywhere wins.
  if (auto done = json::read(text, reader); !done) return fail(done.error());
  if (reader.kindError) return fail(std::move(*reader.kindError));
  return std::move(reader.counters);
}

std::vector<NftCounter> readNftCounters(std::string_view program,
                                        std::chrono::milliseconds timeout) {
  auto run = exec::run(program, {"-j", "list", "chain", "bridge", "vux_accounting", "forward"},
                       timeout, kNftMaxOutput);
  if (run.error) {
    static OncePer gate(std::chrono::minutes(1));
    noteExhaustion(gate, fmt::format("a pipe for {}", program), run.startErrno);
    return {};
  }
  auto listing = decodeNftListing(run.out);
  if (!listing) {
    log::printf("failed to parse nft JSON: {}", listing.error());
    return {};
  }
  return std::move(listing).value();
}

}  // namespace vux
