// The system tray as a platform facility: one icon with a tooltip and a menu of
// items, each with a title, a tooltip, enabled or disabled, shown or hidden, and a
// click notification. The menu (tray.h) is built on this interface; the Windows
// notification area implements it in the Windows program, a fake in tests.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace bridge::tray {

class Facility {
 public:
  using ItemId = int;

  virtual ~Facility() = default;

  // Shows the icon and runs the facility's message loop on the calling thread.
  // onReady is called once (on that thread or another) when items may be added;
  // onClick is called for every click on an enabled item, from any thread, and
  // must not block. Returns after Quit, once the icon is gone.
  virtual void Run(std::function<void()> onReady, std::function<void(ItemId)> onClick) = 0;

  // Ends Run; safe from any thread, more than once, and before Run has begun.
  virtual void Quit() = 0;

  // The icon image (a Windows .ico file) and the icon's tooltip.
  virtual void SetIcon(std::span<const std::byte> icoFile) = 0;
  virtual void SetTooltip(const std::string& text) = 0;

  // Menu items, appended in order, visible and enabled when added.
  virtual ItemId AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetItemTitle(ItemId item, const std::string& title) = 0;
  virtual void SetItemEnabled(ItemId item, bool enabled) = 0;
  virtual void SetItemShown(ItemId item, bool shown) = 0;
};

}  // namespace bridge::tray
