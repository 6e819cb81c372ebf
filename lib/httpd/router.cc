/*
 * Chooses the handler for a request and answers by itself when a redirect is due or no route fits.
 * serve compares the path with its canonical form first, then looks for an exact route, then uses
 * the "/" route, and replies 404 last. It runs on worker threads and takes no lock, so routes must
 * be registered before serving starts.
 */
#include "httpd/httpd.h"
#include "httpd/path.h"

namespace vux::httpd {
namespace {

// The query comes from the client: escape it before it goes into the HTML body.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Registering a path again replaces its handler, so each path has one entry.
void Router::handle(std::string path, Handler handler) {
  for (auto& route : routes_) {
    if (route.first == path) {
      route.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::serve(const Request& request, ResponseWriter& writer) const {
  // CONNECT has an empty path, whose canonical form "/" would differ and cause a redirect.
  if (request.method != "CONNECT") {
    std::string canonical = canonicalPath(request.path);
    if (canonical != request.path) {
      std::string location = redirectPath(canonical);
      // The query is carried over unchanged: "/a/../b" with query "x=1" goes to "/b?x=1".
      if (!request.query.empty()) location += "?" + request.query;
      writer.setHeader("Location", location);
      writer.setStatus(301);
      if (request.method == "GET" || request.method == "HEAD") {
        writer.setHeader("Content-Type", "text/html; charset=utf-8");
        writer.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
  }
  const Handler* fallback = nullptr;
  for (const auto& [path, handler] : routes_) {
    if (path == request.path) return handler(request, writer);
    // Only remembered, since an exact match may still follow in the list.
    if (path == "/") fallback = &handler;
  }
  if (fallback != nullptr) return (*fallback)(request, writer);
  writer.setStatus(404);
  writer.write("404 page not found\n");
}

}  // namespace vux::httpd
