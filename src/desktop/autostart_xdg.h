// Starting the Bridge when the DJ logs in on a Linux desktop: an XDG autostart
// entry, bellwick-bridge.desktop in the autostart folder of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config), whose Exec line names
// the program's absolute path. And the login entry of whatever system the Bridge
// runs on: the registry's Run key on Windows, this entry elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "desktop/autostart.h"
#include "util/error.h"

namespace bridge::desktop {

inline constexpr std::string_view kXdgEntryName = "bellwick-bridge.desktop";

// The entry's file: <user config folder>/autostart/bellwick-bridge.desktop; empty
// when there is no user configuration folder.
std::string XdgEntryPath();

// Writes the entry at entryFile (whole, then renamed into place) for the program
// at path (absolute, existing, no line breaks).
util::Status EnableXdg(const std::string& path, const std::string& entryFile);
// Removes the entry; a missing one is no error.
util::Status DisableXdg(const std::string& entryFile);
// Whether the entry exists (and is not hidden) and the program path its Exec line names.
util::Result<LoginEntry> EnabledXdg(const std::string& entryFile);

// The entry's text for a program path.
std::string xdgEntryText(std::string_view path);
// The program out of an Exec value: the first argument with its quoting undone.
std::string execProgram(std::string_view exec);

// The login entry of this system.
util::Status EnableAtLogin(const std::string& path);
util::Status DisableAtLogin();
util::Result<LoginEntry> EnabledAtLogin();

}  // namespace bridge::desktop
