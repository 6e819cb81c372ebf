/*
 * Encodes one shared set of families in each format and compares the replies with fixed text, with
 * what outside programs read from them, and with libprotobuf's own bytes. The encoder writes into
 * an in-memory output that keeps both the joined reply and the size of each accepted piece, so the
 * tests can judge content and streaming separately. The outside readers are started through the
 * shell on files in a temporary directory, and their printed findings are compared as text.
 * Several tests repeat an encoding with another flush size, because the joined bytes must not
 * depend on where the pieces were cut.
 */
#include "prom/expose.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "testing/toolkit/toolkit.h"

namespace vux::prom {
namespace {

// Joins accepted data in `text` and records the length of each accepted write in `pieces`. A
// refused write changes neither, so `pieces.size()` is the number of writes that got through.
class StringOutput : public Output {
 public:
  bool write(std::string_view data) override {
    // The limit counts accepted writes: with refuseAfter = 1 the first write succeeds and the
    // second and later ones fail. Left unset, nothing is refused.
    if (refuseAfter && pieces.size() >= *refuseAfter) return false;
    text.append(data);
    pieces.push_back(data.size());
    return true;
  }
  std::string text;
  std::vector<size_t> pieces;
  std::optional<size_t> refuseAfter;
};

// Label values go in the order in which the descriptor declares its variable labels, not in the
// sorted order that the replies show. The check is an EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value.
Metric sample(const DescPtr& d, MetricType t, double v, const std::vector<std::string>& labels) {
  auto r = newConstMetric(d, t, v, labels);
  EXPECT_TRUE(r.ok()) << r.error();
  return *r;
}

// Families that use every part of the formats: escapes, no labels, a summary, a counter
// with a creation time, special values.
std::vector<MetricFamily> fixture() {
  // The names are declared out of alphabetical order, so the expected replies, which list account,
  // direction, host, tap, vm, also prove that values follow their names through the sort.
  auto bytes =
      Desc::make("vux_vm_bytes_total", "Total bytes through VM tap interface (all traffic)",
                 {"host", "tap", "vm", "account", "direction"});
  auto scrapes = Desc::make("promhttp_metric_handler_requests_total",
                            "Total number of scrapes by HTTP status code.", {"code"});
  // The help holds a real backslash and a real newline, the two characters that help texts escape.
  auto gauge = Desc::make("process_open_fds", "Number of open \\ file\ndescriptors.", {});
  // "kind" is a constant label: the sample below passes no label values and still carries
  // kind="stw".
  auto pauses = Desc::make("go_gc_duration_seconds", "Pause durations.", {}, {{"kind", "stw"}});
  auto odd = Desc::make("odd_values", "Odd values.", {"k"});

  // The encoder writes families in the order it is given them, so they are placed here by name, as
  // a gathering would return them.
  std::vector<MetricFamily> fams(5);
  fams[0] = {"go_gc_duration_seconds", pauses->help(), MetricType::kSummary, {}};
  // In the text format this one sample becomes five lines: three quantiles, then _sum and _count.
  auto s = newConstSummary(pauses, 3, 0.5, {{0, 1e-5}, {0.5, 0.125}, {1, 0.25}}, {});
  fams[0].metrics.push_back(*s);

  fams[1] = {"odd_values", odd->help(), MetricType::kGauge, {}};
  fams[1].metrics.push_back(sample(odd, MetricType::kGauge, std::nan(""), {"a"}));
  fams[1].metrics.push_back(
      sample(odd, MetricType::kGauge, -std::numeric_limits<double>::infinity(), {"b"}));
  // Large enough for the text format to switch to an exponent, 1.234567e+06, whereas 1000 further
  // down stays plain.
  fams[1].metrics.push_back(sample(odd, MetricType::kGauge, 1234567, {"c"}));

  fams[2] = {"process_open_fds", gauge->help(), MetricType::kGauge, {}};
  fams[2].metrics.push_back(sample(gauge, MetricType::kGauge, 12, {}));

  fams[3] = {"promhttp_metric_handler_requests_total", scrapes->help(), MetricType::kCounter, {}};
  auto m200 = sample(scrapes, MetricType::kCounter, 0, {"200"});
  // Set on the built sample, since newConstMetric has no parameter for it. The protobuf forms must
  // give 1700000000 s and 123000000 ns; the text format leaves the time out.
  m200.createdTimestampMs = 1700000000123;
  fams[3].metrics.push_back(m200);

  fams[4] = {"vux_vm_bytes_total", bytes->help(), MetricType::kCounter, {}};
  // Between them the vm and account values hold a quote, a backslash and a newline, which covers
  // all three label escapes.
  fams[4].metrics.push_back(
      sample(bytes, MetricType::kCounter, 1000, {"h1", "tap0", "vm\"1", "acc\\x\nb", "tx"}));
  // The literal is 2^64 - 1, which a double cannot hold; it rounds to 2^64, hence
  // 1.8446744073709552e+19 in the replies.
  fams[4].metrics.push_back(sample(bytes, MetricType::kCounter, 18446744073709551615.0,
                                   {"h1", "tap0", "vm\"1", "unknown", "rx"}));
  return fams;
}

// Escapes are doubled here, once for C++ and once for the format: acc\\\\x\\nb in this source is
// acc\\x\nb in the reply, which stands for acc, a backslash, x, a newline and b. The quantile
// label follows the descriptor's own labels.
const char* kFixtureText =
    "# HELP go_gc_duration_seconds Pause durations.\n"
    "# TYPE go_gc_duration_seconds summary\n"
    "go_gc_duration_seconds{kind=\"stw\",quantile=\"0\"} 1e-05\n"
    "go_gc_duration_seconds{kind=\"stw\",quantile=\"0.5\"} 0.125\n"
    "go_gc_duration_seconds{kind=\"stw\",quantile=\"1\"} 0.25\n"
    "go_gc_duration_seconds_sum{kind=\"stw\"} 0.5\n"
    "go_gc_duration_seconds_count{kind=\"stw\"} 3\n"
    "# HELP odd_values Odd values.\n"
    "# TYPE odd_values gauge\n"
    "odd_values{k=\"a\"} NaN\n"
    "odd_values{k=\"b\"} -Inf\n"
    "odd_values{k=\"c\"} 1.234567e+06\n"
    "# HELP process_open_fds Number of open \\\\ file\\ndescriptors.\n"
    "# TYPE process_open_fds gauge\n"
    "process_open_fds 12\n"
    "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE promhttp_metric_handler_requests_total counter\n"
    "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
    "# HELP vux_vm_bytes_total Total bytes through VM tap interface (all traffic)\n"
    "# TYPE vux_vm_bytes_total counter\n"
    "vux_vm_bytes_total{account=\"acc\\\\x\\nb\",direction=\"tx\",host=\"h1\",tap=\"tap0\",vm="
    "\"vm\\\"1\"} 1000\n"
    "vux_vm_bytes_total{account=\"unknown\",direction=\"rx\",host=\"h1\",tap=\"tap0\",vm="
    "\"vm\\\"1\"} "
    "1.8446744073709552e+19\n";

// The text is copied for the return before the encoder is destroyed, so this relies on each
// encode() having handed over all of its family. The output is declared first because the encoder
// keeps a reference to it.
std::string encodeAll(Format f, const std::vector<MetricFamily>& fams, size_t flushBytes = 32768) {
  StringOutput out;
  Encoder e(f, out, flushBytes);
  for (const auto& fam : fams) EXPECT_TRUE(e.encode(fam));
  return out.text;
}

// Runs a shell command line; returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A command that could not be started and one ended by a signal both give status -1, which no
  // normal exit can produce.
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Reached once the pipe is read to its end, so the command is not cut off while still writing.
  // pclose waits for it and returns a wait status, from which the exit code has to be extracted.
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(TextFormat, Fixture) { EXPECT_EQ(encodeAll(Format::kText, fixture()), kFixtureText); }

TEST(TextFormat, StreamsInBoundedPieces) {
  auto d = Desc::make("c_total", "h", {"i"});
  MetricFamily f{"c_total", "h", MetricType::kCounter, {}};
  // A line such as c_total{i="4999"} 4999 takes 23 bytes, so the reply is roughly 110 KB and
  // leaves in about 110 pieces at a flush size of 1024.
  for (int i = 0; i < 5000; ++i) {
    f.metrics.push_back(sample(d, MetricType::kCounter, i, {std::to_string(i)}));
  }
  StringOutput out;
  Encoder e(Format::kText, out, 1024);
  ASSERT_TRUE(e.encode(f));
  EXPECT_GT(out.pieces.size(), 50u);
  // The size is checked after each sample, so a piece exceeds 1024 by less than one line; the 100
  // bytes of slack are more than any line here needs.
  EXPECT_LT(*std::max_element(out.pieces.begin(), out.pieces.end()), 1024u + 100u);
  EXPECT_EQ(out.text, encodeAll(Format::kText, {f}));  // pieces join to the same reply
}

TEST(Encoder, StopsWhenTheOutputRefuses) {
  for (Format f :
       {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText}) {
    StringOutput out;
    // Each fixture family is far smaller than the default flush size and so makes a single write
    // at its end. The first family uses up the one accepted write and the second meets the
    // refusal.
    out.refuseAfter = 1;
    Encoder e(f, out);
    auto fams = fixture();
    EXPECT_TRUE(e.encode(fams[0]));
    EXPECT_FALSE(e.encode(fams[1]));
    // The failure lasts: a later family reports false as well, and the piece count below stays at
    // one.
    EXPECT_FALSE(e.encode(fams[2]));
    EXPECT_EQ(out.pieces.size(), 1u);
  }
}

// The text reply as two independent readers see it: Prometheus's own linter and the
// Python client's parser.
TEST(TextFormat, IndependentReadersAgree) {
  testkit::TempDir dir{"vux-expose"};
  auto fams = fixture();
  std::string path = dir.file("metrics.txt", encodeAll(Format::kText, fams));
  // Standard error is joined to the captured output so that a failed expectation prints the
  // linter's complaints. A failure here does not end the test, so the second reader still gets its
  // turn.
  auto [lint, status] = run("promtool check metrics < " + path + " 2>&1");
  EXPECT_EQ(status, 0) << lint;

  std::string script = dir.file("parse.py", R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print(f.name, f.type, repr(f.documentation))
    for s in f.samples:
        print(' ', s.name, sorted(s.labels.items()), repr(s.value))
)");
  auto [parsed, pstatus] = run("/usr/bin/python3 " + script + " " + path + " 2>&1");
  ASSERT_EQ(pstatus, 0) << parsed;
  // The Python parser drops _total from a counter family's name but keeps it on the samples, so
  // those names differ from the fixture's. The script sorts the labels, so label order is not
  // tested here but in the fixed-text test.
  EXPECT_EQ(
      parsed,
      "go_gc_duration_seconds summary 'Pause durations.'\n"
      "  go_gc_duration_seconds [('kind', 'stw'), ('quantile', '0')] 1e-05\n"
      "  go_gc_duration_seconds [('kind', 'stw'), ('quantile', '0.5')] 0.125\n"
      "  go_gc_duration_seconds [('kind', 'stw'), ('quantile', '1')] 0.25\n"
      "  go_gc_duration_seconds_sum [('kind', 'stw')] 0.5\n"
      "  go_gc_duration_seconds_count [('kind', 'stw')] 3.0\n"
      "odd_values gauge 'Odd values.'\n"
      "  odd_values [('k', 'a')] nan\n"
      "  odd_values [('k', 'b')] -inf\n"
      "  odd_values [('k', 'c')] 1234567.0\n"
      "process_open_fds gauge 'Number of open \\\\ file\\ndescriptors.'\n"
      "  process_open_fds [] 12.0\n"
      "promhttp_metric_handler_requests counter 'Total number of scrapes by HTTP status code.'\n"
      "  promhttp_metric_handler_requests_total [('code', '200')] 0.0\n"
      "vux_vm_bytes counter 'Total bytes through VM tap interface (all traffic)'\n"
      "  vux_vm_bytes_total [('account', 'acc\\\\x\\nb'), ('direction', 'tx'), ('host', 'h1'), "
      "('tap', 'tap0'), ('vm', 'vm\"1')] 1000.0\n"
      "  vux_vm_bytes_total [('account', 'unknown'), ('direction', 'rx'), ('host', 'h1'), "
      "('tap', 'tap0'), ('vm', 'vm\"1')] 1.8446744073709552e+19\n");
}

// The delimited reply decoded by Python's protobuf runtime from messages generated anew
// out of metrics.proto.
TEST(ProtoDelimited, PythonProtobufDecodes) {
  testkit::TempDir dir{"vux-expose"};
  // protoc writes metrics_pb2.py into the temporary directory, which the script receives as its
  // first argument and puts on its import path. Generation therefore has to succeed before the
  // decoder can run.
  auto [gen, gstatus] = run(std::string(VUX_PROTOC) + " -I" + VUX_METRICS_PROTO_DIR +
                            " --python_out=" + dir.str() + " metrics.proto 2>&1");
  ASSERT_EQ(gstatus, 0) << gen;
  // Written in small pieces so that messages straddle them.
  std::string data = dir.file("metrics.bin", encodeAll(Format::kProtoDelimited, fixture(), 64));
  std::string script = dir.file("decode.py", R"(
import sys
sys.path.insert(0, sys.argv[1])
from google.protobuf.internal.decoder import _DecodeVarint32
import metrics_pb2
buf = open(sys.argv[2], 'rb').read()
pos = 0
while pos < len(buf):
    n, pos = _DecodeVarint32(buf, pos)
    f = metrics_pb2.MetricFamily()
    f.ParseFromString(buf[pos:pos + n])
    pos += n
    print(f.name, metrics_pb2.MetricType.Name(f.type), repr(f.help))
    for m in f.metric:
        labels = [(l.name, l.value) for l in m.label]
        kind = m.WhichOneof('k') if False else [k.name for k, _ in m.ListFields() if k.name != 'label'][0]
        v = getattr(m, kind)
        if kind == 'summary':
            print(' ', labels, v.sample_count, v.sample_sum, [(q.quantile, q.value) for q in v.quantile])
        else:
            created = (v.created_timestamp.seconds, v.created_timestamp.nanos) if kind == 'counter' and v.HasField('created_timestamp') else None
            print(' ', kind, labels, repr(v.value), created)
)");
  auto [decoded, dstatus] =
      run("/usr/bin/python3 " + script + " " + dir.str() + " " + data + " 2>&1");
  ASSERT_EQ(dstatus, 0) << decoded;
  // The script prints labels in the order they were decoded, so this text also fixes their order
  // on the wire. The last column is the creation time as seconds and nanoseconds, None for gauges
  // and for counters without one.
  EXPECT_EQ(decoded,
            "go_gc_duration_seconds SUMMARY 'Pause durations.'\n"
            "  [('kind', 'stw')] 3 0.5 [(0.0, 1e-05), (0.5, 0.125), (1.0, 0.25)]\n"
            "odd_values GAUGE 'Odd values.'\n"
            "  gauge [('k', 'a')] nan None\n"
            "  gauge [('k', 'b')] -inf None\n"
            "  gauge [('k', 'c')] 1234567.0 None\n"
            "process_open_fds GAUGE 'Number of open \\\\ file\\ndescriptors.'\n"
            "  gauge [] 12.0 None\n"
            "promhttp_metric_handler_requests_total COUNTER 'Total number of scrapes by HTTP "
            "status code.'\n"
            "  counter [('code', '200')] 0.0 (1700000000, 123000000)\n"
            "vux_vm_bytes_total COUNTER 'Total bytes through VM tap interface (all traffic)'\n"
            "  counter [('account', 'acc\\\\x\\nb'), ('direction', 'tx'), ('host', 'h1'), ('tap', "
            "'tap0'), ('vm', 'vm\"1')] 1000.0 None\n"
            "  counter [('account', 'unknown'), ('direction', 'rx'), ('host', 'h1'), ('tap', "
            "'tap0'), ('vm', 'vm\"1')] 1.8446744073709552e+19 None\n");
}

// The hand-written wire format against the generated serialiser, byte for byte, on
// families that reach every length and value case: multi-byte varints for long texts and
// large families, creation times before 1970, on a whole second and with nanoseconds,
// empty label values, summaries without quantiles.
TEST(ProtoDelimited, SameBytesAsTheGeneratedSerialiser) {
  auto fams = fixture();
  // A help of 300 bytes needs a two-byte length, since one varint byte reaches only 127.
  auto c = Desc::make("c_total", std::string(300, 'h'), {"i"});
  MetricFamily big{"c_total", c->help(), MetricType::kCounter, {}};
  // Every seventh label value is empty. Each sample takes at least 20 bytes, so the family passes
  // 60000 bytes and its leading length needs three varint bytes.
  for (int i = 0; i < 3000; ++i) {
    big.metrics.push_back(
        sample(c, MetricType::kCounter, i * 1e15, {i % 7 ? std::to_string(i) : ""}));
  }
  // As seconds and nanoseconds these are, in order: -1 and 999000000; -1 and 0; -2 and 500000000;
  // 0 and 0; 5 and 0; 1700000000 and 123000000. Zero parts are left off the wire, so time 0 is a
  // present but empty message, and negative seconds take the full ten varint bytes.
  for (int64_t ms : {int64_t{-1}, int64_t{-1000}, int64_t{-1500}, int64_t{0}, int64_t{5000},
                     int64_t{1700000000123}}) {
    auto m = sample(c, MetricType::kCounter, 1, {"t" + std::to_string(ms)});
    m.createdTimestampMs = ms;
    big.metrics.push_back(m);
  }
  fams.push_back(big);
  auto s = Desc::make("s", "", {});
  MetricFamily bare{"s", "", MetricType::kSummary, {}};
  // 1 << 40 has 41 significant bits and so takes six varint bytes at seven bits each.
  bare.metrics.push_back(newConstSummary(s, 1ull << 40, -2.5, {}, {}).value());
  fams.push_back(bare);

  std::string want;
  for (const auto& fam : fams) {
    auto msg = toProto(fam);
    std::string body = msg.SerializeAsString();
    // The length prefix is worked out here rather than with the encoder's helpers, so a mistake
    // there cannot cancel itself out. Low seven bits go first, with 0x80 marking that more follow:
    // 300 becomes 0xAC 0x02. Testing after the write gives a length of zero its one byte.
    for (uint64_t n = body.size();; n >>= 7) {
      want += static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n);
      if (n < 0x80) break;
    }
    want += body;
  }
  // Size 1 flushes after every sample, 64 after every few, and 32768 lets small families go out
  // whole while the large one is still split.
  for (size_t flushBytes : {size_t{1}, size_t{64}, size_t{32768}}) {
    std::string got = encodeAll(Format::kProtoDelimited, fams, flushBytes);
    ASSERT_EQ(got.size(), want.size()) << flushBytes;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary replies; the flush
    // size is shown instead.
    EXPECT_TRUE(got == want) << flushBytes;
  }
}

// A large family goes out in pieces near the flush size, not as one message.
TEST(ProtoDelimited, StreamsInBoundedPieces) {
  auto d = Desc::make("c_total", "h", {"i"});
  MetricFamily f{"c_total", "h", MetricType::kCounter, {}};
  // A sample with a four-digit label takes 24 bytes on the wire, so about 115 pieces are expected,
  // each at most one sample over 1024. The family's length is sent ahead of its samples, so it has
  // to be computed without building the message.
  for (int i = 0; i < 5000; ++i) {
    f.metrics.push_back(sample(d, MetricType::kCounter, i, {std::to_string(i)}));
  }
  StringOutput out;
  Encoder e(Format::kProtoDelimited, out, 1024);
  ASSERT_TRUE(e.encode(f));
  EXPECT_GT(out.pieces.size(), 50u);
  EXPECT_LT(*std::max_element(out.pieces.begin(), out.pieces.end()), 1024u + 100u);
}

TEST(ProtoText, RenderingsReadBack) {
  auto fams = fixture();
  // The newline in process_open_fds's help is escaped inside its quoted string, so counting
  // newlines does count families.
  std::string compact = encodeAll(Format::kProtoCompactText, fams);
  std::string text = encodeAll(Format::kProtoText, fams);
  // One line per family in the compact form.
  EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), static_cast<long>(fams.size()));
  EXPECT_NE(compact.find("name: \"promhttp_metric_handler_requests_total\""), std::string::npos);
  // The line break after the brace appears only in the multi-line form.
  EXPECT_NE(text.find("created_timestamp {\n"), std::string::npos);
  // Every compact line parses back into the message the delimited form carries.
  size_t start = 0;
  for (const auto& fam : fams) {
    // The newline at `end` is left out of the parsed piece and stepped over below, so `start` is
    // at the next family's first byte.
    size_t end = compact.find('\n', start);
    io::prometheus::client::MetricFamily parsed;
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(compact.substr(start, end - start), &parsed));
    // Serialised bytes are compared because odd_values holds a NaN, which would not equal itself
    // in a comparison of values.
    EXPECT_EQ(parsed.SerializeAsString(), toProto(fam).SerializeAsString()) << fam.name;
    start = end + 1;
  }
}

}  // namespace
}  // namespace vux::prom
