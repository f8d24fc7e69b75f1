// Environment, user folders and the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge::platform {

std::optional<std::string> getEnv(const std::string& name);

// Sets or removes a variable of this process's environment (for tests, and for
// children started later). False when the name or value cannot be a variable's.
bool setEnv(const std::string& name, const std::string& value);
bool unsetEnv(const std::string& name);

// The per-user configuration root: $XDG_CONFIG_HOME, else ~/.config on Linux;
// %AppData% on Windows. Empty when neither can be found.
std::string userConfigDir();

// The user's home folder, or empty.
std::string homeDir();

// The folder in which programs keep per-user data in dot folders of their own
// (~/.name), where that is the system's custom: the home folder on Linux; empty
// on Windows, where such data lives under LOCALAPPDATA instead.
std::string dotFolderHome();

int processId();

// Writes data to standard error, ignoring every failure; a closed pipe neither
// raises a signal nor reports an error.
void writeStandardError(std::string_view data) noexcept;

}  // namespace bridge::platform
