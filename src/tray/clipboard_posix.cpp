#include "tray/clipboard.h"

// The Linux program has no tray and so no clipboard use.

namespace bridge::tray {

util::Status copyToClipboard(const std::string&) { return util::fail("no clipboard on this system"); }

}  // namespace bridge::tray
