#include "accounts/fetch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/test/test_server.h"
#include "log/capture.h"
#include "sanitizer/sanitizer.h"

namespace vux {
namespace {

using testing::accountServer;
using testing::envSetting;

constexpr const char* kToken = "S3cr3t-T0ken-7781";
constexpr const char* kPassword = "pa55-w0rd-1193";

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The composed request URL for `base`, as start-up builds it.
std::string apiURL(const std::string& base) {
  return base + "/api/v1/internal/" + kToken + "/bandwidth/vm_accounts";
}

void clearProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
}

struct fetchRun {
  std::vector<std::string> lines;
  std::string all;
};

// Fetches into `table` (preloaded with old -> table) and returns the log it wrote.
fetchRun fetchInto(accountMapping& table, const std::string& url,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  table.update(std::make_shared<const accountTable>(accountTable{{"old", "table"}}));
  log::capture log;
  fetchVMAccounts(url, {timeout, &table});
  return {log.messages(), log.text()};
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clearProxyEnv();
    server = new accountServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static std::string base(const std::string& kind) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/" + kind;
  }
  static accountServer* server;
};
accountServer* FetchTest::server = nullptr;

TEST_F(FetchTest, EachAnswerLogsOneLineAndAppliesOnlySuccess) {
  const accountTable unchanged = {{"old", "table"}};
  const accountTable served = {{"vm1", "acme"}, {"vm2", "globex"}};
  const std::string loopURL = apiURL(base("loop"));
  struct row {
    std::string kind, wantLine;
    accountTable wantAfter;
  };
  const std::vector<row> rows = {
      {"ok", "Updated VM account mapping: 2 VMs", served},
      {"gzip", "Updated VM account mapping: 2 VMs", served},
      {"redirect/3", "Updated VM account mapping: 2 VMs", served},
      {"redirect/9", "Updated VM account mapping: 2 VMs", served},  // 10 requests in all
      {"json/" + hex("{}"), "Updated VM account mapping: 0 VMs", {}},
      {"json/" + hex("null"), "Updated VM account mapping: 0 VMs", {}},
      {"json/" + hex(R"({"a":null,"b":"x","a":"y"})"),
       "Updated VM account mapping: 2 VMs",
       {{"a", "y"}, {"b", "x"}}},
      {"json/" + hex(R"({"a":"x","b":1})"),
       "Failed to parse Corvane VM accounts JSON: cannot decode number as account name", unchanged},
      {"json/", "Failed to parse Corvane VM accounts JSON: unexpected end of JSON input",
       unchanged},
      {"status/204", "Corvane VM accounts API returned 204", unchanged},
      {"status/201", "Corvane VM accounts API returned 201", unchanged},
      {"status/500", "Corvane VM accounts API returned 500", unchanged},
      {"noloc", "Corvane VM accounts API returned 302", unchanged},
      {"redirect/10",
       "Failed to fetch VM accounts from Corvane: Get \"" + base("ok") +
           "/api/v1/internal/***/bandwidth/vm_accounts\": stopped after 10 redirects",
       unchanged},
      {"loop",
       "Failed to fetch VM accounts from Corvane: Get \"" + base("loop") +
           "/api/v1/internal/***/bandwidth/vm_accounts\": stopped after 10 redirects",
       unchanged},
      {"badgzip", "Failed to read Corvane response: ...", unchanged},
      {"cut", "Failed to read Corvane response: ...", unchanged},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.kind);
    accountMapping table;
    fetchRun run = fetchInto(table, apiURL(base(c.kind)));
    ASSERT_EQ(run.lines.size(), 1u) << run.all;
    if (c.wantLine.ends_with("...")) {
      EXPECT_TRUE(run.lines[0].starts_with(c.wantLine.substr(0, c.wantLine.size() - 3)))
          << run.lines[0];
    } else {
      EXPECT_EQ(run.lines[0], c.wantLine);
    }
    EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
    std::shared_lock lock(table.mu);
    EXPECT_EQ(table.data ? *table.data : accountTable{}, c.wantAfter);
  }
}

