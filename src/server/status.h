// The status page at "/" and the four internal endpoints under /internal/ that
// only the page (or a local program) may call: the status object with the
// pairing PINs, the settings, the Mixxx mapping install and certificate trust.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace bridge::server {

class Server;

// Registers "/" and the internal endpoints on the server.
void addStatusRoutes(Server& server);

// The error code of a settings update that cannot be read (answered 400
// "could not read those settings"); any other apply error is answered 400 "invalid".
inline constexpr std::string_view kUnreadableSettings = "settings_unreadable";

// The operations behind /internal/settings and /internal/mixxx/mapping; any may be
// absent (the endpoint then answers "not wired up").
struct SettingsOps {
  std::function<util::Json()> read;                                // the settings record as JSON
  std::function<util::Status(const util::Json& update)> apply;     // validate, apply and save an update
  struct Mapping {
    std::string dir;
    std::string note;
  };
  std::function<util::Result<Mapping>()> installMapping;           // install the fitting mapping
};

// Wires the settings operations into the internal endpoints; before Start only.
void SetSettingsOps(Server& server, SettingsOps ops);

// The page's Content-Security-Policy for one answer's nonce.
std::string statusPagePolicy(std::string_view nonce);

// The embedded page with every "{{nonce}}" replaced by nonce.
std::string renderStatusPage(std::string_view nonce);

// The object /internal/status answers: version, configuration and log health,
// the manager's state (the empty state when it cannot be read), the pairing
// store's active count and open requests with their PINs, port and subscribers.
util::Json statusObject(const Server& server, const util::Context& ctx);

}  // namespace bridge::server
