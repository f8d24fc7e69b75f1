// POSIX systems have no registry: programs keep such settings in files.
#include "platform/registry.h"

namespace bridge::platform {
namespace {

std::error_code none() { return std::make_error_code(std::errc::not_supported); }

}  // namespace

UserRegistryKey::~UserRegistryKey() = default;

std::error_code UserRegistryKey::Open(const std::string&, Access) { return none(); }
std::error_code UserRegistryKey::SetString(const std::string&, const std::string&) { return none(); }
std::error_code UserRegistryKey::GetString(const std::string&, std::string&) const { return none(); }
std::error_code UserRegistryKey::DeleteValue(const std::string&) { return none(); }
void UserRegistryKey::Close() {}

}  // namespace bridge::platform
