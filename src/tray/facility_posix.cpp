#include "tray/system_facility.h"

// The Linux program runs without a tray.

namespace bridge::tray {

std::unique_ptr<Facility> NewSystemFacility() { return nullptr; }

}  // namespace bridge::tray
