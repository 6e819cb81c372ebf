#include "counters/transit_comment.h"

#include <re2/re2.h>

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

// Compiled once at process initialisation; read-only after.
const re2::RE2 commentPattern(R"(^(tap[^-]+-\d+)-transit-(out|in)(-v6)?$)", latin1());
const re2::RE2 tapPattern(R"(^tap[^-]+-\d+$)", latin1());

}  // namespace

std::optional<TransitComment> parseTransitComment(std::string_view comment) {
  std::string tap, dir, v6;
  if (!re2::RE2::FullMatch(comment, commentPattern, &tap, &dir, &v6)) return std::nullopt;
  return TransitComment{.tap = std::move(tap), .in = dir == "in", .v6 = v6 == "-v6"};
}

std::string formatTransitComment(const TransitComment& c) {
  std::string out = c.tap;
  out += c.in ? "-transit-in" : "-transit-out";
  if (c.v6) out += "-v6";
  return out;
}

bool transitTapName(std::string_view tap) { return re2::RE2::FullMatch(tap, tapPattern); }

}  // namespace vux
