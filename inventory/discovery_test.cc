#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Failures a real virsh cannot be made to show, from scripted fakes. Each domain's table
// names one tap after the domain ("tap-a" for "a").
TEST_F(DiscoveryTest, FailuresLeaveAShorterList) {
  const std::string table = "printf ' Interface Type\\n------\\n tap-%s x\\n' \"$3\" ;; esac";
  const std::string longLine = "head -c 65536 /dev/zero | tr '\\\\0' x; echo";
  struct Case {
    std::string name, body;
    Taps want;
    std::vector<std::string> log;
    std::chrono::milliseconds limit = 120s;  // far beyond any run but the hanging ones
  } cases[] = {
      {"listing exits 3",
       "echo a; echo boom >&2; exit 3",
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
       "case \"$1\" in list) printf 'a\\n  b b \\nc\\n' ;; domiflist) [ \"$3\" = 'b b' ] && "
       "{ echo gone >&2; exit 1; }; printf 'h\\n-\\ntap-%s\\n' \"$3\" ;; esac",
       {{"a", "tap-a"}, {"c", "tap-c"}},
       {"virsh domiflist b b failed: exit status 1"}},
      {"one domain's table hangs",
       "case \"$1\" in list) printf 'a\\nb\\n' ;; domiflist) [ \"$3\" = a ] && sleep 600; " + table,
       {{"b", "tap-b"}},
       // Long enough for the quick run of "b" on a loaded machine.
       {"virsh domiflist a failed: timed out after 5s"},
       5s},
      {"65,536-byte line in the listing is skipped, later domains read",
       "case \"$1\" in list) echo a; " + longLine + "; echo b ;; domiflist) " + table,
       {{"a", "tap-a"}, {"b", "tap-b"}},
       {"virsh list output: skipped a line of 65536 bytes"}},
      {"65,536-byte line in a table is skipped, later taps read",
       "case \"$1\" in list) printf 'a\\nb\\n' ;; domiflist) printf 'h\\n-\\ntap1\\n'; " +
           longLine + "; echo tap2 ;; esac",
       {{"a", "tap1"}, {"a", "tap2"}, {"b", "tap1"}, {"b", "tap2"}},
       {"virsh domiflist a output: skipped a line of 65536 bytes",
        "virsh domiflist b output: skipped a line of 65536 bytes"}},
      {"names from outside are logged with control characters escaped",
       "case \"$1\" in list) printf 'a\\033[2J\\rb\\n' ;; domiflist) exit 4 ;; esac",
       {},
       {"virsh domiflist a\\x1b[2J\\rb failed: exit status 4"}},
      {"arguments exactly",
       "[ \"$*\" = 'list --name' ] && { echo ' d '; exit; }; " +
           std::string("[ \"$#\" = 3 ] && [ \"$1 $2 $3\" = 'domiflist --domain d' ] && ") +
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
