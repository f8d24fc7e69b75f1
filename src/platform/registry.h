// The per-user part of the Windows registry (HKEY_CURRENT_USER): string values of
// one key at a time. Systems without a registry answer every call with an error
// that compares equal to std::errc::not_supported.
#pragma once

#include <string>
#include <system_error>

namespace bridge::platform {

class UserRegistryKey {
 public:
  enum class Access {
    Read,    // query values
    Write,   // set and delete values of an existing key
    Create,  // as Write, creating the key (and its parents) when missing
  };

  UserRegistryKey() = default;
  ~UserRegistryKey();
  UserRegistryKey(const UserRegistryKey&) = delete;
  UserRegistryKey& operator=(const UserRegistryKey&) = delete;

  // Opens HKCU\path (backslashes between its parts), closing any key open before.
  // A missing key compares equal to std::errc::no_such_file_or_directory.
  std::error_code Open(const std::string& path, Access access);

  // A string value (REG_SZ). A value of another kind is refused.
  std::error_code SetString(const std::string& name, const std::string& value);
  // A string value (REG_SZ, or REG_EXPAND_SZ as written). A missing value compares
  // equal to std::errc::no_such_file_or_directory.
  std::error_code GetString(const std::string& name, std::string& value) const;
  // A missing value compares equal to std::errc::no_such_file_or_directory.
  std::error_code DeleteValue(const std::string& name);

  void Close();

 private:
  [[maybe_unused]] void* key_ = nullptr;  // HKEY (no use where there is no registry)
};

}  // namespace bridge::platform
