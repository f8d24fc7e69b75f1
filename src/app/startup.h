// The program: start-up in order, the background repairs (adapter retry and late
// configuration), waiting for a signal, and shutdown.
#pragma once

#include <string>
#include <vector>

#include "app/flags.h"
#include "util/error.h"

namespace bridge::app {

inline constexpr std::string_view kVersion = "0.5.25";

// Runs the Bridge until a signal or a fatal serving error; the error is what
// main prints after "bridge: ".
util::Status run(const Flags& flags);

// main: parses the arguments, runs, prints "bridge: <error>" and returns 1 on failure.
int runMain(const std::vector<std::string>& args);

}  // namespace bridge::app
