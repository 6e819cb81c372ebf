#include "accounts/fetch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/secrets.h"
#include "accounts/test/test_server.h"
#include "accounts/url.h"
#include "testing/toolkit/log_capture.h"
#include "testing/toolkit/sanitizer.h"
#include "testing/toolkit/toolkit.h"

namespace vux {
namespace {

using testing::AccountServer;
using testkit::EnvGuard;

constexpr const char* kToken = "S3cr3t-T0ken-7781";
constexpr const char* kPassword = "pa55-w0rd-1193";

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The composed request URL for `base`, as start-up builds it.
std::string apiURL(const std::string& base) { return accountsURL(base, kToken); }

void clearProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
}

struct FetchRun {
  std::vector<std::string> lines;
  std::string all;
};

// Fetches into `table` (preloaded with old -> table) and returns the log it wrote.
FetchRun fetchInto(AccountMapping& table, const std::string& url,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  table.replace(std::make_shared<const AccountTable>(AccountTable{{"old", "table"}}));
  log::Capture log;
  fetchVMAccounts(url, {timeout, &table});
  return {log.messages(), log.text()};
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clearProxyEnv();
    server = new AccountServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static std::string base(const std::string& kind) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/" + kind;
  }
  static AccountServer* server;
};
AccountServer* FetchTest::server = nullptr;

TEST_F(FetchTest, EachAnswerLogsOneLineAndAppliesOnlySuccess) {
  const AccountTable unchanged = {{"old", "table"}};
  const AccountTable served = {{"vm1", "acme"}, {"vm2", "globex"}};
  const std::string loopURL = apiURL(base("loop"));
  struct Row {
    std::string kind, wantLine;
    AccountTable wantAfter;
  };
  const std::vector<Row> rows = {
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
    AccountMapping table;
    FetchRun run = fetchInto(table, apiURL(base(c.kind)));
    ASSERT_EQ(run.lines.size(), 1u) << run.all;
    if (c.wantLine.ends_with("...")) {
      EXPECT_TRUE(run.lines[0].starts_with(c.wantLine.substr(0, c.wantLine.size() - 3)))
          << run.lines[0];
    } else {
      EXPECT_EQ(run.lines[0], c.wantLine);
    }
    EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
    EXPECT_EQ(*table.snapshot(), c.wantAfter);
  }
}

TEST_F(FetchTest, RedirectLoopStopsAtTheTenthRequest) {
  AccountMapping counts, table;
  fetchInto(counts, apiURL(base("count/loop")));
  const int before = std::stoi(counts.get("loop"));
  fetchInto(table, apiURL(base("loop")));
  fetchInto(counts, apiURL(base("count/loop")));
  EXPECT_EQ(std::stoi(counts.get("loop")) - before, 10);
}

TEST_F(FetchTest, TimeLimitBeforeHeadersAndWhileReadingBody) {
  const auto limit = std::chrono::milliseconds(1000);
  AccountMapping table;
  FetchRun slow = fetchInto(table, apiURL(base("slowheaders/4")), limit);
  ASSERT_EQ(slow.lines.size(), 1u);
  EXPECT_EQ(slow.lines[0], "Failed to fetch VM accounts from Corvane: Get \"" +
                               base("slowheaders/4") +
                               "/api/v1/internal/***/bandwidth/vm_accounts\": overall time limit "
                               "exceeded while awaiting headers");
  FetchRun stall = fetchInto(table, apiURL(base("stall/4")), limit);
  ASSERT_EQ(stall.lines.size(), 1u);
  EXPECT_EQ(stall.lines[0],
            "Failed to read Corvane response: request cancelled by the overall time limit while "
            "reading body");
  EXPECT_EQ(table.get("old"), "table");
  // Within the limit the same delay is fine.
  FetchRun patient = fetchInto(table, apiURL(base("slowheaders/0.3")), limit);
  EXPECT_EQ(patient.lines, std::vector<std::string>{"Updated VM account mapping: 2 VMs"});
}

TEST_F(FetchTest, RequestCarriesOnlyTheExpectedHeaders) {
  AccountMapping seen;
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
  FetchRun run = fetchInto(seen, apiURL(withUser + "/echo"));
  // "corvane:pa55-w0rd-1193" in base64.
  EXPECT_EQ(seen.get("authorization"), "Basic Y29ydmFuZTpwYTU1LXcwcmQtMTE5Mw==");
  EXPECT_EQ(run.all.find(kPassword), std::string::npos);
}

