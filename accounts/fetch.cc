#include "accounts/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "accounts/decode.h"
#include "log/log.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux {

namespace {

// The byte that a "%XX" escape at `text[i]` stands for, or -1.
int escapedByte(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || text[i] != '%') return -1;
  int hi = vux::text::hexValue(text[i + 1]), lo = vux::text::hexValue(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The value of `digits` hex digits at `text[i]`, in either case, or -1.
long hexAt(std::string_view text, size_t i, size_t digits) {
  if (i + digits > text.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + digits; ++k) {
    int d = vux::text::hexValue(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Where a spelling of the byte `want` that starts at `text[i]` ends: the byte itself, a
// URL escape "%XX" or a quoting escape "\xNN", hex digits in either case.
void byteSpellings(std::string_view text, size_t i, unsigned char want, std::vector<size_t>& ends) {
  if (i < text.size() && static_cast<unsigned char>(text[i]) == want) ends.push_back(i + 1);
  if (escapedByte(text, i) == want) ends.push_back(i + 3);
  if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'x' &&
      hexAt(text, i + 2, 2) == want) {
    ends.push_back(i + 4);
  }
}

// Where a JSON or quoting escape of the whole character `r` that starts at `text[i]` ends:
// "\uXXXX", a surrogate pair of them, or a short escape such as "\"" or "\/".
void runeSpellings(std::string_view text, size_t i, char32_t r, std::vector<size_t>& ends) {
  if (i + 1 >= text.size() || text[i] != '\\') return;
  static constexpr std::pair<char, char> kShort[] = {
      {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\n', 'n'}, {'\r', 'r'},
      {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}, {'\a', 'a'}, {'\v', 'v'}};
  for (auto [c, e] : kShort) {
    if (r == static_cast<char32_t>(c) && text[i + 1] == e) ends.push_back(i + 2);
  }
  if (text[i + 1] != 'u') return;
  if (r < 0x10000) {
    if (hexAt(text, i + 2, 4) == static_cast<long>(r)) ends.push_back(i + 6);
    return;
  }
  const long hi = 0xD800 + ((r - 0x10000) >> 10), lo = 0xDC00 + ((r - 0x10000) & 0x3FF);
  if (hexAt(text, i + 2, 4) == hi && text.substr(i + 6, 2) == "\\u" &&
      hexAt(text, i + 8, 4) == lo) {
    ends.push_back(i + 12);
  }
}

void unique(std::vector<size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The length of the longest spelling of `secret` that starts at `text[at]`, 0 when none
// does. Each character may be spelt on its own way: its bytes as they are or escaped for
// a URL or a quoted text (per byte), or the character escaped for JSON. Every choice is
// followed, so a "%" that is itself escaped as "%25" is found as well as a plain one.
size_t spellingAt(std::string_view text, size_t at, std::string_view secret) {
  std::vector<size_t> here{at}, next, bytes, stepped;
  for (size_t k = 0; k < secret.size() && !here.empty();) {
    char32_t r = 0;
    size_t n = text::decodeRune(secret, k, r);
    const bool isRune = n > 0;
    if (n == 0) n = 1;
    next.clear();
    for (size_t p : here) {
      if (isRune) runeSpellings(text, p, r, next);
      bytes.assign({p});
      for (size_t b = k; b < k + n && !bytes.empty(); ++b) {
        stepped.clear();
        for (size_t q : bytes)
          byteSpellings(text, q, static_cast<unsigned char>(secret[b]), stepped);
        unique(stepped);
        bytes.swap(stepped);
      }
      next.insert(next.end(), bytes.begin(), bytes.end());
    }
    unique(next);
    here.swap(next);
    k += n;
  }
  return here.empty() ? 0 : here.back() - at;
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (int b = escapedByte(text, i); b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

void SecretList::add(std::string_view secret) {
  // Kept as the bytes they stand for, so that every spelling of them is found; a "%" that
  // starts no escape, or one that was meant as itself, is kept as written too.
  std::string plain = percentDecode(secret);
  if (plain != secret && !secret.empty()) secrets_.emplace_back(secret);
  if (!plain.empty()) secrets_.push_back(std::move(plain));
}

std::string SecretList::mask(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    std::string next;
    next.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
      if (size_t n = spellingAt(out, i, secret); n > 0) {
        next += "***";
        i += n;
      } else {
        next.push_back(out[i++]);
      }
    }
    out.swap(next);
  }
  return out;
}

std::string tokenOf(std::string_view url) {
  constexpr std::string_view kPrefix = "/api/v1/internal/", kSuffix = "/bandwidth/vm_accounts";
  size_t start = url.find(kPrefix);
  if (start == std::string_view::npos || !url.ends_with(kSuffix)) return "";
  start += kPrefix.size();
  size_t end = url.size() - kSuffix.size();
  return end > start ? std::string(url.substr(start, end - start)) : "";
}

std::string passwordOf(std::string_view url) {
  // A proxy setting may leave out the scheme ("user:pass@host:3128").
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? "" : std::string(userinfo.substr(colon + 1));
}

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
    out.table = fail(failed(secrets, "parse", url, curl_url_strerror(rc)));
    return out;
  }
  std::string shown = url;  // the URL of the request as the log names it
  for (int request = 1;; ++request) {
    std::string scheme = current.part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
      out.table = fail(
          failed(secrets, "Get", shown, "unsupported protocol scheme " + text::goQuote(scheme)));
      return out;
    }
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (remaining.count() <= 0) {
      out.table =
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
      out.table = fail(failed(secrets, "Get", shown, cause));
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
        out.table =
            fail(failed(secrets, "Get", shown,
                        "bad redirect location " + text::goQuote(secrets.mask(got.location)) +
                            ": " + curl_url_strerror(rc)));
        return out;
      }
      shown = next.part(CURLUPART_URL);
      secrets.add(passwordOf(shown));
      // The token stands in the path: once on TLS, it never goes out in clear.
      if (std::string to = next.part(CURLUPART_SCHEME); scheme == "https" && to != "https") {
        out.table = fail(failed(secrets, "Get", shown,
                                "redirect from https to " + text::goQuote(to) + " refused"));
        return out;
      }
      if (request == kMaxRequests) {
        out.table = fail(failed(secrets, "Get", shown, "stopped after 10 redirects"));
        return out;
      }
      std::swap(current.h, next.h);
      continue;
    }
    if (got.status != 200) {
      out.table = fail(fmt::format("Corvane VM accounts API returned {}", got.status));
      return out;
    }
    if (!got.keepFailure.empty()) {
      out.table = fail(secrets.mask("Failed to read Corvane response: " + got.keepFailure));
      return out;
    }
    if (r.rc != CURLE_OK) {
      std::string cause = r.rc == CURLE_OPERATION_TIMEDOUT
                              ? "request cancelled by the overall time limit while reading body"
                              : r.cause;
      out.table = fail(secrets.mask("Failed to read Corvane response: " + cause));
      return out;
    }
    Result<std::shared_ptr<AccountTable>> decoded = fail("not decoded");
    try {
      decoded = decodeAccounts(r.got.body);
    } catch (const std::exception& e) {
      decoded = fail(e.what());
    }
    r.got.body = std::string();
    if (!decoded) {
      out.table =
          fail(secrets.mask("Failed to parse Corvane VM accounts JSON: " + decoded.error()));
      return out;
    }
    out.table = std::move(decoded);
    return out;
  }
}

void fetchVMAccounts(const std::string& url, const FetchConfig& config) {
  FetchOutcome outcome;
  try {
    outcome = runFetch(url, config.timeout);
  } catch (const std::exception& e) {
    // Only allocation can fail here; the fetch fails like any other, with one line.
    outcome = {};
    outcome.table = fail(std::string("Failed to fetch VM accounts from Corvane: ") + e.what());
  }
  // A large answer leaves freed heap behind; hand it back to the system.
  ::malloc_trim(0);
  if (!outcome.table) {
    // Outside text (host names, causes) may hold control characters: one line stays one.
    // Masked once more as written, after every quoting and escaping.
    log::line(outcome.secrets.mask(text::escapeControls(outcome.table.error())));
    return;
  }
  std::shared_ptr<AccountTable> table = std::move(outcome.table).value();
  size_t count = table ? table->size() : 0;
  config.target->replace(std::move(table));
  log::printf("Updated VM account mapping: {} VMs", count);
}

}  // namespace vux
