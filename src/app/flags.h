// The command line: -headless, -debug, -port, -tls and -adapter.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace bridge::app {

struct Flags {
  bool headless = false;
  bool debug = false;
  int port = 0;
  bool tls = false;
  std::string adapter;  // empty: the configured one
  bool help = false;    // -h or -help was given: print usage and exit 0
};

// Parses the arguments (the program name excluded) the way the usual flag
// conventions do: -name, --name, -name=value, -name value for non-booleans.
util::Result<Flags> parseFlags(const std::vector<std::string>& args);

// The usage text listing every flag with its help.
std::string usage();

}  // namespace bridge::app