TEST_F(FetchTest, DefaultTargetIsTheProcessTable) {
  log::Capture log;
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
    AccountMapping table;
    FetchRun run = fetchInto(table, c.url);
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
    AccountMapping table;
    std::string url = "http://127.0.0.1:" + port + "/moved/";
    url += hex(c.location);
    url += "/api/v1/internal/" + escapedToken + "/bandwidth/vm_accounts";
    FetchRun run = fetchInto(table, url);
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
        AccountMapping table;
        FetchRun run = fetchInto(table, url, std::chrono::seconds(60));
        bool ok = run.lines.size() == 1 &&
                  run.lines[0].starts_with("Failed to read Corvane response: ") &&
                  table.get("old") == "table";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every failure path that logs a URL or a transport's own text, once for each way the
// token and a base-URL password (both holding "%") can be spelt in the URL: no spelling
// of either, nor of a proxy's password, reaches the log.
TEST_F(FetchTest, NoSpellingOfASecretReachesTheLog) {
  // The token "Zq%4k/\u00e9" and the password "Pw%Yy": a "%" that starts no escape, a
  // slash and a character beyond ASCII.
  const struct {
    const char* name;
    std::string token, password;
  } spellings[] = {
      {"upper-case escapes", "Zq%254k%2F%C3%A9", "Pw%25Yy"},
      {"lower-case escapes", "Zq%254k%2f%c3%a9", "Pw%25Yy"},
      {"escaped letters", "%5Aq%254%6B%2F%C3%a9", "%50w%25%59y"},
      {"as written", "Zq%4k%2F\u00e9", "Pw%Yy"},
  };
  // Texts that must never appear: each secret's distinctive part, raw and escaped.
  const std::vector<std::string> forbidden = {
      "Zq",       "%5Aq",      "%5aq",       "\\u005aq", "4k/",     "4k%2",    "%254k",
      "%254K",    "Pw%",       "%50w",       "w%25Y",    "w%Yy",    "Yy",      "\\u00e9",
      "Px-Pr0xy", "Px%2DPr0x", "Px%2dPr0xy", "Gph-S3c",  "Gph%2DS", "Gph%2dS",
  };
  const std::string port = std::to_string(server->port());
  const std::string refused = "http://127.0.0.1:1";
  const struct {
    const char* name;
    std::function<std::string(const std::string&, const std::string&)> url;
    std::vector<std::pair<std::string, std::string>> env = {};
    std::chrono::milliseconds limit = std::chrono::seconds(10);
  } paths[] = {
      {"connection refused",
       [&](auto& t, auto& p) { return "http://u:" + p + "@127.0.0.1:1/api/v1/internal/" + t; }},
      {"DNS failure",
       [&](auto& t, auto& p) { return "http://u:" + p + "@corvane.invalid/api/v1/internal/" + t; }},
      {"TLS failure (plain server)",
       [&](auto& t, auto& p) {
         return "https://u:" + p + "@127.0.0.1:" + port + "/ok/api/v1/internal/" + t;
       }},
      {"slow server",
       [&](auto& t, auto& p) {
         return "http://u:" + p + "@127.0.0.1:" + port + "/slowheaders/3/api/v1/internal/" + t;
       },
       {},
       std::chrono::milliseconds(500)},
      {"redirect echoing the secrets",
       [&](auto& t, auto& p) {
         const std::string echo = refused + "/x/" + t + "/y?p=" + p;
         return "http://u:" + p + "@127.0.0.1:" + port + "/moved/" + hex(echo) +
                "/api/v1/internal/" + t;
       }},
      {"proxy refuses",
       [&](auto& t, auto& p) { return "http://u:" + p + "@corvane.invalid/api/v1/internal/" + t; },
       {{"HTTP_PROXY", "http://px:Px-Pr0xy@127.0.0.1:1"}}},
      {"proxy without scheme",
       [&](auto& t, auto& p) { return "http://u:" + p + "@corvane.invalid/api/v1/internal/" + t; },
       {{"http_proxy", "px:Px-Pr0xy@127.0.0.1:1"}}},
      {"gopher proxy",
       [&](auto& t, auto& p) { return "http://u:" + p + "@corvane.invalid/api/v1/internal/" + t; },
       {{"HTTP_PROXY", "gopher://px:Gph-S3c@127.0.0.1:1"}}},
      {"bad URL", [&](auto& t, auto& p) { return "http://u:" + p + "@[::1/api/v1/internal/" + t; }},
  };
  for (const auto& path : paths) {
    for (const auto& spelling : spellings) {
      SCOPED_TRACE(std::string(path.name) + ", " + spelling.name);
      std::vector<std::unique_ptr<EnvGuard>> env;
      for (const auto& [name, value] : path.env) {
        env.push_back(std::make_unique<EnvGuard>(name, value));
      }
      AccountMapping table;
      const std::string url =
          path.url(spelling.token, spelling.password) + "/bandwidth/vm_accounts";
      FetchRun run = fetchInto(table, url, path.limit);
      ASSERT_EQ(run.lines.size(), 1u) << run.all;
      EXPECT_TRUE(run.lines[0].starts_with("Failed to fetch VM accounts from Corvane: "))
          << run.all;
      EXPECT_NE(run.all.find("***"), std::string::npos) << run.all;
      for (const std::string& f : forbidden) {
        EXPECT_EQ(run.all.find(f), std::string::npos) << f << " in " << run.all;
      }
      EXPECT_EQ(table.get("old"), "table");
    }
  }
}

TEST(SecretList, MasksEverySpelling) {
  SecretList secrets;
  secrets.add("Zq%254k%2F%C3%A9\"");  // "Zq%4k/\u00e9\"" as it stands in a URL
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"raw", "a Zq%4k/\u00e9\" b"},
      {"upper-case URL escapes", "a Zq%254k%2F%C3%A9%22 b"},
      {"lower-case URL escapes", "a %5aq%254k%2f%c3%a9%22 b"},
      {"JSON escapes", "a Zq%4k\\/\\u00E9\\\" b"},
      {"JSON escapes, lower-case hex", "a \\u005aq\\u00254k\\u002f\\u00e9\\u0022 b"},
      {"quoting escapes per byte", "a Zq%4k/\\xc3\\xA9\\\" b"},
      {"mixed", "a Z%71%4k\\/%C3%a9\\\" b"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets.mask(c.text), "a *** b") << c.name;
  SecretList astral;
  astral.add("k\xF0\x9F\x98\x80");
  EXPECT_EQ(astral.mask("<k\\ud83d\\ude00>"), "<***>");
  EXPECT_EQ(astral.mask("<k%F0%9F%98%80>"), "<***>");
  EXPECT_EQ(astral.mask("<k\\ud83d>"), "<k\\ud83d>");
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

// An answer beyond the body cap, however small on the wire, fails as a read failure with
// one line, leaves the table, keeps the peak resident memory low and hands memory back.
// Each case runs in a process of its own, so the peak is that of the fetch alone.
TEST_F(FetchTest, BodyCapHoldsMemoryDown) {
  const struct {
    const char* name;
    std::string kind;
    std::string wantLine;
  } cases[] = {
      {"gzip bomb of 256 MiB", "bomb/256",
       "Failed to read Corvane response: response body exceeds 64 MiB after decompression"},
      {"endless body", "endless",
       "Failed to read Corvane response: response body exceeds 64 MiB after decompression"},
      {"account name of 1 GiB", "bigname/1024",
       "Failed to read Corvane response: response body exceeds 64 MiB after decompression"},
      {"body just under the cap", "bigname/63", "Updated VM account mapping: 1 VMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = apiURL(base(c.kind));
    auto fetchAndMeasure = [&] {
      const long before = statusKiB("VmRSS:");
      AccountMapping table;
      FetchRun run = fetchInto(table, url, std::chrono::seconds(60));
      const long peak = statusKiB("VmHWM:");
      const long after = statusKiB("VmRSS:");
      const bool success = c.wantLine.starts_with("Updated");
      const bool kept = success || table.get("old") == "table";
      // The one table of 63 MiB that succeeds is still held; nothing else is.
      const long held = success ? 64 * 1024 : 0;
      fprintf(stderr, "peak %ld KiB, before %ld KiB, after %ld KiB; %s\n", peak, before, after,
              run.all.c_str());
      // A sanitizer's shadow memory and quarantine change the figures, not the outcome.
      const bool figuresOk = sanitizer::kActive != nullptr ||
                             (peak < 200L * 1024 && after < before + held + 16L * 1024);
      const bool ok = run.lines == std::vector<std::string>{c.wantLine} && kept && figuresOk;
      std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(fetchAndMeasure(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(AccountsURL, Table) {
  struct Case {
    const char *base, *token, *want;
  } cases[] = {
      {"https://h", "tok", "https://h/api/v1/internal/tok/bandwidth/vm_accounts"},
      {"https://h/", "tok", "https://h//api/v1/internal/tok/bandwidth/vm_accounts"},
      {"not a url", "A-z_0.9~", "not a url/api/v1/internal/A-z_0.9~/bandwidth/vm_accounts"},
      // A token cannot change which resource is asked for.
      {"https://h", "../../x?y#z",
       "https://h/api/v1/internal/..%2F..%2Fx%3Fy%23z/bandwidth/vm_accounts"},
      {"https://h", "a b/c", "https://h/api/v1/internal/a%20b%2Fc/bandwidth/vm_accounts"},
  };
  for (const auto& c : cases) EXPECT_EQ(accountsURL(c.base, c.token), c.want) << c.token;
}

// The client finds the token of the URL start-up built, whatever the token holds, so
// that it is masked in every line.
TEST(AccountsURL, TokenComesBackOutOfTheURL) {
  for (const char* token :
       {"tok", "A-z_0.9~", "../../x?y#z", "a b/c", "/bandwidth/vm_accounts", "%41", "\xff\n"}) {
    const std::string url = accountsURL("https://h/base", token);
    EXPECT_EQ(percentDecode(tokenOf(url)), token) << url;
    SecretList secrets;
    secrets.add(tokenOf(url));
    const std::string masked = secrets.mask("Get " + url);
    EXPECT_TRUE(masked.starts_with("Get https://h/base/api/v1/internal/***")) << masked;
    EXPECT_EQ(masked.find(tokenOf(url)), std::string::npos) << masked;
  }
}

TEST(SecretList, MasksEveryOccurrence) {
  SecretList secrets;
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
    dir = new testkit::TempDir();
    ASSERT_TRUE(testing::makeTestCertificates(dir->str()));
    server = new AccountServer(
        {"--cert", dir->str() + "/server.pem", "--key", dir->str() + "/server.key"});
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  static std::string base(const std::string& host) {
    return "https://" + host + ":" + std::to_string(server->port()) + "/ok";
  }
  static testkit::TempDir* dir;
  static AccountServer* server;
};
testkit::TempDir* TlsFetchTest::dir = nullptr;
AccountServer* TlsFetchTest::server = nullptr;

TEST_F(TlsFetchTest, VerifiesAgainstTheTrustedRoots) {
  const struct {
    const char* name;
    std::string caFile, host, wantPrefix;
  } cases[] = {
      {"trusted CA, IP", dir->str() + "/ca.pem", "127.0.0.1", "Updated VM account mapping: 2 VMs"},
      {"trusted CA, name", dir->str() + "/ca.pem", "localhost",
       "Updated VM account mapping: 2 VMs"},
      {"unknown CA", dir->str() + "/other-ca.pem", "127.0.0.1",
       "Failed to fetch VM accounts from Corvane: Get \"" + base("127.0.0.1") +
           "/api/v1/internal/***/bandwidth/vm_accounts\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard ca("SSL_CERT_FILE", c.caFile);
    AccountMapping table;
    FetchRun run = fetchInto(table, apiURL(base(c.host)));
    ASSERT_EQ(run.lines.size(), 1u) << run.all;
    EXPECT_TRUE(run.lines[0].starts_with(c.wantPrefix)) << run.lines[0];
    EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
  }
}

// The token stands in the path, so a redirect off TLS is refused before any request is
// sent to its target; one from TLS to TLS is followed as usual.
TEST_F(TlsFetchTest, RedirectOffTlsIsRefusedBeforeAnyRequest) {
  EnvGuard ca("SSL_CERT_FILE", dir->str() + "/ca.pem");
  AccountServer plain;
  const std::string tls = "https://127.0.0.1:" + std::to_string(server->port());
  const std::string probe = "http://127.0.0.1:" + std::to_string(plain.port());
  auto hits = [&] {
    AccountMapping counts;
    fetchInto(counts, apiURL(probe + "/count/probe"));
    return counts.get("probe");
  };
  const struct {
    const char* name;
    std::string location, wantLine;
  } cases[] = {
      {"https to http", probe + "/probe/api/v1/internal/" + kToken + "/bandwidth/vm_accounts",
       "Failed to fetch VM accounts from Corvane: Get \"" + probe +
           "/probe/api/v1/internal/***/bandwidth/vm_accounts\": redirect from https to \"http\" "
           "refused"},
      {"https to https", tls + "/ok/api/v1/internal/" + kToken + "/bandwidth/vm_accounts",
       "Updated VM account mapping: 2 VMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountMapping table;
    FetchRun run = fetchInto(table, tls + "/moved/" + hex(c.location) + "/api/v1/internal/" +
                                        kToken + "/bandwidth/vm_accounts");
    EXPECT_EQ(run.lines, std::vector<std::string>{c.wantLine});
    EXPECT_EQ(run.all.find(kToken), std::string::npos) << run.all;
  }
  EXPECT_EQ(hits(), "0") << "no request reached the plain server";
  AccountMapping table;
  FetchRun direct = fetchInto(table, apiURL(probe + "/probe"));
  EXPECT_EQ(hits(), "1") << "the probe counts what reaches it";
}

TEST_F(TlsFetchTest, SystemRootsDoNotTrustTheTestCA) {
  AccountMapping table;
  FetchRun run = fetchInto(table, apiURL(base("127.0.0.1")));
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
    std::vector<std::unique_ptr<EnvGuard>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvGuard>(name, value));
    AccountMapping table;
    FetchRun run = fetchInto(table, c.url);
    EXPECT_NE(table.get(c.wantKey), "unknown") << run.all;
  }
  AccountMapping table;
  EnvGuard viaProxy("HTTP_PROXY", proxy);
  fetchInto(table, remote);
  EXPECT_EQ(table.get("proxied"), remote) << "the proxy saw the whole request URL";
}

}  // namespace
}  // namespace vux
