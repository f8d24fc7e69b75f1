// Termination signals (interrupt and terminate) and starting other programs.
#pragma once

#include <chrono>
#include <string>

namespace bridge::platform {

// Keeps interrupt and terminate from killing the process so that waitForSignal
// receives them; call in main before any thread starts (threads inherit it).
void blockTerminationSignals();

// Waits up to timeout for interrupt or terminate; returns the signal's name
// ("interrupt", "terminated") or empty when none came.
std::string waitForSignal(std::chrono::milliseconds timeout);

// Opens a URL in the default browser without waiting; failures are ignored.
void openURL(const std::string& url);

}  // namespace bridge::platform
