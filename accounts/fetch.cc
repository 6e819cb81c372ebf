#include "accounts/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "accounts/url.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;

// What the header callback learnt about the answer to one request.
struct Answer {
  long status = 0;
  bool headersDone = false;  // the final status line and all its headers arrived
  bool refusedBody = false;  // the transfer was cut after the headers of a non-200
  std::string location;
  std::string body;
  // Why a callback cut the transfer when it could not keep what arrived (no exception
  // may cross libcurl's C frames).
  std::string keepFailure;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower((unsigned char)s[i]) != prefix[i]) return false;
  }
  return true;
}

// A header line's blanks: HTTP's spaces and tabs, and the line's end.
std::string_view trim(std::string_view s) { return text::trimBytes(s, " \t\r\n"); }

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* a = static_cast<Answer*>(user);
  try {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer's headers are forgotten.
      size_t space = line.find(' ');
      a->status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
      a->location.clear();
      a->headersDone = false;
    } else if (trim(line).empty()) {
      if (a->status >= 200) {
        a->headersDone = true;
        if (a->status != 200) {
          // Any other status is judged without reading its body.
          a->refusedBody = true;
          return 0;
        }
      }
    } else if (startsWithNoCase(line, "location:")) {
      a->location = std::string(trim(line.substr(9)));
    }
  } catch (const std::exception& e) {
    a->keepFailure = e.what();
    return 0;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* a = static_cast<Answer*>(user);
  try {
    if (a->body.size() + size * count > kMaxBody) {
      a->body = std::string();
      a->keepFailure =
          "response body exceeds " + std::to_string(kMaxBody >> 20) + " MiB after decompression";
      return 0;
    }
    // Room for a body at the cap at once, so growing never copies it; pages never
    // written take no memory.
    if (a->body.capacity() < kMaxBody) a->body.reserve(kMaxBody);
    a->body.append(data, size * count);
  } catch (const std::exception& e) {
    // Free what was read now; the fetch fails as a read failure.
    a->body = std::string();
    a->keepFailure = e.what();
    return 0;
  }
  return size * count;
}

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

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

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

// The outcome of one request of the exchange.
struct RequestResult {
  CURLcode rc = CURLE_OK;
  std::string cause;  // curl's own account of a failure
  Answer got;
};

RequestResult sendRequest(const UrlHandle& url, const std::string& scheme,
                          std::chrono::milliseconds remaining) {
  RequestResult r;
  EasyHandle easy;
  if (easy.h == nullptr) {
    r.rc = CURLE_FAILED_INIT;
    r.cause = "cannot create an HTTP client";
    return r;
  }
  char errors[CURL_ERROR_SIZE] = "";
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(remaining.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(remaining.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  // The program sets no Accept header; drop the one libcurl adds by itself.
  easy.headers = curl_slist_append(nullptr, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Debian's libcurl reads neither variable; honour them as OpenSSL-based clients do.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  // Set explicitly: libcurl ignores upper-case HTTP_PROXY, and "" means direct.
  std::string proxy = scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy")
                                        : envFirst("HTTP_PROXY", "http_proxy");
  std::string noProxy = envFirst("NO_PROXY", "no_proxy");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.got);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.got);
  r.rc = curl_easy_perform(h);
  if (r.rc != CURLE_OK) r.cause = *errors ? errors : curl_easy_strerror(r.rc);
  return r;
}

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
    RequestResult r = sendRequest(current, scheme, remaining);
    const Answer& got = r.got;
    if (!got.headersDone) {
      std::string cause = r.rc == CURLE_OPERATION_TIMEDOUT
                              ? "overall time limit exceeded while awaiting headers"
                          : !got.keepFailure.empty() ? got.keepFailure
                          : r.cause.empty()          ? "no answer"
                                                     : r.cause;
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
    if (r.rc != CURLE_OK) {
      std::string cause = r.rc == CURLE_OPERATION_TIMEDOUT
                              ? "request cancelled by the overall time limit while reading body"
                              : r.cause;
      out.body = fail(secrets.mask("Failed to read Corvane response: " + cause));
      return out;
    }
    out.body = std::move(r.got.body);
    return out;
  }
}

}  // namespace vux
