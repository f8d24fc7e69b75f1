// Whether another copy of the Bridge already serves a port.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace bridge::app {

// Asks http://127.0.0.1:<port>/v1/health (1.5 s limit). Another copy runs only
// when it answers 200 with a JSON body whose "ok" is true; the result is then its
// "bridgeVersion". When caFile is given and plain HTTP finds nothing, the same
// question is asked over HTTPS trusting only that certificate authority.
std::optional<std::string> bridgeAlreadyRunning(int port, const std::string& caFile = {},
                                                std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

}  // namespace bridge::app
