// The tray menu: the running version, the pairing code waiting to be typed into
// the web app (copied on a click), the status page, trusting the local
// certificate authority where that applies, unpairing every browser, and Quit.
// Everything it does to the rest of the Bridge goes through the Actions that
// start-up supplies; the icon and its menu are a platform Facility.
//
//   tray::Actions a;
//   a.Version = "0.5.25"; a.StatusURL = url; a.PendingPIN = ...; a.OnQuit = ...;
//   a.CopyToClipboard = tray::copyToClipboard;
//   tray::Run(*facility, a);   // returns when the DJ quits
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tray/facility.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace bridge::tray {

// The callbacks the menu calls; any may be absent.
struct Actions {
  std::string Version;
  std::string StatusURL;
  std::function<std::pair<std::string, bool>()> PendingPIN;  // the waiting pairing code and whether it is usable
  std::function<bool()> TrustState;                          // offer the trust item
  std::function<util::Status()> OnTrustCA;
  std::function<void()> OnOpenStatus;
  std::function<void()> OnUnpairAll;
  std::function<void()> OnQuit;
  // Puts text on the clipboard; absent: every copy fails.
  std::function<util::Status(const std::string&)> CopyToClipboard;
};

inline constexpr std::string_view kNoCodeTitle = "No pairing code \xE2\x80\x94 start one in Bellwick Settings";
inline constexpr std::string_view kTrustTitle = "Trust certificate for Safari";
inline constexpr std::chrono::seconds kCopyMessageFor{3};
inline constexpr std::chrono::seconds kTrustMessageFor{8};

// The menu's model: builds the items, keeps them up to date and answers clicks.
// Used from one thread at a time (the menu loop).
class Menu {
 public:
  Menu(Facility& facility, Actions actions, std::shared_ptr<util::Clock> clock = util::systemClock());

  // Adds the items, sets the icon and its tooltip, and refreshes once.
  void Build();
  // Brings the pairing item, the icon's tooltip and the trust item up to date.
  void Refresh();
  // Answers a click on one of the items, then refreshes; false after Quit.
  bool Click(Facility::ItemId item);

  Facility::ItemId PairingItem() const { return pairing_; }
  Facility::ItemId StatusItem() const { return status_; }
  Facility::ItemId TrustItem() const { return trust_; }
  Facility::ItemId UnpairItem() const { return unpair_; }
  Facility::ItemId QuitItem() const { return quit_; }

 private:
  // The waiting code and whether it is usable; empty and false when there is none.
  std::pair<std::string, bool> currentPIN() const;
  bool trustOffered() const;

  Facility& f_;
  const Actions a_;
  const std::shared_ptr<util::Clock> clock_;

  Facility::ItemId version_ = -1, pairing_ = -1, status_ = -1, trust_ = -1, unpair_ = -1, quit_ = -1;
  std::string lastTitle_;
  std::string lastTooltip_;
  int lastEnabled_ = -1;
  int trustShown_ = -1;
  std::string trustTitle_;
  std::string copyMessage_;
  util::Time copyUntil_;
  util::Time trustUntil_;
  bool quit_done_ = false;
};

// Shows the tray on the calling thread and runs the menu loop (a refresh every
// second and after every click) on a task of its own; returns when the tray quits.
void Run(Facility& facility, Actions actions, std::shared_ptr<util::Clock> clock = util::systemClock(),
         std::chrono::milliseconds tick = std::chrono::seconds(1));

}  // namespace bridge::tray
