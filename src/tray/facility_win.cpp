/*
 * Runs a notification-area icon and its popup menu behind a hidden window. Run creates the window
 * and pumps its messages on the calling thread. SetIcon and SetTooltip change fields under mu_ and
 * then post a message, so the shell is called on the window's thread. Menu items are only recorded
 * in items_, and a fresh menu is built from them at each opening. A choice goes through chosen,
 * which checks it against the current items before passing it to onClick. Quit sets quit_ and
 * posts a message that destroys the window, which ends the loop.
 */
#include "tray/facility_win.h"

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/winapi.h"
#include "tray/icon.h"
#include "tray/system_facility.h"

namespace bridge::tray {
namespace {

using platform::win::narrow;
using platform::win::widen;

constexpr UINT kIconMsg = WM_APP + 1;    // the icon's mouse messages
constexpr UINT kUpdateMsg = WM_APP + 2;  // the icon or its tooltip changed
constexpr UINT kQuitMsg = WM_APP + 3;    // Quit was asked for
constexpr UINT kChooseMsg = WM_APP + 4;  // an item chosen (tests)
constexpr UINT kIconId = 1;
constexpr const wchar_t* kClassName = L"BellwickBridgeTray";

// The tooltip as the notification area holds it: at most 127 UTF-16 units, never
// ending in half of a surrogate pair.
std::wstring tipText(const std::string& text) {
  std::wstring w = widen(text);
  if (w.size() > 127) {
    // The limit leaves room for the terminating zero in the 128-unit szTip. If unit 127 is the
    // first half of a pair, it is dropped too and 126 units remain.
    w.resize(127);
    if (w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
  }
  return w;
}

}  // namespace

std::unique_ptr<Facility> NewSystemFacility() { return std::make_unique<WindowsFacility>(); }

WindowsFacility::WindowsFacility() = default;

WindowsFacility::~WindowsFacility() {
  util::MutexLock lock(mu_);
  if (icon_ != nullptr) ::DestroyIcon(icon_);
}

void WindowsFacility::Run(std::function<void()> onReady, std::function<void(ItemId)> onClick) {
  // Set before the window exists, because chosen later reads it without the lock.
  onClick_ = std::move(onClick);
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WindowsFacility::windowProc;
  wc.hInstance = inst;
  wc.lpszClassName = kClassName;
  // A second facility in one process finds the class there already.
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) wc.lpszClassName = nullptr;
  // A hidden top-level window (not a message-only one): only those hear that the
  // shell restarted, when the icon must be added again.
  // The desktop may still be starting (a program started at login, or under Wine):
  // a window that cannot be made yet is tried again for a few seconds.
  HWND hwnd = nullptr;
  // Twenty attempts with 19 pauses of 250 ms give up after about 4.75 s. The pause waits on
  // quitCv_ so that Quit can cut it short; Run then returns without calling onReady.
  for (int attempt = 0; attempt < 20 && hwnd == nullptr && wc.lpszClassName != nullptr; ++attempt) {
    if (attempt > 0) {
      util::MutexLock lock(mu_);
      if (quitCv_.waitFor(lock, std::chrono::milliseconds(250), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return quit_; })) {
        return;
      }
    }
    hwnd = ::CreateWindowExW(0, kClassName, L"Bellwick Playback Bridge", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             inst, this);
  }
  if (hwnd == nullptr) {
    // No window, no tray: the program keeps serving until it is asked to quit.
    {
      util::MutexLock lock(mu_);
      if (quit_) return;
    }
    // Called with mu_ released, since onReady is expected to add items and AddItem takes mu_.
    if (onReady) onReady();
    util::MutexLock lock(mu_);
    quitCv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return quit_; });
    return;
  }
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  bool quitEarly = false;
  {
    // Storing hwnd_ and reading quit_ under one lock means no Quit is lost: an earlier one is seen
    // here, a later one finds the window and posts to it.
    util::MutexLock lock(mu_);
    hwnd_ = hwnd;
    quitEarly = quit_;
  }
  if (quitEarly) {
    ::DestroyWindow(hwnd);
  } else {
    showIcon(hwnd, true);
    if (onReady) onReady();
  }
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  {
    util::MutexLock lock(mu_);
    hwnd_ = nullptr;
  }
  // By now WM_DESTROY has removed the icon from the shell, so the copy handed to it can go.
  if (shownIcon_ != nullptr) {
    ::DestroyIcon(shownIcon_);
    shownIcon_ = nullptr;
  }
}

