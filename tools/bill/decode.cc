/*
 * Turns the JSON body of a Prometheus-style query answer into an Answer. The JSON parser sends its
 * events to a reader, which keeps a stack of open objects and arrays and works out from the
 * innermost one what each new value means. Labels and samples go straight into the series being
 * read. A wrong shape does not stop the parse: the first error is kept, and the final step reports
 * it before looking at the status. Looking up a label depends on the sorting done as each series
 * ends.
 */
#include "decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "json/json.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux::bill {

namespace {

// Where a value stands in the answer.
enum class Role {
  kTop,       // the answer object
  kData,      // "data"
  kResult,    // "data"."result"
  kItem,      // one series
  kMetric,    // its "metric"
  kValues,    // its "values" (matrix)
  kPoint,     // one [time, "value"] pair
  kWarnings,  // "warnings": texts
  // Children of an ignored value are ignored too, so a whole subtree passes without being stored.
  kIgnored,   // anything else, skipped whole
};

struct Frame {
  Role role;
  bool isArray;
  // Raised as each element begins, whether scalar or nested, so at the closing bracket it equals
  // the element count.
  size_t index = 0;  // arrays: the next element's index
  std::string key;   // objects: the current member's name
};

// Seconds as the API writes them ("1798761599.999", 1.798761599999e9) as milliseconds.
std::optional<int64_t> parseSeconds(std::string_view text) {
  // The exponent form goes through a double and is rounded to the nearest millisecond; the limit
  // of 1e13 seconds keeps the product within int64_t.
  if (text.find_first_of("eE") != std::string_view::npos) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) ||
        std::fabs(v) > 1e13) {
      return std::nullopt;
    }
    return static_cast<int64_t>(std::llround(v * 1000));
  }
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t dot = text.find('.');
  // Without a point, dot is npos and substr takes the whole text.
  auto whole = text::parseDecimal<int64_t>(text.substr(0, dot));
  // At this limit the later multiplication by 1000 gives 1e16, which still fits in int64_t.
  if (!whole || *whole > int64_t{10000000000000}) return std::nullopt;
  int64_t ms = 0;
  if (dot != std::string_view::npos) {
    std::string_view f = text.substr(dot + 1);
    if (f.empty()) return std::nullopt;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] < '0' || f[i] > '9') return std::nullopt;
      // Digits after the third are checked but dropped, not rounded: "1.2345" gives 1000 + 200 +
      // 30 + 4 = 1234 ms, and "-1.5" gives -(1000 + 500) = -1500 ms.
      if (i < 3) ms += int64_t{f[i] - '0'} * (i == 0 ? 100 : i == 1 ? 10 : 1);
    }
  }
  int64_t t = *whole * 1000 + ms;
  return negative ? -t : t;
}

