// Starting the Bridge when the DJ logs in: a per-user login entry in the Windows
// registry, a string value under the user's Run key whose data is the program's
// absolute path in double quotes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.h"

namespace bridge::desktop {

// The key under HKEY_CURRENT_USER and the value's name.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Bellwick Bridge";

// The registry operations a login entry needs: the system's per-user registry in
// the program (systemRegistry), a stand-in in tests. Errors for a missing key or
// value compare equal to std::errc::no_such_file_or_directory.
class Registry {
 public:
  enum class Access { Read, Write, Create };  // Create: Write, making the key when missing

  // One open key; closed when destroyed.
  class Key {
   public:
    virtual ~Key() = default;
    virtual std::error_code SetString(const std::string& name, const std::string& value) = 0;
    virtual std::error_code GetString(const std::string& name, std::string& value) = 0;
    virtual std::error_code DeleteValue(const std::string& name) = 0;
  };

  virtual ~Registry() = default;
  // Opens HKCU\path; on success key holds the open key.
  virtual std::error_code Open(const std::string& path, Access access, std::unique_ptr<Key>& key) = 0;
};

// The system's registry (HKEY_CURRENT_USER). Where there is none, every Open fails
// with std::errc::not_supported.
Registry& systemRegistry();

// Registers the program at path (absolute, existing) to start at login.
util::Status Enable(const std::string& path, Registry& registry = systemRegistry());

// Removes the login entry; an absent key or value is no error.
util::Status Disable(Registry& registry = systemRegistry());

// Whether the login entry exists and, if so, the program path it names.
struct LoginEntry {
  bool enabled = false;
  std::string path;
};
util::Result<LoginEntry> Enabled(Registry& registry = systemRegistry());

// The program path out of a registry command text: surrounding white space
// removed; for a text that begins with a double quote, what lies between it and
// the next one (everything after it when there is none), so arguments after the
// closing quote are dropped; any other text as it stands.
std::string unquoteCommand(std::string_view text);

}  // namespace bridge::desktop
