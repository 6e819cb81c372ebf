#include "httpc/exchange.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>

namespace vux::httpc {

namespace {

// What the callbacks share for one transfer.
struct Sink {
  const Request* request;
  Exchange* out;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  Exchange* a = sink->out;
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
        if (a->status != 200 && !sink->request->keepErrorBody) {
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
  auto* sink = static_cast<Sink*>(user);
  Exchange* a = sink->out;
  const size_t cap = sink->request->maxBody;
  try {
    if (a->body.size() + size * count > cap) {
      a->body = std::string();
      a->keepFailure =
          "response body exceeds " + std::to_string(cap >> 20) + " MiB after decompression";
      return 0;
    }
    // Room for a body at the cap at once, so growing never copies it; pages never
    // written take no memory.
    if (a->body.capacity() < cap) a->body.reserve(cap);
    a->body.append(data, size * count);
  } catch (const std::exception& e) {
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

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

}  // namespace

Exchange perform(const Request& r) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Exchange out;
  EasyHandle easy;
  if (easy.h == nullptr) {
    out.code = CURLE_FAILED_INIT;
    out.cause = "cannot create an HTTP client";
    return out;
  }
  Sink sink{&r, &out};
  char errors[CURL_ERROR_SIZE] = "";
  CURL* h = easy.h;
  const std::string scheme = r.url.substr(0, r.url.find(':'));
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(r.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(r.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  easy.headers = curl_slist_append(nullptr, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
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
  if (!r.form.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.form.size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  out.code = rc;
  out.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (rc != CURLE_OK) out.cause = *errors ? errors : curl_easy_strerror(rc);
  return out;
}

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vux::httpc