// A sample value as the API writes it: a decimal string, "NaN", "+Inf", "-Inf".
std::optional<double> parseValue(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+Inf" || s == "Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

class Reader : public json::Handler {
 public:
  void beginObject() override { open(false); }
  void beginArray() override { open(true); }
  void endObject() override { close(); }
  void endArray() override { close(); }
  void key(std::string_view name) override {
    // The name stays in the frame while a nested value is read, which is how roleHere() can tell
    // "data" from "warnings".
    if (!frames_.empty()) frames_.back().key.assign(name);
  }
  void string(std::string_view value) override { scalar(json::Kind::kString, value); }
  void number(std::string_view text) override { scalar(json::Kind::kNumber, text); }
  void boolean(bool value) override { scalar(json::Kind::kBoolean, value ? "true" : "false"); }
  void null() override { scalar(json::Kind::kNull, ""); }

  // Call once, after the parse, since it moves the answer out. An answer whose status is "error"
  // is still a successful decode: it comes back with the store's error type and text, and without
  // series.
  Result<Answer> finish() {
    if (!error_.empty()) return fail(error_);
    answer_.status = status_;
    if (status_ == "error") {
      answer_.series.clear();
      answer_.errorType = errorType_;
      answer_.error = errorText_;
      return std::move(answer_);
    }
    if (status_ != "success") {
      return fail(status_.empty() ? "the answer has no \"status\""
                                  : "the answer's status is " + text::goQuote(status_));
    }
    if (!sawResult_) return fail("the answer has no \"data\".\"result\"");
    if (resultType_ != "vector" && resultType_ != "matrix") {
      return fail("the answer's result type is " + text::goQuote(resultType_) +
                  ", not a vector or a matrix");
    }
    return std::move(answer_);
  }

 private:
  // The role of the value about to begin, from where it stands.
  Role roleHere() const {
    if (frames_.empty()) return Role::kTop;
    const Frame& f = frames_.back();
    switch (f.role) {
      case Role::kTop:
        if (f.key == "warnings") return Role::kWarnings;
        return f.key == "data" ? Role::kData : Role::kIgnored;
      case Role::kData:
        return f.key == "result" ? Role::kResult : Role::kIgnored;
      case Role::kResult:
        return Role::kItem;
      case Role::kItem:
        if (f.key == "metric") return Role::kMetric;
        if (f.key == "values") return Role::kValues;
        if (f.key == "value") return Role::kPoint;
        return Role::kIgnored;
      case Role::kValues:
        return Role::kPoint;
      default:
        // Nothing nested inside a metric, a sample or the warnings is expected, so it is skipped.
        return Role::kIgnored;
    }
  }

  void setError(std::string text) {
    // Later errors may only follow from the first, so they don't replace it.
    if (error_.empty()) error_ = std::move(text);
  }

  void open(bool isArray) {
    Role r = roleHere();
    // The parent must be counted before the push below, while it is still the last frame.
    if (!frames_.empty() && frames_.back().isArray) ++frames_.back().index;
    bool wantArray =
        r == Role::kResult || r == Role::kValues || r == Role::kPoint || r == Role::kWarnings;
    bool wantObject = r == Role::kTop || r == Role::kData || r == Role::kItem || r == Role::kMetric;
    if ((wantArray && !isArray) || (wantObject && isArray) || r == Role::kIgnored) {
      if (r != Role::kIgnored) setError(shapeError(r));
      // A value of the wrong shape still gets a frame, so that its end event pops the right one
      // and its contents are not stored.
      r = Role::kIgnored;
    }
    if (r == Role::kResult) {
      sawResult_ = true;
      // A scalar's or a string's result is no list of series; finish() names the type.
      if (!resultType_.empty() && resultType_ != "vector" && resultType_ != "matrix") {
        r = Role::kIgnored;
      }
    }
    // Added before its members are read, so series.back() is the current series for both labels
    // and samples.
    if (r == Role::kItem) answer_.series.emplace_back();
    // A vector's single "value" and each element of a matrix's "values" come through here alike.
    if (r == Role::kPoint) {
      point_ = Point{};
      pointParts_ = 0;
    }
    frames_.push_back(Frame{r, isArray, 0, std::string()});
  }

  void close() {
    if (frames_.empty()) return;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.role == Role::kPoint) {
      // Both counts are needed: [1, "2", 3] has two accepted parts but index 3, and [1, ["2"]] has
      // index 2 but only one accepted part.
      if (pointParts_ != 2 || f.index != 2) {
        setError("a sample is not a [time, \"value\"] pair");
        return;
      }
      auto& points = answer_.series.back().points;
      // Times must strictly rise after conversion to milliseconds: 1.0001 and 1.0009 both become
      // 1000, so the second is refused.
      if (!points.empty() && point_.t <= points.back().t) {
        setError("a series' samples are not in time order");
        return;
      }
      points.push_back(point_);
    } else if (f.role == Role::kItem) {
      auto& labels = answer_.series.back().labels;
      // Series::label() searches by halves and needs this order; it also puts equal names side by
      // side for the check below.
      std::sort(labels.begin(), labels.end());
      for (size_t i = 1; i < labels.size(); ++i) {
        if (labels[i].first == labels[i - 1].first) {
          setError("a series names label " + text::goQuote(labels[i].first) + " twice");
        }
      }
    }
  }

  void scalar(json::Kind kind, std::string_view text) {
    Role r = roleHere();
    Frame* f = frames_.empty() ? nullptr : &frames_.back();
    if (f == nullptr) {
      setError("the answer is not a JSON object");
      return;
    }
    // Taken before the increment, so it is this element's own position: 0 for the time, 1 for the
    // value.
    const size_t index = f->index;
    if (f->isArray) ++f->index;
    if (f->role == Role::kTop && f->key == "isPartial" && text == "true") {
      // VictoriaMetrics cluster: some storage nodes did not answer.
      setError(
          "the store's answer is partial (isPartial: true): some of its storage did not answer");
      return;
    }
    if (f->role == Role::kTop && kind == json::Kind::kString) {
      if (f->key == "status") status_ = text;
      if (f->key == "errorType") errorType_ = text;
      if (f->key == "error") errorText_ = text;
      return;
    }
    if (f->role == Role::kWarnings) {
      if (kind == json::Kind::kString) answer_.warnings.emplace_back(text);
      return;
    }
    if (f->role == Role::kData && f->key == "resultType") {
      if (kind != json::Kind::kString) {
        setError("the answer's result type is not a string");
      } else {
        resultType_ = text;
      }
      return;
    }
    if (f->role == Role::kMetric) {
      if (kind != json::Kind::kString) {
        setError("label " + text::goQuote(f->key) + " is not a string");
        return;
      }
      answer_.series.back().labels.emplace_back(f->key, std::string(text));
      return;
    }
    if (f->role == Role::kPoint) {
      // The time must be a bare number and the value a quoted string. Further elements store
      // nothing here; close() rejects the pair by its count.
      if (index == 0) {
        auto t = kind == json::Kind::kNumber ? parseSeconds(text) : std::nullopt;
        if (!t) {
          setError("a sample's time is not a number of seconds");
          return;
        }
        point_.t = *t;
        ++pointParts_;
      } else if (index == 1) {
        auto v = kind == json::Kind::kString ? parseValue(text) : std::nullopt;
        if (!v) {
          setError("a sample's value is not a number in a string");
          return;
        }
        point_.v = *v;
        ++pointParts_;
      }
      return;
    }
    // Reached by a scalar where an object or array belongs, such as "result": null; scalars under
    // other names are skipped.
    if (r != Role::kIgnored) setError(shapeError(r));
  }

  // Shared by open() and scalar(), which both leave out kIgnored before calling.
  static std::string shapeError(Role r) {
    switch (r) {
      case Role::kTop:
        return "the answer is not a JSON object";
      case Role::kData:
        return "the answer's \"data\" is not an object";
      case Role::kResult:
        return "the answer's \"result\" is not an array";
      case Role::kItem:
        return "a series is not an object";
      case Role::kMetric:
        return "a series' \"metric\" is not an object";
      case Role::kValues:
        return "a series' \"values\" is not an array";
      case Role::kPoint:
        return "a sample is not a [time, \"value\"] pair";
      case Role::kWarnings:
        return "the answer's \"warnings\" is not an array";
      default:
        return "unexpected value";
    }
  }

  std::vector<Frame> frames_;
  Answer answer_;
  // One is enough, since samples do not nest; open() resets it and close() copies it into the
  // series.
  Point point_;
  int pointParts_ = 0;
  std::string status_, errorType_, errorText_, resultType_;
  bool sawResult_ = false;
  std::string error_;
};

// Lives as long as the program, so label() can return a reference even when the name is absent.
const std::string kEmpty;

}  // namespace

// Needs labels sorted by name. The reference to a found value lasts only while the series' labels
// are unchanged.
const std::string& Series::label(std::string_view name) const {
  auto it = std::lower_bound(labels.begin(), labels.end(), name,
                             [](const auto& l, std::string_view n) { return l.first < n; });
  return it != labels.end() && it->first == name ? it->second : kEmpty;
}

Result<Answer> decodeAnswer(std::string_view body) {
  // A reader gathers state as it goes, so each body gets a new one. Invalid JSON is reported ahead
  // of any shape error the reader has noted.
  Reader reader;
  if (auto r = json::read(body, reader); !r)
    return fail("the answer is not valid JSON: " + r.error());
  return reader.finish();
}

}  // namespace vux::bill