TEST_F(FetchTest, RedirectLoopStopsAtTheTenthRequest) {
  accountMapping counts, table;
  fetchInto(counts, apiURL(base("count/loop")));
  const int before = std::stoi(counts.get("loop"));
  fetchInto(table, apiURL(base("loop")));
  fetchInto(counts, apiURL(base("count/loop")));
  EXPECT_EQ(std::stoi(counts.get("loop")) - before, 10);
}

TEST_F(FetchTest, TimeLimitBeforeHeadersAndWhileReadingBody) {
  const auto limit = std::chrono::milliseconds(1000);
  accountMapping table;
  fetchRun slow = fetchInto(table, apiURL(base("slowheaders/4")), limit);
  ASSERT_EQ(slow.lines.size(), 1u);
  EXPECT_EQ(slow.lines[0], "Failed to fetch VM accounts from Corvane: Get \"" +
                               base("slowheaders/4") +
                               "/api/v1/internal/***/bandwidth/vm_accounts\": overall time limit "
                               "exceeded while awaiting headers");
  fetchRun stall = fetchInto(table, apiURL(base("stall/4")), limit);
  ASSERT_EQ(stall.lines.size(), 1u);
  EXPECT_EQ(stall.lines[0],
            "Failed to read Corvane response: request cancelled by the overall time limit while "
            "reading body");
  EXPECT_EQ(table.get("old"), "table");
  // Within the limit the same delay is fine.
  fetchRun patient = fetchInto(table, apiURL(base("slowheaders/0.3")), limit);
  EXPECT_EQ(patient.lines, std::vector<std::string>{"Updated VM account mapping: 2 VMs"});
}

TEST_F(FetchTest, RequestCarriesOnlyTheExpectedHeaders) {
  accountMapping seen;
  fetchInto(seen, apiURL(base("echo")));
  EXPECT_EQ(seen.get("accept"), "unknown");
  EXPECT_EQ(seen.get("accept-encoding"), "gzip");
  EXPECT_EQ(seen.get("authorization"), "unknown");
  EXPECT_EQ(seen.get("cookie"), "unknown");
  EXPECT_EQ(seen.get("referer"), "unknown");
  EXPECT_NE(seen.get("user-agent"), "unknown");

  // User-info in the base URL becomes Basic authorization.
  const std::string port = std::to_string(server->port());
  const std::string withUser = std::string("http://corvane:") + kPassword + "@127.0.0.1:" + port;
  fetchRun run = fetchInto(seen, apiURL(withUser + "/echo"));
  // "corvane:pa55-w0rd-1193" in base64.
  EXPECT_EQ(seen.get("authorization"), "Basic Y29ydmFuZTpwYTU1LXcwcmQtMTE5Mw==");
  EXPECT_EQ(run.all.find(kPassword), std::string::npos);
}

TEST_F(FetchTest, DefaultTargetIsTheProcessTable) {
  log::capture log;
  fetchVMAccounts(apiURL(base("ok")));
  EXPECT_EQ(vmAccounts.get("vm2"), "globex");
}

