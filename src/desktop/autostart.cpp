/*
 * Writes, removes and reads back the string value under the user's Run key that starts a program
 * at login. Enable, Disable and Enabled each open that key through the Registry interface with
 * just the access they need, do one operation on the value and let the key close as it goes out of
 * scope. Enabled undoes with unquoteCommand the quoting that Enable adds, so the two must change
 * together. Disable and Enabled treat a missing key or value as "no entry", not as a failure.
 */
#include "desktop/autostart.h"

#include <filesystem>

#include "platform/path.h"
#include "platform/registry.h"
#include "util/unicode.h"

namespace bridge::desktop {
namespace {

namespace fs = std::filesystem;

// A system error as a cause: its text, and "not_found" when it says something is missing.
util::Error causeOf(std::error_code ec) {
  return util::Error(ec.message(),
                     ec == std::errc::no_such_file_or_directory ? std::string(util::kNotFound) : std::string());
}

util::Error failure(const std::string& prefix, std::error_code ec) {
  return util::Error::wrap("autostart: " + prefix, causeOf(ec));
}

bool missing(std::error_code ec) { return ec == std::errc::no_such_file_or_directory; }

// The Registry interface takes std::string, so the string_view constants are copied once here.
const std::string runKey(kRunKey);
const std::string runValue(kRunValue);

class SystemKey final : public Registry::Key {
 public:
  platform::UserRegistryKey key;
  std::error_code SetString(const std::string& name, const std::string& value) override {
    return key.SetString(name, value);
  }
  std::error_code GetString(const std::string& name, std::string& value) override {
    return key.GetString(name, value);
  }
  std::error_code DeleteValue(const std::string& name) override { return key.DeleteValue(name); }
};

class SystemRegistry final : public Registry {
 public:
  std::error_code Open(const std::string& path, Access access, std::unique_ptr<Key>& key) override {
    auto k = std::make_unique<SystemKey>();
    const auto mode = access == Access::Read    ? platform::UserRegistryKey::Access::Read
                      : access == Access::Write ? platform::UserRegistryKey::Access::Write
                                                : platform::UserRegistryKey::Access::Create;
    // The caller's pointer is set only after a successful open; on failure it stays as it was and
    // k is discarded.
    if (auto ec = k->key.Open(path, mode)) return ec;
    key = std::move(k);
    return {};
  }
};

}  // namespace

Registry& systemRegistry() {
  // Built on the first call, which lets the function serve as a default argument without depending
  // on static initialisation order.
  static SystemRegistry registry;
  return registry;
}

util::Status Enable(const std::string& path, Registry& registry) {
  if (path.empty() || !platform::fsPath(path).is_absolute()) {
    return util::fail("autostart: need an absolute path, got " + util::quoted(path));
  }
  std::error_code ec;
  const auto st = fs::status(platform::fsPath(path), ec);
  if (ec || !fs::exists(st)) {
    // A missing file may come back as a "not found" status with no error code, so one is supplied
    // to give the failure a cause.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(failure(path + " is not there", ec));
  }
  std::unique_ptr<Registry::Key> key;
  if (auto e = registry.Open(runKey, Registry::Access::Create, key)) {
    return std::unexpected(failure("cannot open HKCU\\" + runKey, e));
  }
  // The quotes keep a path with spaces in one piece when the value is run as a command line.
  if (auto e = key->SetString(runValue, "\"" + path + "\"")) {
    return std::unexpected(failure("cannot write " + runValue, e));
  }
  return {};
}

util::Status Disable(Registry& registry) {
  std::unique_ptr<Registry::Key> key;
  if (auto e = registry.Open(runKey, Registry::Access::Write, key)) {
    if (missing(e)) return {};
    return std::unexpected(failure("cannot open HKCU\\" + runKey, e));
  }
  if (auto e = key->DeleteValue(runValue); e && !missing(e)) {
    return std::unexpected(failure("cannot remove " + runValue, e));
  }
  return {};
}

util::Result<LoginEntry> Enabled(Registry& registry) {
  std::unique_ptr<Registry::Key> key;
  if (auto e = registry.Open(runKey, Registry::Access::Read, key)) {
    if (missing(e)) return LoginEntry{};
    return std::unexpected(failure("cannot read HKCU\\" + runKey, e));
  }
  std::string data;
  if (auto e = key->GetString(runValue, data)) {
    if (missing(e)) return LoginEntry{};
    return std::unexpected(failure("cannot read " + runValue, e));
  }
  // A value that exists but holds no text still counts as enabled, with an empty path.
  return LoginEntry{true, unquoteCommand(data)};
}

std::string unquoteCommand(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  // For example, "C:\My Apps\b.exe" -x with its quotes gives C:\My Apps\b.exe, while an unquoted
  // C:\b.exe -x comes back whole, argument included.
  if (t.empty() || t.front() != '"') return std::string(t);
  const std::string_view rest = t.substr(1);
  const auto close = rest.find('"');
  return std::string(close == std::string_view::npos ? rest : rest.substr(0, close));
}

}  // namespace bridge::desktop
