#include "metrics/frontend.h"

namespace vux {

void landingPage(const httpd::Request&, httpd::ResponseWriter& writer) {
  writer.write(kLandingPageBody);
}

void installLandingPage(httpd::Router& router) { router.handle("/", landingPage); }

}  // namespace vux
