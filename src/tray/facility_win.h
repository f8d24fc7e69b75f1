// The Windows notification area as the tray facility: a hidden window of its own
// receives the icon's mouse messages, shows a popup menu built from the items at
// each click, and hands the chosen item to the click callback. Windows only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tray/facility.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::tray {

class WindowsFacility final : public Facility {
 public:
  WindowsFacility();
  ~WindowsFacility() override;

  void Run(std::function<void()> onReady, std::function<void(ItemId)> onClick) override;
  void Quit() override;
  void SetIcon(std::span<const std::byte> icoFile) override;
  void SetTooltip(const std::string& text) override;
  ItemId AddItem(const std::string& title, const std::string& tooltip) override;
  void AddSeparator() override;
  void SetItemTitle(ItemId item, const std::string& title) override;
  void SetItemEnabled(ItemId item, bool enabled) override;
  void SetItemShown(ItemId item, bool shown) override;

  // One line of the popup menu as the system holds it.
  struct TEST_MenuLine {
    bool separator = false;
    std::string title;
    bool enabled = false;
    bool operator==(const TEST_MenuLine&) const = default;
  };
  // Builds the popup menu as a click would show it and reads it back from the system.
  std::vector<TEST_MenuLine> TEST_Menu();
  // Picks item as if the user chose it from the menu (asynchronous: handled by Run's loop).
  void TEST_Choose(ItemId item);
  // Whether Run has its window (none where no window can be made: then it only waits for Quit).
  bool TEST_HasWindow();
  // Whether the icon is in the notification area, and its tooltip as last written there.
  bool TEST_IconShown();
  std::string TEST_ShownTooltip();

 private:
  struct Item {
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool shown = true;
  };

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HMENU buildMenu();
  void showMenu(HWND hwnd);
  void chosen(ItemId item);
  // Adds the icon to the notification area (again, after the shell restarted) or updates it.
  void showIcon(HWND hwnd, bool add);
  void post(UINT msg, WPARAM wp = 0);

  // Set by Run, used on its thread only.
  std::function<void(ItemId)> onClick_;
  UINT taskbarCreated_ = 0;
  HICON shownIcon_ = nullptr;  // the icon handle last given to the shell

  mutable util::Mutex mu_;
  std::vector<Item> items_ GUARDED_BY(mu_);
  HICON icon_ GUARDED_BY(mu_) = nullptr;
  std::wstring tooltip_ GUARDED_BY(mu_);
  HWND hwnd_ GUARDED_BY(mu_) = nullptr;
  bool iconShown_ GUARDED_BY(mu_) = false;
  std::wstring shownTooltip_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  util::CondVar quitCv_;
};

}  // namespace bridge::tray
