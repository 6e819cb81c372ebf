#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "inventory/inventory.h"
#include "testing/toolkit/log_capture.h"
#include "testing/toolkit/toolkit.h"

namespace vux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Taps = std::vector<TapMapping>;

}  // namespace

void PrintTo(const TapMapping& m, std::ostream* os) { *os << "{" << m.vm << ", " << m.tap << "}"; }

namespace {

// A temp dir for fake programs, and the log captured.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Log messages so far, without their date and time prefix.
  std::vector<std::string> logLines() { return log_.messages(); }

  // A fake virsh: a shell script with `body`, named virsh in its own directory.
  std::string fake(const std::string& body) {
    return testkit::writeProgram(fs::path(dir_) / "bin" / "virsh", body);
  }

  void useNode(const std::string& file) {
    ::setenv("LIBVIRT_DEFAULT_URI", ("test://" VUX_INVENTORY_TESTDATA "/" + file).c_str(), 1);
  }

  testkit::TempDir tmp_{"vux-discovery"};
  const std::string dir_ = tmp_.str();
  // Tests change both; each gets them back as they were.
  const testkit::EnvGuard path_{"PATH"};
  const testkit::EnvGuard uri_{"LIBVIRT_DEFAULT_URI", std::nullopt};
  log::Capture log_;
};

TEST_F(DiscoveryTest, ListsTapsOfTestDriverDomains) {
  useNode("node.xml");
  Taps got = discoverTapMappings();
  Taps want = {
      {"web 1", "tap0a"},
      {"web 1", "tap0b"},
      {"db", "tapshared"},
      {"cache", "tapshared"},
      {"cache", "tapc"},
      // Names that look like options are asked for as themselves: "--domain=other" is not
      // billed for the taps of "other".
      {"--inactive", "tapinact"},
      {"--domain=other", "tapimpostor"},
      {"other", "tapother"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

// Each tap's index is read under the given folder as its domain lists it; a tap without
// one there (or an unreadable one) keeps 0.
TEST_F(DiscoveryTest, RecordsEachTapsIndexFromTheFolderGiven) {
  useNode("node.xml");
  const fs::path net = fs::path(dir_) / "net";
  for (const auto& [tap, text] : {std::pair{"tap0a", "11\n"}, {"tapc", "12\n"}, {"tap0b", "x\n"}}) {
    fs::create_directories(net / tap);
    std::ofstream(net / tap / "ifindex") << text;
  }
  std::map<std::string, uint64_t> got;
  for (const TapMapping& m : discoverTapMappings("virsh", kVirshTimeout, net.string())) {
    got[m.vm + " " + m.tap] = m.ifindex;
  }
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"web 1 tap0a", 11},
                                                  {"web 1 tap0b", 0},
                                                  {"db tapshared", 0},
                                                  {"cache tapshared", 0},
                                                  {"cache tapc", 12},
                                                  {"--inactive tapinact", 0},
                                                  {"--domain=other tapimpostor", 0},
                                                  {"other tapother", 0}}));
}

