#pragma once
// The web view's trust in the service host. The page's own requests (news, media) go through
// WebKit's network process, which checks certificates against the system's roots, while the
// launcher's own requests trust only the compiled-in roots. WebKitGTK takes no root store of its
// own, so the launcher checks the certificate chain the service host presents against its roots
// and, when it passes, tells WebKit to accept that certificate for that host. WebKit fails every
// other certificate error, so the page and the launcher agree on the service host.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "result.hpp"

namespace tls_trust {

// The certificate chain (PEM, the host's own certificate first) that the HTTPS `origin` presents,
// once it has passed the same checks as the launcher's own requests against `roots_pem`: a chain
// to one of those roots and a certificate naming the origin's host.
Result<std::string> verified_chain(const std::string& origin, const std::string& roots_pem,
                                   std::chrono::milliseconds timeout);

// The host part of an origin "https://host[:port]", as WebKit names hosts.
std::string origin_host(const std::string& origin);

// Checks the service origin's chain on a worker and, when it passes, lets the view's web context
// accept its certificate for the origin's host; then runs `then` on the UI thread, whatever the
// outcome (a host that cannot be reached or fails is left to WebKit, which refuses it).
void trust_service_host(WebKitWebView* view, std::function<void()> then);

// Checks the service origin's chain again when the view does not accept the host yet (a start-up
// that could not reach it) and no check is running, and allows it when it passes. Callable from
// any thread, once the first check has been started; at most one check runs at a time.
void recheck_service_host();

}  // namespace tls_trust
