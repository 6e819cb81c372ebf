/*
 * Picks the reply's format from Accept and its content coding from Accept-Encoding. Accept is
 * split into clauses sorted by preference, and the first one that names a format known here wins;
 * if none does, the reply is text 0.0.4. Accept-Encoding has its own parser and is weighed between
 * identity and gzip only. Malformed parts are dropped or given weight 0 rather than reported.
 * Clauses and entries are views into the header text, so they must not outlive it.
 */
#include "promhttp/negotiate.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "text/text.h"

namespace vux::promhttp {
namespace {

// Accept headers are cut at their separators and trimmed of spaces only, as Go's
// content negotiation does.
std::string_view trim(std::string_view s) { return text::trimBytes(s, " "); }

struct Clause {
  std::string_view type, subtype;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  double weight = 1;

  std::optional<std::string_view> param(std::string_view key) const {
    // A repeated parameter: the last one counts.
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return std::nullopt;
  }
};

double readWeight(std::string_view s) {
  double w = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), w);
  // The whole text has to be a number: "0.7" gives 0.7, but "0.7x" and an empty text give 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return w;
}

std::vector<Clause> parseAccept(std::string_view header) {
  std::vector<Clause> clauses;
  for (std::string_view raw : text::splitOn(header, ',')) {
    auto parts = text::splitOn(trim(raw), ';');
    std::string_view range = trim(parts[0]);
    if (range == "*") range = "*/*";
    size_t slash = range.find('/');
    // A range needs exactly one slash, so "text" and "a/b/c" are dropped with all their
    // parameters.
    if (slash == std::string_view::npos || range.find('/', slash + 1) != std::string_view::npos) {
      continue;
    }
    Clause c{range.substr(0, slash), range.substr(slash + 1), {}, 1};
    for (size_t i = 1; i < parts.size(); ++i) {
      auto kv = text::splitOn(parts[i], '=');
      // Drops just this parameter; the clause itself stays.
      if (kv.size() != 2) continue;
      std::string_view key = trim(kv[0]), value = trim(kv[1]);
      if (key == "q") {
        c.weight = readWeight(value);
      } else {
        c.params.emplace_back(key, value);
      }
    }
    clauses.push_back(std::move(c));
  }
  std::stable_sort(clauses.begin(), clauses.end(), [](const Clause& a, const Clause& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subtype == "*") != (b.subtype == "*")) return b.subtype == "*";
    return false;
  });
  return clauses;
}

constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

// A weight of Accept-Encoding: "0" or "1", optionally "." and decimal digits.
std::optional<double> readCodingWeight(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  double w = s[0] - '0';
  if (s.size() == 1) return w;
  if (s[1] != '.') return std::nullopt;
  // "0.25" adds 2 * 0.1 and then 5 * 0.01.
  double scale = 0.1;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    w += (c - '0') * scale;
    scale /= 10;
  }
  return w;
}

}  // namespace

FormatChoice chooseFormat(std::string_view accept) {
  // Kept across clauses: an escaping named by a clause that is then passed over still applies to
  // the one chosen later.
  std::string escaping = "underscores";
  for (const Clause& c : parseAccept(accept)) {
    if (auto e = c.param("escaping");
        e && (*e == "allow-utf-8" || *e == "underscores" || *e == "dots" || *e == "values")) {
      escaping = std::string(*e);
    }
    if (c.type == "application" && c.subtype == "vnd.google.protobuf" &&
        c.param("proto") == "io.prometheus.client.MetricFamily") {
      auto enc = c.param("encoding");
      std::optional<prom::Format> f;
      if (enc == "delimited") f = prom::Format::kProtoDelimited;
      if (enc == "text") f = prom::Format::kProtoText;
      if (enc == "compact-text") f = prom::Format::kProtoCompactText;
      // With an absent or unknown encoding the search moves on to the next clause.
      if (f) return {*f, std::string(kProto) + std::string(*enc) + "; escaping=" + escaping};
    }
    if (c.type == "text" && c.subtype == "plain") {
      auto version = c.param("version");
      if (!version || *version == "0.0.4") {
        return {prom::Format::kText, std::string(kText) + "; escaping=" + escaping};
      }
    }
  }
  // Reached for an empty header, and also for wildcards, which match neither format above.
  return {prom::Format::kText, std::string(kText) + "; escaping=" + escaping};
}

Coding chooseCoding(std::string_view acceptEncoding) {
  struct Entry {
    std::string_view coding;
    double weight;
  };
  std::vector<Entry> entries;
  if (!trim(acceptEncoding).empty()) {
    for (std::string_view raw : text::splitOn(acceptEncoding, ',')) {
      auto parts = text::splitOn(raw, ';');
      Entry e{trim(parts[0]), 1};
      if (e.coding.empty() || parts.size() > 2) continue;
      if (parts.size() == 2) {
        std::string_view q = trim(parts[1]);
        if (!q.starts_with("q=")) continue;
        auto w = readCodingWeight(q.substr(2));
        // An unreadable weight drops the entry, unlike in Accept, where it counts as 0.
        if (!w) continue;
        e.weight = *w;
      }
      entries.push_back(e);
    }
  }
  Coding choice = Coding::kIdentity;
  double weight = -1;
  for (auto [offered, name] : {std::pair{Coding::kIdentity, std::string_view("identity")},
                               std::pair{Coding::kGzip, std::string_view("gzip")}}) {
    for (const Entry& e : entries) {
      // Strictly heavier, so identity, tried first, wins ties: "gzip, *" gives identity, while
      // "gzip" or "identity;q=0.5, gzip" gives gzip.
      if (e.weight > weight && (e.coding == "*" || e.coding == name)) {
        choice = offered;
        weight = e.weight;
      }
    }
  }
  // A best weight of 0 means refused: "gzip;q=0" picks gzip in the loop and is turned back to
  // identity here.
  return weight == 0 ? Coding::kIdentity : choice;
}

}  // namespace vux::promhttp