TEST_F(DiscoveryTest, HostWithoutDomainsGivesEmptyListQuietly) {
  useNode("empty.xml");
  EXPECT_EQ(discoverTapMappings(), Taps{});
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(DiscoveryTest, MissingVirshIsLogged) {
  fs::create_directories(dir_ + "/empty");
  ::setenv("PATH", (dir_ + "/empty").c_str(), 1);
  EXPECT_EQ(discoverTapMappings(), Taps{});
  EXPECT_EQ(logLines(),
            std::vector<std::string>{
                "virsh list failed: exec: \"virsh\": executable file not found in $PATH"});
}

// Names that virsh, asked by name, reads as another domain: "3" as the id of "x", " alpha"
// trimmed as "alpha", a name that is "beta"'s UUID as "beta"; and one with a line feed,
// which a listing of names shows as the two names "beta" and "3". Each VM keeps its own
// tap, under its trimmed name.
TEST_F(DiscoveryTest, EachDomainGetsItsOwnTapsWhateverItsName) {
  useNode("numbered.xml");
  Taps want = {
      {"3", "tap3-0"},          {"beta", "tapbeta-0"},
      {"x", "tapx-0"},          {"alpha", "tapspace-0"},
      {"alpha", "tapalpha-0"},  {"6f3c2a1e-0b7d-4c55-9a10-2b7e5d1c4f00", "tapuuid-0"},
      {"beta\n3", "tapfeed-0"},
  };
  EXPECT_EQ(discoverTapMappings(), want);
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

// A name that holds a line feed, the UUID of "victim" (in upper case) and a blank lists as
// a second line for that UUID. libvirt lists a domain once: the UUID is taken for neither
// name, and the log names it; the other domains keep their taps.
TEST_F(DiscoveryTest, AUUIDListedTwiceIsTakenForNeitherName) {
  useNode("repeated.xml");
  EXPECT_EQ(discoverTapMappings(), (Taps{{"evil", "tapevil-0"}, {"bystander", "tapby-0"}}));
  EXPECT_EQ(logLines(), std::vector<std::string>{"virsh list output: skipped UUID "
                                                 "0B1E4C7A-93D2-4F68-A5E1-7C2D9B3F6A10 listed "
                                                 "more than once"});
}

// Failures a real virsh cannot be made to show, from scripted fakes. Domain "a" has the
// UUID aaaaaaaa-aaaa-..., and so on; each domain's table names one tap after the first
// group of its UUID ("tap-aaaaaaaa" for "a").
TEST_F(DiscoveryTest, FailuresLeaveAShorterList) {
  const auto uuid = [](char c) {
    std::string u(36, c);
    for (size_t i : {8, 13, 18, 23}) u[i] = '-';
    return u;
  };
  const std::string idA = uuid('a'), idB = uuid('b'), idC = uuid('c'), idD = uuid('d');
  const std::string table = "printf ' Interface Type\\n------\\n tap-%.8s x\\n' \"$3\" ;; esac";
  const std::string longLine = "head -c 65536 /dev/zero | tr '\\\\0' x; echo";
  const std::string listAB = "list) printf '" + idA + " a\\n" + idB + " b\\n' ;; ";
  struct Case {
    std::string name, body;
    Taps want;
    std::vector<std::string> log;
    std::chrono::milliseconds limit = 120s;  // far beyond any run but the hanging ones
  } cases[] = {
      {"listing exits 3",
       "echo " + idA + " a; echo boom >&2; exit 3",
       {},
       {"virsh list failed: exit status 3"}},
      {"listing killed by a signal",
       "kill -TERM $$",
       {},
       {"virsh list failed: signal: terminated"}},
      {"listing hangs past the limit",
       "sleep 600",
       {},
       {"virsh list failed: timed out after 300ms"},
       300ms},
      {"one domain's table fails, the others are still asked",
       "case \"$1\" in list) printf '" + idA + " a\\n" + idB + "   b b \\n" + idC +
           " c\\n' ;; domiflist) [ \"$3\" = " + idB + " ] && { echo gone >&2; exit 1; }; " + table,
       {{"a", "tap-aaaaaaaa"}, {"c", "tap-cccccccc"}},
       {"virsh domiflist b b failed: exit status 1"}},
      {"one domain's table hangs",
       "case \"$1\" in " + listAB + "domiflist) [ \"$3\" = " + idA + " ] && sleep 600; " + table,
       {{"b", "tap-bbbbbbbb"}},
       // Long enough for the quick run of "b" on a loaded machine.
       {"virsh domiflist a failed: timed out after 5s"},
       5s},
      {"65,536-byte line in the listing is skipped, later domains read",
       "case \"$1\" in list) echo " + idA + " a; " + longLine + "; echo " + idB +
           " b ;; domiflist) " + table,
       {{"a", "tap-aaaaaaaa"}, {"b", "tap-bbbbbbbb"}},
       {"virsh list output: skipped a line of 65536 bytes"}},
      {"65,536-byte line in a table is skipped, later taps read",
       "case \"$1\" in " + listAB + "domiflist) printf 'h\\n-\\ntap1\\n'; " + longLine +
           "; echo tap2 ;; esac",
       {{"a", "tap1"}, {"a", "tap2"}, {"b", "tap1"}, {"b", "tap2"}},
       {"virsh domiflist a output: skipped a line of 65536 bytes",
        "virsh domiflist b output: skipped a line of 65536 bytes"}},
      {"names from outside are logged with control characters escaped",
       "case \"$1\" in list) printf '" + idA + " a\\033[2J\\rb\\n' ;; domiflist) exit 4 ;; esac",
       {},
       {"virsh domiflist a\\x1b[2J\\rb failed: exit status 4"}},
      // Only a UUID is ever handed back to virsh: a line without one is not asked for.
      {"lines before the first UUID, and a domain without a name, are skipped",
       "case \"$1\" in list) printf '3\\n--all\\n" + idA.substr(1) + " short\\n" + idA +
           "x long\\n" + idB + "\\n" + idC + "  \\n" + idD + " d\\n' ;; domiflist) " + table,
       {{"d", "tap-dddddddd"}},
       {}},
      {"arguments exactly",
       "[ \"$*\" = 'list --uuid --name' ] && { echo '" + idD + "  d '; exit; }; " +
           "[ \"$#\" = 3 ] && [ \"$1 $2 $3\" = 'domiflist --domain " + idD + "' ] && " +
           "printf 'h\\n-\\ntapok\\n'",
       {{"d", "tapok"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::string path = fake(c.body);
    EXPECT_EQ(discoverTapMappings(path, c.limit), c.want);
    EXPECT_EQ(logLines(), c.log);
  }
}

}  // namespace
}  // namespace vux
