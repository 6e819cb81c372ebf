/*
 * Works out how much to ask of the store at a time and writes the query text. Sizes come from
 * estimates of samples per series, with a floor of one unit so that a tight limit still lets the
 * work go forward. summable() and hasGap() help decide whether a chunk's summaries are enough or
 * its raw samples are needed. The functions keep no state.
 */
#include "plan.h"

#include <algorithm>

namespace vux::bill {

const char* familyName(Family f) { return f == Family::kTransit ? kTransitFamily : kTapFamily; }

std::vector<Chunk> chunks(int64_t from, int64_t to, int64_t length) {
  std::vector<Chunk> out;
  if (length <= 0) return out;
  for (int64_t start = from; start < to; start += length) {
    out.push_back(Chunk{start, std::min(to, start + length)});
  }
  return out;
}

int64_t chunkLength(size_t series, int64_t minInterval, size_t maxSamples) {
  constexpr int64_t kDay = 86400000;
  if (series == 0 || minInterval <= 0) return kDay;
  const double samplesPerInterval = static_cast<double>(kIntervalMs) / minInterval;
  const double intervals =
      static_cast<double>(maxSamples) / (static_cast<double>(series) * samplesPerInterval);
  // With 1000 series scraped every 15 s and a limit of 1000000, an interval holds 20 samples a
  // series, so 50 intervals fit: 4 h 10 min. The floor of one interval holds even where it reads
  // more than the limit.
  const auto whole = static_cast<int64_t>(intervals);
  return std::clamp<int64_t>(whole, 1, kDay / kIntervalMs) * kIntervalMs;
}

bool summable(const TimelineState* state, const ChunkView& view, int64_t chunkStart,
              int64_t overlap) {
  if (view.seriesWithValues != 1 || view.nan || view.reset || view.gap) return false;
  if (state == nullptr) return true;
  // The step into the chunk must join two samples of one account, the earlier one within the
  // overlap; otherwise the reset count doesn't cover that step.
  return state->account == view.account && state->lastLow >= chunkStart - overlap;
}

bool hasGap(int64_t from, const std::optional<int64_t>& previous,
            const std::vector<int64_t>& times) {
  // The -1 is explicit because division rounds toward zero and would put a sample just before from
  // into interval 0. A previous sample before from and a first one in interval 1 are thus 2 apart,
  // a gap.
  auto interval = [from](int64_t t) { return t < from ? -1 : (t - from) / kIntervalMs; };
  std::optional<int64_t> last;
  if (previous) last = interval(*previous);
  for (int64_t t : times) {
    const int64_t i = interval(t);
    if (last && i - *last > 1) return true;
    last = i;
  }
  return false;
}

std::string promString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string regexQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string matcher(std::string_view name, const std::vector<std::string>& values) {
  if (values.size() == 1) return std::string(name) + "=" + promString(values[0]);
  std::string re;
  for (const auto& v : values) {
    if (!re.empty()) re += '|';
    re += regexQuote(v);
  }
  // Escaped twice, for the regular expression and then for the string: a.b becomes a\.b and goes
  // out as a\\.b.
  return std::string(name) + "=~" + promString(re);
}

std::vector<std::vector<std::string>> batches(const std::vector<std::string>& values,
                                              size_t maxChars, size_t maxCount) {
  std::vector<std::vector<std::string>> out;
  size_t chars = 0;
  for (const auto& v : values) {
    // Doubled because promString() escapes each backslash again, plus one for the bar between
    // values: a.b is quoted to 4 characters and costs 9.
    const size_t cost = regexQuote(v).size() * 2 + 1;
    // A value too long for maxChars still gets a group of its own, and a maxCount of 0 works as 1.
    if (out.empty() || (chars + cost > maxChars && !out.back().empty()) ||
        out.back().size() >= std::max<size_t>(maxCount, 1)) {
      out.emplace_back();
      chars = 0;
    }
    out.back().push_back(v);
    chars += cost;
  }
  return out;
}

size_t tapsPerQuery(int64_t range, int64_t minInterval, size_t maxSamples) {
  // Each tap has up to four series of a family (v4 and v6, rx and tx), twice that for an
  // account change or a second host.
  constexpr size_t kSeriesPerTap = 8;
  // Needs a minInterval other than 0. An hour at 15 s is 240 samples, so a limit of 10000000 gives
  // 10000000 / (8 * 240) = 5208 taps.
  const auto samples = static_cast<size_t>(std::max<int64_t>(1, range / minInterval));
  return std::max<size_t>(1, maxSamples / (kSeriesPerTap * samples));
}

std::string selector(Family f, const std::string& matchers) {
  return std::string(familyName(f)) + "{" + matchers + "}";
}

}  // namespace vux::bill