void WindowsFacility::Quit() {
  util::MutexLock lock(mu_);
  if (quit_) return;
  quit_ = true;
  quitCv_.notifyAll();
  if (hwnd_ != nullptr) ::PostMessageW(hwnd_, kQuitMsg, 0, 0);
}

void WindowsFacility::SetIcon(std::span<const std::byte> icoFile) {
  const auto img = PickIconImage(icoFile, ::GetSystemMetrics(SM_CXSMICON));
  if (!img) return;
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  HICON icon = ::CreateIconFromResourceEx(
      reinterpret_cast<PBYTE>(const_cast<std::byte*>(img->data.data())), static_cast<DWORD>(img->data.size()), TRUE,
      0x00030000, size, size, LR_DEFAULTCOLOR);
  if (icon == nullptr) return;
  {
    util::MutexLock lock(mu_);
    // The old icon can be destroyed at once because showIcon copies icon_ under this same lock and
    // never hands out the original.
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    icon_ = icon;
  }
  post(kUpdateMsg);
}

void WindowsFacility::SetTooltip(const std::string& text) {
  {
    util::MutexLock lock(mu_);
    tooltip_ = tipText(text);
  }
  post(kUpdateMsg);
}

Facility::ItemId WindowsFacility::AddItem(const std::string& title, const std::string& tooltip) {
  util::MutexLock lock(mu_);
  items_.push_back(Item{false, title, tooltip, true, true});
  // An id is the 1-based position in items_, and separators use up positions too: item, separator,
  // item gives ids 1 and 3. Nothing is removed from the list, so ids stay valid, and 0 is left to
  // mean no choice.
  return static_cast<ItemId>(items_.size());
}

void WindowsFacility::AddSeparator() {
  util::MutexLock lock(mu_);
  items_.push_back(Item{true, {}, {}, true, true});
}

void WindowsFacility::SetItemTitle(ItemId item, const std::string& title) {
  // An unknown id is ignored. No message is posted, as the next opening of the menu reads the new
  // state; a menu already open keeps its old one.
  util::MutexLock lock(mu_);
  if (item >= 1 && static_cast<std::size_t>(item) <= items_.size()) items_[item - 1].title = title;
}

void WindowsFacility::SetItemEnabled(ItemId item, bool enabled) {
  util::MutexLock lock(mu_);
  if (item >= 1 && static_cast<std::size_t>(item) <= items_.size()) items_[item - 1].enabled = enabled;
}

void WindowsFacility::SetItemShown(ItemId item, bool shown) {
  util::MutexLock lock(mu_);
  if (item >= 1 && static_cast<std::size_t>(item) <= items_.size()) items_[item - 1].shown = shown;
}

void WindowsFacility::post(UINT msg, WPARAM wp) {
  util::MutexLock lock(mu_);
  // Without a window the message is dropped. An early icon or tooltip is still not lost, because
  // Run calls showIcon after storing hwnd_.
  if (hwnd_ != nullptr) ::PostMessageW(hwnd_, msg, wp, 0);
}

LRESULT CALLBACK WindowsFacility::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The creation parameter is the facility that Run passed in. Messages arriving before it is
  // stored get the default handling below.
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WindowsFacility*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT WindowsFacility::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The number is known only at run time, so it cannot be a case label. A failed registration
  // gives 0, which is also WM_NULL, the message showMenu posts; hence the second test.
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    showIcon(hwnd, true);
    return 0;
  }
  switch (msg) {
    case kIconMsg:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu(hwnd);
          break;
        default:
          break;
      }
      return 0;
    case kUpdateMsg:
      showIcon(hwnd, false);
      return 0;
    case kChooseMsg:
      chosen(static_cast<ItemId>(wp));
      return 0;
    case kQuitMsg:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      // The shell knows the icon by window and id, so it is removed while the window handle is
      // still valid.
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = hwnd;
      nid.uID = kIconId;
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      {
        util::MutexLock lock(mu_);
        iconShown_ = false;
      }
      ::PostQuitMessage(0);
      return 0;
    }
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void WindowsFacility::showIcon(HWND hwnd, bool add) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = kIconMsg;
  std::wstring tip;
  HICON icon = nullptr;
  {
    util::MutexLock lock(mu_);
    tip = tooltip_;
    // The shell keeps its own copy of the icon; the facility's copy may change at any time.
    if (icon_ != nullptr) icon = ::CopyIcon(icon_);
    // An update becomes an add while no add has succeeded, so a later tooltip change retries a
    // failed one. After a shell restart iconShown_ is still true, which is why that caller asks
    // for an add itself.
    add = add || !iconShown_;
  }
  if (icon != nullptr) nid.uFlags |= NIF_ICON;
  nid.hIcon = icon;
  std::copy_n(tip.c_str(), std::min<std::size_t>(tip.size() + 1, std::size(nid.szTip)), nid.szTip);
  BOOL ok = ::Shell_NotifyIconW(add ? NIM_ADD : NIM_MODIFY, &nid);
  if (!ok && add) ok = ::Shell_NotifyIconW(NIM_MODIFY, &nid);  // already there (the shell kept it)
  if (icon != nullptr) {
    // The previous copy is released only after the shell has been given the new one.
    if (shownIcon_ != nullptr) ::DestroyIcon(shownIcon_);
    shownIcon_ = icon;
  }
  util::MutexLock lock(mu_);
  if (ok) {
    iconShown_ = true;
    shownTooltip_ = tip;
  }
}

