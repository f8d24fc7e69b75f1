#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cctype>
#include <string_view>

#include "platform/signals.h"
#include "platform/winapi.h"

// Windows has no interrupt and terminate signals: a console program learns of
// Ctrl-C, Ctrl-Break and the closing of its console window through a console
// control handler, which the system calls on a thread of its own.

namespace bridge::platform {
namespace {

constexpr int kInterrupt = 1;
constexpr int kTerminated = 2;

// Events received and not yet collected by waitForSignal.
std::atomic<int> pending{0};

// Set when an event arrives; waitForSignal waits on it.
HANDLE arrived() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      pending.fetch_or(kInterrupt);
      ::SetEvent(arrived());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      pending.fetch_or(kTerminated);
      ::SetEvent(arrived());
      // The system ends the process as soon as this returns (or after its own few
      // seconds of grace): hold it here so that shutdown can finish first. The
      // process's own exit ends this wait.
      ::Sleep(20000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void blockTerminationSignals() {
  (void)arrived();
  ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

std::string waitForSignal(std::chrono::milliseconds timeout) {
  auto take = [] {
    const int got = pending.exchange(0);
    // Both at once: the stronger one is reported; the other is not kept for later.
    if (got & kTerminated) return std::string("terminated");
    if (got & kInterrupt) return std::string("interrupt");
    return std::string();
  };
  if (auto sig = take(); !sig.empty()) return sig;
  const auto ms = timeout.count() <= 0 ? 0 : std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1);
  ::WaitForSingleObject(arrived(), static_cast<DWORD>(ms));
  return take();
}

void openURL(const std::string& url) {
  // Only web addresses: handed to the shell, anything else (a file or a program's
  // path) would be opened or run.
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (!startsWithNoCase("http://") && !startsWithNoCase("https://")) return;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return;
  }
  const std::wstring w = win::widen(url);
  if (w.empty()) return;
  // The shell opens the address in the default browser (as url.dll's
  // FileProtocolHandler would); it may use COM, which this thread may not have yet.
  const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(co)) ::CoUninitialize();
}

}  // namespace bridge::platform
