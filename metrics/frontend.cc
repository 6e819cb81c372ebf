/*
 * Serves one fixed HTML page that links to /metrics and registers it on "/"; the handler ignores
 * the request it gets.
 */
#include "metrics/frontend.h"

#include <string_view>

namespace vux {
namespace {

constexpr std::string_view kLandingPageBody =
    "<html><body><h1>VUX BW Exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>";

}  // namespace

void landingPage(const httpd::Request&, httpd::ResponseWriter& writer) {
  writer.write(kLandingPageBody);
}

void installLandingPage(httpd::Router& router) { router.handle("/", landingPage); }

}  // namespace vux