HMENU WindowsFacility::buildMenu() {
  std::vector<Item> items;
  {
    util::MutexLock lock(mu_);
    // Working on a copy keeps mu_ free during the menu calls. The command number is the index in
    // the full list plus one, so hidden items do not shift the ids.
    items = items_;
  }
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  bool lastWasSeparator = true;  // no separator first, none twice in a row
  int added = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (!it.shown) continue;
    // A separator is added only after a visible item. With A, separator, hidden B, separator, C,
    // the second separator is skipped and the menu reads A, separator, C.
    if (it.separator) {
      if (!lastWasSeparator) ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      lastWasSeparator = true;
      continue;
    }
    const std::wstring title = widen(it.title);
    ::AppendMenuW(menu, MF_STRING | (it.enabled ? MF_ENABLED : MF_GRAYED), static_cast<UINT_PTR>(i + 1),
                  title.c_str());
    lastWasSeparator = false;
    ++added;
  }
  // No separator last.
  const int n = ::GetMenuItemCount(menu);
  if (n > 0 && lastWasSeparator && added > 0) ::DeleteMenu(menu, static_cast<UINT>(n - 1), MF_BYPOSITION);
  return menu;
}

void WindowsFacility::showMenu(HWND hwnd) {
  HMENU menu = buildMenu();
  if (menu == nullptr) return;
  POINT pt{};
  ::GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if its window is in front.
  ::SetForegroundWindow(hwnd);
  // TPM_RETURNCMD makes the call return the chosen id instead of sending a command message; 0
  // means the menu was dismissed.
  const int cmd = static_cast<int>(::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x,
                                                      pt.y, hwnd, nullptr));
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (cmd > 0) chosen(cmd);
}

void WindowsFacility::chosen(ItemId item) {
  {
    // Only an item that is there, shown and enabled now counts as clicked.
    util::MutexLock lock(mu_);
    if (item < 1 || static_cast<std::size_t>(item) > items_.size()) return;
    const Item& it = items_[item - 1];
    if (it.separator || !it.shown || !it.enabled) return;
  }
  // The items may have changed while the menu was open, hence the checks above. The lock is
  // released first so that the callback may call the setters.
  if (onClick_) onClick_(item);
}

std::vector<WindowsFacility::TEST_MenuLine> WindowsFacility::TEST_Menu() {
  std::vector<TEST_MenuLine> out;
  HMENU menu = buildMenu();
  if (menu == nullptr) return out;
  const int n = ::GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    // A title longer than 255 units comes back cut to fit this buffer.
    wchar_t buf[256] = {};
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof(mii);
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    mii.dwTypeData = buf;
    mii.cch = static_cast<UINT>(std::size(buf));
    if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii)) continue;
    TEST_MenuLine line;
    line.separator = (mii.fType & MFT_SEPARATOR) != 0;
    if (!line.separator) {
      line.title = narrow(buf);
      line.enabled = (mii.fState & MFS_DISABLED) == 0;
    }
    out.push_back(line);
  }
  ::DestroyMenu(menu);
  return out;
}

// Goes through the message queue, so the choice is handled on Run's thread like a real click;
// without a window it is dropped.
void WindowsFacility::TEST_Choose(ItemId item) { post(kChooseMsg, static_cast<WPARAM>(item)); }

bool WindowsFacility::TEST_HasWindow() {
  util::MutexLock lock(mu_);
  return hwnd_ != nullptr;
}

bool WindowsFacility::TEST_IconShown() {
  util::MutexLock lock(mu_);
  return iconShown_;
}

std::string WindowsFacility::TEST_ShownTooltip() {
  util::MutexLock lock(mu_);
  // This is the text the shell last accepted, which can lag behind tooltip_ until the posted
  // update is handled.
  return narrow(shownTooltip_);
}

}  // namespace bridge::tray
