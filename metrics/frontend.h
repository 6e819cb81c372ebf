#pragma once

#include "httpd/httpd.h"

namespace vux {

// Answers every request with the landing page, a link to the metrics endpoint. It sets no
// Content-Type: the server finds "text/html; charset=utf-8" from the body.
void landingPage(const httpd::Request& request, httpd::ResponseWriter& writer);

// Installs the landing page on "/", which catches every path without a route of its own.
void installLandingPage(httpd::Router& router);

}  // namespace vux
