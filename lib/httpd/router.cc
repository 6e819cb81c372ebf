/*
 * Picks the handler for a request by its path, and answers by itself when there is none.
 * Registration fills a list that lookup scans for an exact path, with "/" as the catch-all. Both
 * the threaded and the waiting way of serving go through that lookup, so they agree on the route.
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

void Router::handle(std::string path, Handler handler) {
  handle(std::move(path), Route(std::move(handler)));
}

// Registering a path again replaces its route, so paths stay unique and lookup does not depend on
// their order.
void Router::handle(std::string path, Route route) {
  for (auto& r : routes_) {
    if (r.first == path) {
      r.second = std::move(route);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(route));
}

const Route* Router::find(const Request& request) const {
  // Without this the "/" route would swallow paths such as "//metrics", and serve would never
  // redirect them.
  if (request.method != "CONNECT" && canonicalPath(request.path) != request.path) return nullptr;
  const Route* fallback = nullptr;
  for (const auto& [path, route] : routes_) {
    if (path == request.path) return &route;
    if (path == "/") fallback = &route;
  }
  return fallback;
}

void Router::serve(const Request& request, ResponseWriter& writer) const {
  if (const Route* route = find(request)) return route->handler(request, writer);
  if (request.method != "CONNECT") {
    std::string canonical = canonicalPath(request.path);
    if (canonical != request.path) {
      std::string location = redirectPath(canonical);
      // The query goes on unchanged: "/a/../metrics?q=<x>" yields "/metrics?q=<x>" here, and only
      // the HTML link below has it escaped.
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
  writer.setStatus(404);
  writer.write("404 page not found\n");
}

Handler Router::start(const Request& request, const std::shared_ptr<Waiting>& waiting) const {
  const Route* route = find(request);
  if (route != nullptr && route->start) return route->start(request, waiting);
  // Redirects and 404s also take this way, since serve looks the route up again. The handler keeps
  // a bare pointer to this router, which must outlive it.
  return [this](const Request& r, ResponseWriter& w) { serve(r, w); };
}

}  // namespace vux::httpd
