#include "accounts/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "accounts/url.h"
#include "httpc/exchange.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;

struct UrlHandle {
  CURLU* h;
  explicit UrlHandle(CURLU* handle) : h(handle) {}
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(h, which, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The secrets are masked before quoting, which would change how they are spelt.
std::string failed(const SecretList& secrets, const std::string& op, const std::string& url,
                   const std::string& cause) {
  return secrets.mask(fmt::format("Failed to fetch VM accounts from Corvane: {} {}: {}", op,
                                  text::goQuote(secrets.mask(url)), secrets.mask(cause)));
}

}  // namespace

FetchOutcome runFetch(const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const auto deadline = Steady::now() + timeout;

  FetchOutcome out;
  SecretList& secrets = out.secrets;
  secrets.add(tokenOf(url));
  secrets.add(passwordOf(url));
  // A proxy's own password may come back in a transport error.
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (const char* value = std::getenv(name); value != nullptr) secrets.add(passwordOf(value));
  }

  UrlHandle current(curl_url());
  if (CURLUcode rc = curl_url_set(current.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    out.body = fail(failed(secrets, "parse", url, curl_url_strerror(rc)));
    return out;
  }
  std::string shown = url;  // the URL of the request as the log names it
  for (int request = 1;; ++request) {
    std::string scheme = current.part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
      out.body = fail(
          failed(secrets, "Get", shown, "unsupported protocol scheme " + text::goQuote(scheme)));
      return out;
    }
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (remaining.count() <= 0) {
      out.body =
          fail(failed(secrets, "Get", shown, "overall time limit exceeded while awaiting headers"));
      return out;
    }
    httpc::Request ask;
    ask.url = current.part(CURLUPART_URL);
    ask.timeout = remaining;
    ask.maxBody = kMaxBody;
    httpc::Exchange got = httpc::perform(ask);
    if (!got.headersDone) {
      std::string cause = got.timedOut ? "overall time limit exceeded while awaiting headers"
                          : !got.keepFailure.empty() ? got.keepFailure
                          : got.cause.empty()        ? "no answer"
                                                     : got.cause;
      out.body = fail(failed(secrets, "Get", shown, cause));
      return out;
    }
    bool redirect = got.status == 301 || got.status == 302 || got.status == 303 ||
                    got.status == 307 || got.status == 308;
    if (redirect && !got.location.empty()) {
      UrlHandle next(curl_url_dup(current.h));
      CURLUcode rc =
          curl_url_set(next.h, CURLUPART_URL, got.location.c_str(), CURLU_NON_SUPPORT_SCHEME);
      if (rc != CURLUE_OK) {
        secrets.add(passwordOf(got.location));
        out.body =
            fail(failed(secrets, "Get", shown,
                        "bad redirect location " + text::goQuote(secrets.mask(got.location)) +
                            ": " + curl_url_strerror(rc)));
        return out;
      }
      shown = next.part(CURLUPART_URL);
      secrets.add(passwordOf(shown));
      // The token stands in the path: once on TLS, it never goes out in clear.
      if (std::string to = next.part(CURLUPART_SCHEME); scheme == "https" && to != "https") {
        out.body = fail(failed(secrets, "Get", shown,
                               "redirect from https to " + text::goQuote(to) + " refused"));
        return out;
      }
      if (request == kMaxRequests) {
        out.body = fail(failed(secrets, "Get", shown, "stopped after 10 redirects"));
        return out;
      }
      std::swap(current.h, next.h);
      continue;
    }
    if (got.status != 200) {
      out.body = fail(fmt::format("Corvane VM accounts API returned {}", got.status));
      return out;
    }
    if (!got.keepFailure.empty()) {
      out.body = fail(secrets.mask("Failed to read Corvane response: " + got.keepFailure));
      return out;
    }
    if (got.code != CURLE_OK) {
      std::string cause = got.timedOut
                              ? "request cancelled by the overall time limit while reading body"
                              : got.cause;
      out.body = fail(secrets.mask("Failed to read Corvane response: " + cause));
      return out;
    }
    out.body = std::move(got.body);
    return out;
  }
}

}  // namespace vux
