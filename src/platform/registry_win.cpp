/*
 * Holds at most one open registry key per object and sends each read, write or delete through it,
 * converting UTF-8 to UTF-16 on the way in and back on the way out. Open has to succeed first:
 * before that, and after Close or a failed Open, the value calls return an invalid-handle error.
 * System failures come back in the Windows error category, while refused text gives a generic
 * invalid_argument.
 */
#include <windows.h>

#include "platform/registry.h"
#include "platform/winapi.h"

namespace bridge::platform {
namespace {

HKEY hkey(void* k) { return static_cast<HKEY>(k); }

// A name or text for the registry, refused when it holds a zero byte (the
// registry would keep only the part before it).
bool registryText(const std::string& s, std::wstring& out) {
  if (s.find('\0') != std::string::npos) return false;
  out = win::widen(s);
  return true;
}

std::error_code notOpen() { return win::errorOf(ERROR_INVALID_HANDLE); }
std::error_code badText() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

UserRegistryKey::~UserRegistryKey() { Close(); }

void UserRegistryKey::Close() {
  if (key_ != nullptr) ::RegCloseKey(hkey(key_));
  key_ = nullptr;
}

std::error_code UserRegistryKey::Open(const std::string& path, Access access) {
  // The old key goes before the new path is checked, so a failed Open leaves the object closed,
  // not on its former key.
  Close();
  std::wstring wpath;
  if (path.empty() || !registryText(path, wpath)) return badText();
  HKEY key = nullptr;
  LSTATUS rc;
  if (access == Access::Create) {
    rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, wpath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
  } else {
    const REGSAM sam = access == Access::Read ? KEY_QUERY_VALUE : KEY_SET_VALUE | KEY_QUERY_VALUE;
    rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, wpath.c_str(), 0, sam, &key);
  }
  if (rc != ERROR_SUCCESS) return win::errorOf(static_cast<DWORD>(rc));
  key_ = key;
  return {};
}

std::error_code UserRegistryKey::SetString(const std::string& name, const std::string& value) {
  if (key_ == nullptr) return notOpen();
  std::wstring wname, wvalue;
  if (!registryText(name, wname) || !registryText(value, wvalue)) return badText();
  // The registry counts bytes, not characters: "abc" takes (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));  // with the closing zero
  const LSTATUS rc = ::RegSetValueExW(hkey(key_), wname.c_str(), 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
  return rc == ERROR_SUCCESS ? std::error_code() : win::errorOf(static_cast<DWORD>(rc));
}

std::error_code UserRegistryKey::GetString(const std::string& name, std::string& value) const {
  if (key_ == nullptr) return notOpen();
  std::wstring wname;
  if (!registryText(name, wname)) return badText();
  // Both string types are accepted; RRF_NOEXPAND returns the %NAME% parts of a REG_EXPAND_SZ value
  // unreplaced.
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  std::wstring buf(128, L'\0');
  // The limit ends the loop with ERROR_MORE_DATA if the value keeps outgrowing the buffer. value
  // is written only on success.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS rc = ::RegGetValueW(hkey(key_), nullptr, wname.c_str(), flags, nullptr, buf.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      // bytes now holds the size needed: 600 bytes give a buffer of 600 / 2 + 1 = 301 characters.
      buf.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      continue;  // the value grew between two calls, or the buffer was short
    }
    if (rc != ERROR_SUCCESS) return win::errorOf(static_cast<DWORD>(rc));
    std::size_t len = bytes / sizeof(wchar_t);
    while (len > 0 && buf[len - 1] == L'\0') --len;  // the closing zero(s)
    value = win::narrow(std::wstring_view(buf.data(), len));
    return {};
  }
  return win::errorOf(ERROR_MORE_DATA);
}

std::error_code UserRegistryKey::DeleteValue(const std::string& name) {
  if (key_ == nullptr) return notOpen();
  std::wstring wname;
  if (!registryText(name, wname)) return badText();
  const LSTATUS rc = ::RegDeleteValueW(hkey(key_), wname.c_str());
  return rc == ERROR_SUCCESS ? std::error_code() : win::errorOf(static_cast<DWORD>(rc));
}

}  // namespace bridge::platform
