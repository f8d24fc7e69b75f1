// The system clipboard, for the tray's "click to copy" of the pairing code.
#pragma once

#include <string>

#include "util/error.h"

namespace bridge::tray {

// Puts text on the clipboard as Unicode text, replacing what was there. Fails,
// leaving the clipboard as it was, when another program holds the clipboard
// ("another program is using the clipboard", after trying for about 0.1 s) or the
// text holds a zero character; fails with the system's reason otherwise. Only the
// Windows program has a clipboard; elsewhere every call fails.
util::Status copyToClipboard(const std::string& text);

}  // namespace bridge::tray
