#pragma once

#include <string_view>

#include "httpd/httpd.h"

namespace vux {

// The body of the landing page: a link to the metrics endpoint, 87 bytes.
inline constexpr std::string_view kLandingPageBody =
    "<html><body><h1>VUX BW Exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>";

// Answers every request with the landing page. It sets no Content-Type: the server finds
// "text/html; charset=utf-8" from the body.
void landingPage(const httpd::Request& request, httpd::ResponseWriter& writer);

// Installs the landing page on "/", which catches every path without a route of its own.
void installLandingPage(httpd::Router& router);

}  // namespace vux
