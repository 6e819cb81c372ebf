/*
 * Turns a finished Bill into one string, as an aligned table, CSV or JSON, with render() choosing
 * by Format. The table and the CSV share header() and fieldsOf(), which give the column names and
 * one row's values in the same order. JSON writes its own keys but formats numbers with the same
 * helpers, so an amount reads alike in the three outputs. Rows come out in the order the Bill
 * holds them.
 */
#include "format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "json/tree.h"
#include "timeparse.h"

namespace vux::bill {

namespace {

// Byte counts are whole numbers; printed without exponent or fraction.
std::string bytes(double v) { return fmt::format("{:.0f}", v); }

// Rates keep three decimals (a millibyte per second is below any price).
std::string rate(double v) {
  // Trailing zeros go first, then a bare point: 2.500 becomes 2.5, and 10.000 becomes 10. The
  // point stops the loop, so zeros of the whole part stay.
  std::string s = fmt::format("{:.3f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// RFC 4180: a field with a comma, quote or line break is quoted, quotes doubled.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A label value for the table: control characters shown escaped so a row stays a row.
std::string cell(const std::string& s) {
  // An empty name would leave a hole in the row, so the table shows a dash; the CSV keeps it
  // empty.
  if (s.empty()) return "-";
  std::string out;
  // Unsigned, because bytes of UTF-8 text from 0x80 up would be negative in a signed char and
  // count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The order must match header() below, and the vm column must depend on byVM in both, or values
// land under the wrong names.
std::vector<std::string> fieldsOf(const Row& r, bool byVM) {
  std::vector<std::string> f{r.group.account};
  if (byVM) f.push_back(r.group.vm);
  f.push_back(r.direction);
  f.push_back(bytes(r.transitV4 + r.transitV6));
  f.push_back(bytes(r.transitV4));
  f.push_back(bytes(r.transitV6));
  f.push_back(bytes(r.tap));
  f.push_back(rate(r.p95));
  return f;
}

std::vector<std::string> header(bool byVM) {
  std::vector<std::string> h{"account"};
  if (byVM) h.emplace_back("vm");
  for (const char* name : {"direction", "transit_bytes", "transit_v4_bytes", "transit_v6_bytes",
                           "tap_bytes", "transit_p95_bytes_per_second"}) {
    h.emplace_back(name);
  }
  return h;
}

std::string renderText(const Bill& bill) {
  std::vector<std::vector<std::string>> table{header(bill.byVM)};
  for (const Row& r : bill.rows) {
    auto f = fieldsOf(r, bill.byVM);
    f[0] = cell(f[0]);
    if (bill.byVM) f[1] = cell(f[1]);
    table.push_back(std::move(f));
  }
  // The leading name columns: account, direction, and vm between them when billing by VM.
  const size_t labelColumns = bill.byVM ? 3 : 2;
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto& line : table) {
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::string out =
      fmt::format("Bill from {} to {} (to excluded)\n", formatTime(bill.from), formatTime(bill.to));
  for (const auto& line : table) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (i > 0) text += "  ";
      // Names left-aligned, numbers right-aligned.
      text += i < labelColumns ? fmt::format("{:<{}}", line[i], width[i])
                               : fmt::format("{:>{}}", line[i], width[i]);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

// Names are quoted where needed but not escaped as cell() does, so a program reads back the exact
// value.
std::string renderCSV(const Bill& bill) {
  std::string out;
  auto line = [&](const std::vector<std::string>& f) {
    for (size_t i = 0; i < f.size(); ++i) {
      if (i > 0) out += ',';
      out += csvField(f[i]);
    }
    out += "\r\n";
  };
  line(header(bill.byVM));
  for (const Row& r : bill.rows) line(fieldsOf(r, bill.byVM));
  return out;
}

std::string renderJSON(const Bill& bill) {
  std::string out = fmt::format(
      "{{\"from\":{},\"to\":{},\"by\":{},\"rows\":[", json::quote(formatTime(bill.from)),
      json::quote(formatTime(bill.to)), bill.byVM ? "\"vm\"" : "\"account\"");
  bool first = true;
  for (const Row& r : bill.rows) {
    // The separator goes before each row, so no comma follows the last one and a bill without rows
    // still gives a valid empty array.
    out += first ? "\n" : ",\n";
    first = false;
    out += "{\"account\":" + json::quote(r.group.account);
    if (bill.byVM) out += ",\"vm\":" + json::quote(r.group.vm);
    out += fmt::format(
        ",\"direction\":{},\"transit_bytes\":{},\"transit_v4_bytes\":{},\"transit_v6_bytes\":{},"
        "\"tap_bytes\":{},\"transit_p95_bytes_per_second\":{}}}",
        json::quote(r.direction), bytes(r.transitV4 + r.transitV6), bytes(r.transitV4),
        bytes(r.transitV6), bytes(r.tap), rate(r.p95));
  }
  out += "\n]}\n";
  return out;
}

}  // namespace

std::string render(const Bill& bill, Format format) {
  switch (format) {
    case Format::kCSV:
      return renderCSV(bill);
    case Format::kJSON:
      return renderJSON(bill);
    default:
      return renderText(bill);
  }
}

}  // namespace vux::bill
