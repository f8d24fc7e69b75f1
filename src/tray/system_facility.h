// The tray facility of the system the program runs on.
//
//   auto facility = tray::NewSystemFacility();   // null: no tray here, run headless
//   facility->SetIcon(tray::BridgeIcon());
//   facility->Run(onReady, onClick);             // on the thread start-up gives it
#pragma once

#include <memory>

#include "tray/facility.h"

namespace bridge::tray {

// The Windows notification area in the Windows program; null on other systems.
std::unique_ptr<Facility> NewSystemFacility();

}  // namespace bridge::tray
