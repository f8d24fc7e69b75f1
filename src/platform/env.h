// Environment, user folders and the process.
#pragma once

#include <optional>
#include <string>

namespace bridge::platform {

std::optional<std::string> getEnv(const std::string& name);

// The per-user configuration root: $XDG_CONFIG_HOME, else ~/.config on Linux;
// %AppData% on Windows. Empty when neither can be found.
std::string userConfigDir();

// The user's home folder, or empty.
std::string homeDir();

int processId();

}  // namespace bridge::platform
