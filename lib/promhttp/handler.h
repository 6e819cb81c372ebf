#pragma once

#include "httpd/httpd.h"
#include "prom/prom.h"

// The "/metrics" handler: gathers a registry and writes it in the format and content
// coding the request negotiates, or the error reply when gathering fails.
namespace vux::promhttp {

// Builds the handler and registers its two scrape families with `registry`
// (promhttp_metric_handler_requests_total, promhttp_metric_handler_requests_in_flight).
// One handler per registry: a second one would clash and end the process. Scrapes that
// come while another gathers share its gathering; each is still answered and counted as
// its own, with the scrape families as they stand at its own reply. Served by the
// server, only a scrape that starts a gathering takes a thread: those that share it wait
// on the I/O thread and are written from it. Called as a plain handler, the route serves
// on the caller's thread.
httpd::Route handlerFor(prom::Registry& registry = prom::defaultRegistry());

// The error reply's text for the errors of one gathering.
std::string errorText(const std::vector<std::string>& errors);

}  // namespace vux::promhttp
