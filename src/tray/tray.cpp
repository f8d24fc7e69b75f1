#include "tray/tray.h"

#include <deque>
#include <optional>
#include <thread>

#include "tray/icon.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::tray {
namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

std::string productName(const std::string& version) { return "Bellwick Playback Bridge " + version; }

// Clicks handed from the facility's thread to the menu loop.
class ClickQueue {
 public:
  // Notifies under the lock: the click that quits lets Run return and destroy this
  // queue as soon as the loop sees it, which must not happen while the notify runs.
  void push(Facility::ItemId id) {
    util::MutexLock lock(mu_);
    clicks_.push_back(id);
    cv_.notifyOne();
  }
  // The next click, or nothing when the wait ran out or stop was requested.
  std::optional<Facility::ItemId> next(std::stop_token stop, std::chrono::milliseconds wait) {
    util::MutexLock lock(mu_);
    cv_.waitFor(lock, stop, wait, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !clicks_.empty(); });
    if (clicks_.empty()) return std::nullopt;
    const Facility::ItemId id = clicks_.front();
    clicks_.pop_front();
    return id;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Facility::ItemId> clicks_ GUARDED_BY(mu_);
};

}  // namespace

Menu::Menu(Facility& facility, Actions actions, std::shared_ptr<util::Clock> clock)
    : f_(facility), a_(std::move(actions)), clock_(clock ? std::move(clock) : util::systemClock()) {}

void Menu::Build() {
  version_ = f_.AddItem(productName(a_.Version), a_.StatusURL);
  f_.SetItemEnabled(version_, false);
  f_.AddSeparator();
  pairing_ = f_.AddItem(std::string(kNoCodeTitle),
                        "In Bellwick go to Settings \xE2\x86\x92 Playback Bridge \xE2\x86\x92 Connect, then read the "
                        "code here");
  f_.SetItemEnabled(pairing_, false);
  lastTitle_ = std::string(kNoCodeTitle);
  lastEnabled_ = 0;
  status_ = f_.AddItem("Open status page", "Open the Bridge status & pairing page");
  trust_ = f_.AddItem(std::string(kTrustTitle), "Let Safari accept this Bridge. macOS will ask for your password.");
  f_.SetItemShown(trust_, false);
  trustShown_ = 0;
  trustTitle_ = std::string(kTrustTitle);
  f_.AddSeparator();
  unpair_ = f_.AddItem("Unpair all browsers", "Revoke every paired Bellwick browser");
  quit_ = f_.AddItem("Quit", "Stop the Playback Bridge");
  f_.SetIcon(BridgeIcon());
  lastTooltip_ = productName(a_.Version);
  f_.SetTooltip(lastTooltip_);
  Refresh();
}

std::pair<std::string, bool> Menu::currentPIN() const {
  if (!a_.PendingPIN) return {std::string(), false};
  auto [code, ok] = a_.PendingPIN();
  if (code.empty()) return {std::string(), false};
  return {code, ok};
}

bool Menu::trustOffered() const { return a_.TrustState && a_.OnTrustCA && a_.TrustState(); }

void Menu::Refresh() {
  const util::Time now = clock_->now();
  const auto [code, ok] = currentPIN();
  std::string title;
  std::string tooltip;
  if (!code.empty()) {
    title = "Pairing code " + code + " " + std::string(kEmDash) + " click to copy";
    tooltip = "Bellwick Bridge " + std::string(kEmDash) + " pairing code " + code;
  } else {
    title = std::string(kNoCodeTitle);
    tooltip = productName(a_.Version);
  }
  if (now < copyUntil_) title = copyMessage_;
  const int enabled = code.empty() ? 0 : 1;
  if (enabled != lastEnabled_) {
    f_.SetItemEnabled(pairing_, enabled == 1);
    lastEnabled_ = enabled;
  }
  if (title != lastTitle_) {
    f_.SetItemTitle(pairing_, title);
    lastTitle_ = title;
  }
  if (tooltip != lastTooltip_) {
    f_.SetTooltip(tooltip);
    lastTooltip_ = tooltip;
  }

  const bool trustMessageShown = now < trustUntil_;
  if (trustOffered()) {
    if (trustShown_ != 1) {
      f_.SetItemShown(trust_, true);
      trustShown_ = 1;
    }
    if (!trustMessageShown && trustTitle_ != kTrustTitle) {
      trustTitle_ = std::string(kTrustTitle);
      f_.SetItemTitle(trust_, trustTitle_);
    }
  } else if (!trustMessageShown && trustShown_ != 0) {
    f_.SetItemShown(trust_, false);
    trustShown_ = 0;
  }
}

bool Menu::Click(Facility::ItemId item) {
  if (quit_done_) return false;
  const util::Time now = clock_->now();
  if (item == pairing_) {
    const auto [code, ok] = currentPIN();
    if (!code.empty() && ok) {
      const util::Status copied = a_.CopyToClipboard ? a_.CopyToClipboard(code)
                                                     : util::Status(util::fail("there is no clipboard here"));
      copyMessage_ = copied ? "Copied " + code + " to the clipboard"
                            : "Couldn't copy " + std::string(kEmDash) + " the code is " + code;
      copyUntil_ = now.add(kCopyMessageFor);
    }
  } else if (item == trust_) {
    if (a_.OnTrustCA) {
      const util::Status trusted = a_.OnTrustCA();
      trustTitle_ = trusted ? "Trusted " + std::string(kEmDash) + " now quit Safari (Cmd-Q) and reopen it"
                            : "Couldn't trust it " + std::string(kEmDash) + " see the status page";
      f_.SetItemTitle(trust_, trustTitle_);
      trustUntil_ = clock_->now().add(kTrustMessageFor);
    }
  } else if (item == status_) {
    if (a_.OnOpenStatus) a_.OnOpenStatus();
  } else if (item == unpair_) {
    if (a_.OnUnpairAll) a_.OnUnpairAll();
  } else if (item == quit_) {
    if (a_.OnQuit) a_.OnQuit();
    quit_done_ = true;
    f_.Quit();
    return false;
  }
  Refresh();
  return true;
}

void Run(Facility& facility, Actions actions, std::shared_ptr<util::Clock> clock, std::chrono::milliseconds tick) {
  Menu menu(facility, std::move(actions), std::move(clock));
  ClickQueue clicks;
  std::jthread loop;
  facility.Run(
      [&] {
        menu.Build();
        loop = std::jthread([&](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto id = clicks.next(stop, tick);
            if (stop.stop_requested()) return;
            if (!id) {
              menu.Refresh();
              continue;
            }
            if (!menu.Click(*id)) return;
          }
        });
      },
      [&](Facility::ItemId id) { clicks.push(id); });
  // The facility has quit (from the menu or otherwise): the loop ends with it.
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

}  // namespace bridge::tray
