/*
 * Checks the header negotiation with two tables, one for `chooseFormat` and one for
 * `chooseCoding`. Each row holds a header and the answer expected for it, and a loop below the
 * table makes one call per row. The functions under test depend on their argument alone, so rows
 * neither share state nor rely on their order. The expected content types are put together from
 * the constants below, which stop just short of the part that varies.
 */
#include "promhttp/negotiate.h"

#include <gtest/gtest.h>

namespace vux::promhttp {
namespace {

// Ends right before the escaping's name, so `kText + "dots"` is a whole expected content type.
const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=";
// Stops one parameter earlier than `kText`, since the encoding varies too: a row appends, for
// instance, "delimited; escaping=underscores". This is the response's spelling, with a space after
// each semicolon.
const std::string kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
// The request's spelling of the same media type, without spaces. The encoding is left for the rows
// to add.
const std::string kPb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

TEST(ChooseFormat, Table) {
  struct Case {
    // A std::string because rows join `kPb` to literals; the coding table has only literals and
    // makes do with `const char*`.
    std::string accept;
    prom::Format format;
    std::string contentType;
  } cases[] = {
      {"", prom::Format::kText, kText + "underscores"},
      {kPb + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3",
       prom::Format::kProtoDelimited, kProto + "delimited; escaping=underscores"},
      {"text/plain;version=0.0.4;q=0.3," + kPb + ";encoding=delimited;q=0.7",
       prom::Format::kProtoDelimited, kProto + "delimited; escaping=underscores"},
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
       "text/plain;version=0.0.4;q=0.5",
       prom::Format::kText, kText + "allow-utf-8"},
      {"application/openmetrics-text", prom::Format::kText, kText + "underscores"},
      {kPb + ";encoding=text", prom::Format::kProtoText, kProto + "text; escaping=underscores"},
      {kPb + ";encoding=compact-text;escaping=values", prom::Format::kProtoCompactText,
       kProto + "compact-text; escaping=values"},
      {kPb + " ; encoding = delimited ; escaping= dots ", prom::Format::kProtoDelimited,
       kProto + "delimited; escaping=dots"},
      // Unknown escaping values and encodings are passed over.
      {kPb + ";encoding=delimited;escaping=bogus", prom::Format::kProtoDelimited,
       kProto + "delimited; escaping=underscores"},
      {kPb + ";encoding=json,text/plain;q=0.1", prom::Format::kText, kText + "underscores"},
      {kPb + ";encoding=delimited;proto=other", prom::Format::kText, kText + "underscores"},
      {"application/vnd.google.protobuf;encoding=delimited", prom::Format::kText,
       kText + "underscores"},
      // Matching is exact and case-sensitive.
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       prom::Format::kText, kText + "underscores"},
      {kPb + ";encoding=Delimited", prom::Format::kText, kText + "underscores"},
      // text/plain needs version 0.0.4 or none.
      {"text/plain;version=1.0.0," + kPb + ";encoding=text;q=0.5", prom::Format::kProtoText,
       kProto + "text; escaping=underscores"},
      {"text/plain;escaping=dots," + kPb + ";encoding=text", prom::Format::kText, kText + "dots"},
      // Equal weights: wildcards go last, otherwise header order.
      {"*/*," + kPb + ";encoding=delimited", prom::Format::kProtoDelimited,
       kProto + "delimited; escaping=underscores"},
      {"*;escaping=values," + kPb + ";encoding=delimited", prom::Format::kProtoDelimited,
       kProto + "delimited; escaping=underscores"},
      {"text/*;escaping=dots," + kPb + ";encoding=text", prom::Format::kProtoText,
       kProto + "text; escaping=underscores"},
      {kPb + ";encoding=text;escaping=dots,*/*;escaping=values", prom::Format::kProtoText,
       kProto + "text; escaping=dots"},
      // The escaping of a passed-over clause still counts.
      {"application/json;escaping=values;q=0.9,text/plain", prom::Format::kText,
       kText + "underscores"},
      {"application/json;escaping=values,text/plain;q=0.9", prom::Format::kText, kText + "values"},
      // Malformed clauses and parameters are ignored; unreadable weights count as 0.
      {"text/plain/x;escaping=dots,text", prom::Format::kText, kText + "underscores"},
      {kPb + ";encoding=delimited;q=abc,text/plain;q=0.1", prom::Format::kText,
       kText + "underscores"},
      {kPb + ";encoding=delimited;q=0,text/plain;q=0.1", prom::Format::kText,
       kText + "underscores"},
      {kPb + ";encoding=delimited=x;escaping,text/plain;q=0.1", prom::Format::kText,
       kText + "underscores"},
      {",,; ;,=", prom::Format::kText, kText + "underscores"},
  };
  for (const auto& c : cases) {
    // Adds the header to the message of either check below, which by itself would not tell which
    // row failed.
    SCOPED_TRACE(c.accept);
    FormatChoice got = chooseFormat(c.accept);
    EXPECT_EQ(got.format, c.format);
    // Checked apart from the format, as rows with the same format differ in escaping: kText
    // appears with underscores, dots, values and allow-utf-8.
    EXPECT_EQ(got.contentType, c.contentType);
  }
}

// Gzip has to outweigh identity strictly: 0.6 against 0.5 selects it, 0.5 against 0.5 does not.
// "*" stands in for a coding the header does not name, so "gzip;q=0.5, *;q=0.4" compares 0.5 with
// 0.4 and gives gzip, while a lone "*" is a tie and gives identity. Codings other than these two,
// such as br, are skipped.
TEST(ChooseCoding, Table) {
  struct Case {
    const char* header;
    Coding coding;
  } cases[] = {
      {"", Coding::kIdentity},
      {"gzip", Coding::kGzip},
      {"gzip, identity", Coding::kIdentity},
      {"identity, gzip", Coding::kIdentity},
      {"*", Coding::kIdentity},
      {"gzip;q=1.0, identity; q=0.5", Coding::kGzip},
      {"identity;q=0.5, gzip;q=0.6", Coding::kGzip},
      {"identity;q=0.5, gzip;q=0.5", Coding::kIdentity},
      {"gzip;q=0.5, *;q=0.4", Coding::kGzip},
      {"br", Coding::kIdentity},
      {"br, gzip", Coding::kGzip},
      {"GZIP", Coding::kIdentity},
      {"deflate, gzip;q=0.1", Coding::kGzip},
      {"gzip;q=0", Coding::kIdentity},
      {"identity;q=0, gzip;q=0", Coding::kIdentity},
      {"*;q=0", Coding::kIdentity},
      {"identity;q=0, *;q=0.3", Coding::kIdentity},  // "*" first lifts identity to 0.3
      {"identity;q=0, gzip;q=0.3", Coding::kGzip},
      // Entries with unreadable weights or other parameters are passed over.
      {"gzip;q=abc", Coding::kIdentity},
      {"gzip;q=2", Coding::kIdentity},
      {"gzip;level=1", Coding::kIdentity},
      {"gzip;q=0.5;x=1", Coding::kIdentity},
      {"identity;q=0.5x, gzip;q=0.1", Coding::kGzip},
      {" , ,gzip", Coding::kGzip},
  };
  for (const auto& c : cases) {
    // The header is streamed in to identify the row, as the enum values alone would not.
    EXPECT_EQ(chooseCoding(c.header), c.coding) << c.header;
  }
}

}  // namespace
}  // namespace vux::promhttp