TEST_F(FetchTest, FailedExchangesNameTheMaskedURL) {
  const std::string port = std::to_string(server->port());
  const std::string userBase = std::string("http://corvane:") + kPassword + "@127.0.0.1:1";
  const struct {
    const char* name;
    std::string url, wantPrefix;
  } cases[] = {
      {"connection refused", apiURL("http://127.0.0.1:1"),
       "Failed to fetch VM accounts from Corvane: Get "
       "\"http://127.0.0.1:1/api/v1/internal/***/bandwidth/vm_accounts\": "},
      {"password in user-info", apiURL(userBase),
       "Failed to fetch VM accounts from Corvane: Get "
       "\"http://corvane:***@127.0.0.1:1/api/v1/internal/***/bandwidth/vm_accounts\": "},
      {"unsupported scheme", apiURL("ftp://127.0.0.1:" + port),
       "Failed to fetch VM accounts from Corvane: Get \"ftp://127.0.0.1:" + port +
           "/api/v1/internal/***/bandwidth/vm_accounts\": unsupported protocol scheme \"ftp\""},
      {"unparsable URL", apiURL("http://[::1"),
       "Failed to fetch VM accounts from Corvane: parse "
       "\"http://[::1/api/v1/internal/***/bandwidth/vm_accounts\": "},
      {"unresolvable host", apiURL("http://corvane.invalid"),
       "Failed to fetch VM accounts from Corvane: Get "
       "\"http://corvane.invalid/api/v1/internal/***/bandwidth/vm_accounts\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accountMapping table;
    fetchRun run = fetchInto(table, c.url);
    ASSERT_EQ(run.lines.size(), 1u) << run.all;
    EXPECT_TRUE(run.lines[0].starts_with(c.wantPrefix)) << run.lines[0];
    if (c.wantPrefix.ends_with(": ")) {
      EXPECT_GT(run.lines[0].size(), c.wantPrefix.size()) << "a cause follows";
    }
    EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
    EXPECT_EQ(run.all.find(kPassword), std::string::npos) << run.all;
    EXPECT_EQ(table.get("old"), "table");
  }
}

// The token may come back in another spelling than the composed URL's (unescaped, or
// with lower-case escapes) in a redirect location, and a location may carry a password
// in a form the client cannot parse: no spelling of either reaches the log.
TEST_F(FetchTest, SecretsStayHiddenInEverySpelling) {
  const std::string escapedToken = "Odd%20t0k%2Fen%0A";  // "Odd t0k/en\n", escaped
  const std::string port = std::to_string(server->port());
  const struct {
    const char* name;
    std::string location;
  } cases[] = {
      {"unescaped token", "http://127.0.0.1:1/x/Odd t0k/en%0A/y"},
      {"lower-case escapes", "http://127.0.0.1:1/api/v1/internal/Odd%20t0k%2fen%0a/z"},
      {"escaped letters", "http://127.0.0.1:1/api/v1/internal/%4Fdd%20t0k%2Fen%0A/z"},
      {"password in an unparsable location",
       std::string("http://corvane:") + kPassword + "@[::1/x"},
      {"escaped password in an unparsable location", "http://corvane:pa55%2Dw0rd-1193@[::1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accountMapping table;
    std::string url = "http://127.0.0.1:" + port + "/moved/";
    url += hex(c.location);
    url += "/api/v1/internal/" + escapedToken + "/bandwidth/vm_accounts";
    fetchRun run = fetchInto(table, url);
    ASSERT_EQ(run.lines.size(), 1u) << run.all;
    EXPECT_TRUE(run.lines[0].starts_with("Failed to fetch VM accounts from Corvane: Get \""))
        << run.all;
    EXPECT_EQ(run.all.find("Odd"), std::string::npos) << run.all;
    EXPECT_EQ(run.all.find("dd%20"), std::string::npos) << run.all;
    EXPECT_EQ(run.all.find("w0rd"), std::string::npos) << run.all;
    EXPECT_EQ(table.get("old"), "table");
  }
}

// An answer larger than the memory the daemon may take is a read failure: one log line,
// the table unchanged, and the process carries on.
TEST_F(FetchTest, BodyBeyondMemoryIsAReadFailure) {
  if (sanitizer::kActive) {
    GTEST_SKIP() << sanitizer::kActive
                 << " reserves address space of its own: an address-space limit measures it";
  }
  const std::string url = apiURL(base("endless"));
  EXPECT_EXIT(
      {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::getpagesize() + (192 << 20);
        ::setrlimit(RLIMIT_AS, &lim);
        accountMapping table;
        fetchRun run = fetchInto(table, url, std::chrono::seconds(60));
        bool ok = run.lines.size() == 1 &&
                  run.lines[0].starts_with("Failed to read Corvane response: ") &&
                  table.get("old") == "table";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecretList, MasksEveryOccurrence) {
  secretList secrets;
  secrets.add(tokenOf(apiURL("https://h")));
  secrets.add(passwordOf("https://u:pw@h/x"));
  secrets.add("");  // an empty secret masks nothing
  EXPECT_EQ(secrets.mask(std::string("a ") + kToken + " b " + kToken + "c pw"), "a *** b ***c ***");
  EXPECT_EQ(tokenOf("https://h/base/api/v1/internal/t/o/k/bandwidth/vm_accounts"), "t/o/k");
  EXPECT_EQ(passwordOf("https://user@h/p:q@r"), "");
}

class TlsFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clearProxyEnv();
    dir = new testing::tempDir();
    ASSERT_TRUE(testing::makeTestCertificates(dir->path()));
    server = new accountServer(
        {"--cert", dir->path() + "/server.pem", "--key", dir->path() + "/server.key"});
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  static std::string base(const std::string& host) {
    return "https://" + host + ":" + std::to_string(server->port()) + "/ok";
  }
  static testing::tempDir* dir;
  static accountServer* server;
};
testing::tempDir* TlsFetchTest::dir = nullptr;
accountServer* TlsFetchTest::server = nullptr;

TEST_F(TlsFetchTest, VerifiesAgainstTheTrustedRoots) {
  const struct {
    const char* name;
    std::string caFile, host, wantPrefix;
  } cases[] = {
      {"trusted CA, IP", dir->path() + "/ca.pem", "127.0.0.1", "Updated VM account mapping: 2 VMs"},
      {"trusted CA, name", dir->path() + "/ca.pem", "localhost",
       "Updated VM account mapping: 2 VMs"},
      {"unknown CA", dir->path() + "/other-ca.pem", "127.0.0.1",
       "Failed to fetch VM accounts from Corvane: Get \"" + base("127.0.0.1") +
           "/api/v1/internal/***/bandwidth/vm_accounts\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envSetting ca("SSL_CERT_FILE", c.caFile);
    accountMapping table;
    fetchRun run = fetchInto(table, apiURL(base(c.host)));
    ASSERT_EQ(run.lines.size(), 1u) << run.all;
    EXPECT_TRUE(run.lines[0].starts_with(c.wantPrefix)) << run.lines[0];
    EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
  }
}

TEST_F(TlsFetchTest, SystemRootsDoNotTrustTheTestCA) {
  accountMapping table;
  fetchRun run = fetchInto(table, apiURL(base("127.0.0.1")));
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(run.lines[0].starts_with("Failed to fetch VM accounts from Corvane: ")) << run.all;
  EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
}

TEST_F(FetchTest, ProxyFromTheEnvironment) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
  const std::string remote = apiURL("http://corvane.invalid/ok");
  const std::string local = apiURL(base("ok"));
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    const char* wantKey;  // "proxied" when the proxy answered, "vm1" when direct
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, remote, "proxied"},
      {"http_proxy", {{"http_proxy", proxy}}, remote, "proxied"},
      {"NO_PROXY excludes the host",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "127.0.0.1"}},
       local,
       "vm1"},
      {"no_proxy excludes the host",
       {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", "127.0.0.1"}},
       local,
       "vm1"},
      {"HTTPS_PROXY is not for http URLs", {{"HTTPS_PROXY", "http://127.0.0.1:1"}}, local, "vm1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<envSetting>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<envSetting>(name, value));
    accountMapping table;
    fetchRun run = fetchInto(table, c.url);
    EXPECT_NE(table.get(c.wantKey), "unknown") << run.all;
  }
  accountMapping table;
  envSetting viaProxy("HTTP_PROXY", proxy);
  fetchInto(table, remote);
  EXPECT_EQ(table.get("proxied"), remote) << "the proxy saw the whole request URL";
}

}  // namespace
}  // namespace vux
