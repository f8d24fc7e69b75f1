#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal waiter receives them.
  bridge::platform::blockTerminationSignals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return bridge::app::runMain(args);
}
