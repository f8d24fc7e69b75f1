// The status page at "/" and the four internal endpoints under /internal/ that
// only the page (or a local program) may call: the status object with the
// pairing PINs, the settings, the Mixxx mapping install and certificate trust.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/context.h"

namespace bridge::server {

class Server;

// Registers "/" and the internal endpoints on the server.
void addStatusRoutes(Server& server);

// The page's Content-Security-Policy for one answer's nonce.
std::string statusPagePolicy(std::string_view nonce);

// The embedded page with every "{{nonce}}" replaced by nonce.
std::string renderStatusPage(std::string_view nonce);

// The object /internal/status answers: version, configuration and log health,
// the manager's state (the empty state when it cannot be read), the pairing
// store's active count and open requests with their PINs, port and subscribers.
util::Json statusObject(const Server& server, const util::Context& ctx);

}  // namespace bridge::server
