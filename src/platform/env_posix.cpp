#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/env.h"

namespace bridge::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string homeDir() {
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::string userConfigDir() {
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  std::string home = homeDir();
  if (home.empty()) return {};
  return home + "/.config";
}

int processId() { return static_cast<int>(::getpid()); }

}  // namespace bridge::platform
