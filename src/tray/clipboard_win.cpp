#include <windows.h>

#include <cstring>
#include <string>
#include <system_error>

#include "platform/winapi.h"
#include "tray/clipboard.h"

namespace bridge::tray {
namespace {

// The text of the system's last error, or fallback when the system gives none.
std::string systemErrorOr(const char* fallback) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_SUCCESS) return fallback;
  return platform::win::errorOf(code).message();
}

// A hidden window that owns the clipboard while the text is put there (a clipboard
// opened without an owner may refuse the data); destroyed on every way out.
class OwnerWindow {
 public:
  OwnerWindow()
      : hwnd_(::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr),
                                nullptr)) {}
  ~OwnerWindow() {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_;
};

// Hands the UTF-16 text (zero included) to the open, emptied clipboard.
util::Status putText(const std::wstring& wide) {
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (mem == nullptr) return util::fail(systemErrorOr("out of memory"));
  void* p = ::GlobalLock(mem);
  if (p == nullptr) {
    const std::string why = systemErrorOr("could not lock clipboard memory");
    ::GlobalFree(mem);
    return util::fail(why);
  }
  std::memcpy(p, wide.c_str(), bytes);
  ::GlobalUnlock(mem);
  ::SetLastError(ERROR_SUCCESS);
  if (::SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
    const std::string why = systemErrorOr("could not write to the clipboard");
    ::GlobalFree(mem);
    return util::fail(why);
  }
  return util::ok();  // the clipboard owns the memory now
}

}  // namespace

util::Status copyToClipboard(const std::string& text) {
  // The text is converted before the clipboard is touched, so that a text the
  // clipboard cannot hold leaves what the user copied before in place.
  if (text.find('\0') != std::string::npos) {
    return util::fail(std::make_error_code(std::errc::invalid_argument).message());
  }
  const std::wstring wide = platform::win::widen(text);

  // The clipboard belongs to one thread between opening and closing: everything
  // below runs on the calling thread.
  OwnerWindow owner;
  bool open = false;
  for (int attempt = 0; attempt < 8 && !open; ++attempt) {
    if (attempt > 0) ::Sleep(15);
    open = ::OpenClipboard(owner.get()) != FALSE;
  }
  if (!open) return util::fail("another program is using the clipboard");

  util::Status st = util::ok();
  ::SetLastError(ERROR_SUCCESS);
  if (!::EmptyClipboard()) {
    st = util::fail(systemErrorOr("could not clear the clipboard"));
  } else {
    st = putText(wide);
  }
  ::CloseClipboard();
  return st;
}

}  // namespace bridge::tray
