#include "adapters/virtualdj/plugin_settings.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "platform/env.h"
#include "platform/path.h"
#include "util/atomic_file.h"
#include "util/unicode.h"

namespace bridge::adapters::virtualdj {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasToken(const config::VirtualDJConfig& c) { return !util::trimSpace(c.AuthToken).empty(); }

}  // namespace

std::string utf16LEToString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) continue;
    appendUTF8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  return out;
}

std::string decodeINI(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return utf16LEToString(bytes.substr(2));
  if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return std::string(bytes.substr(3));
  if (bytes.size() >= 2 && at(0) != 0 && at(1) == 0) return utf16LEToString(bytes);
  return std::string(bytes);
}

std::optional<int> parsePluginPort(std::string_view value) {
  bool allHex = value.size() == 8;
  for (const char c : value) allHex = allHex && hexValue(c) >= 0;
  std::int64_t n = 0;
  if (allHex) {
    // Four bytes, lowest first: 921F0000 is 0x1F92.
    for (int b = 3; b >= 0; --b) {
      const auto i = static_cast<std::size_t>(b) * 2;
      n = (n << 8) | (hexValue(value[i]) << 4) | hexValue(value[i + 1]);
    }
  } else {
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

PluginINI parsePluginINI(std::string_view text) {
  PluginINI out;
  bool havePort = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = util::trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key;
    for (const char c : util::trimSpace(line.substr(0, eq))) {
      if (c != ' ') key += c;
    }
    key = util::toLower(key);
    std::string_view value = util::trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (value.empty()) continue;
    if (key.find("httpport") != std::string::npos) {
      if (!havePort) {
        if (const auto port = parsePluginPort(value)) {
          out.port = *port;
          havePort = true;
        }
      }
    } else if (key.find("auth") != std::string::npos && out.token.empty()) {
      out.token = std::string(value);
    }
  }
  return out;
}

std::string PluginConfigPath() {
  const auto base = platform::getEnv("LOCALAPPDATA");
  if (!base || base->empty()) return {};
  return platform::utf8Path(platform::fsPath(*base) / "VirtualDJ" / "Plugins64" / "native_Network Control.ini");
}

PluginValues ReadPluginFile(const std::string& path) {
  PluginValues v;
  v.path = path;
  if (path.empty()) {
    v.error = util::Error(std::string(kPluginNotFound));
    return v;
  }
  auto bytes = util::readFile(path);
  if (!bytes) {
    v.error = bytes.error().is(util::kNotFound) ? util::Error(std::string(kPluginNotFound)) : bytes.error();
    return v;
  }
  const PluginINI ini = parsePluginINI(decodeINI(*bytes));
  v.port = ini.port;
  v.token = ini.token;
  return v;
}

PluginValues DetectPlugin() { return ReadPluginFile(PluginConfigPath()); }

Detected resolveVirtualDJ(const PluginValues& plugin, const config::VirtualDJConfig& configured) {
  const int defaultPort = config::VirtualDJConfig{}.Port;
  Detected d;
  d.merged = configured;
  d.detection.PluginPath = plugin.path;
  d.detection.PluginFound = plugin.port > 0 || !plugin.token.empty();
  if (plugin.error) d.detection.PluginError = plugin.error->message();

  if (configured.Port != 0 && configured.Port != defaultPort) {
    d.detection.PortSource = std::string(kSourceConfig);
  } else if (plugin.port > 0) {
    d.merged.Port = plugin.port;
    d.detection.PortSource = std::string(kSourcePlugin);
  } else {
    d.merged.Port = defaultPort;
    d.detection.PortSource = std::string(kSourceDefault);
  }

  if (hasToken(configured)) {
    d.detection.TokenSource = std::string(kSourceConfig);
  } else if (!plugin.token.empty()) {
    d.merged.AuthToken = plugin.token;
    d.detection.TokenSource = std::string(kSourcePlugin);
  } else {
    d.merged.AuthToken.clear();
    d.detection.TokenSource = std::string(kSourceMissing);
  }
  return d;
}

Detected DetectVirtualDJ(const log::Logger& logger, const config::VirtualDJConfig& configured) {
  const PluginValues plugin = DetectPlugin();
  Detected d = resolveVirtualDJ(plugin, configured);
  const Detection& det = d.detection;
  if (det.PortSource == kSourcePlugin || det.TokenSource == kSourcePlugin) {
    logger.info("virtualdj_settings_from_plugin", {{"path", det.PluginPath},
                                                   {"portSource", det.PortSource},
                                                   {"tokenSource", det.TokenSource},
                                                   {"port", d.merged.Port}});
  } else if (det.TokenSource == kSourceMissing) {
    logger.warn("virtualdj_no_auth_token",
                {{"path", det.PluginPath},
                 {"pluginErr", det.PluginError},
                 {"impact", "VirtualDJ will reject every request until a token is set or its Network Control "
                            "plugin is configured"}});
  } else {
    logger.debug("virtualdj_settings_from_config", {{"pluginFound", det.PluginFound}});
  }
  return d;
}

// ---- The section in force ------------------------------------------------------------------

Detected RunningSection::Apply(const log::Logger& logger, const config::VirtualDJConfig& configured) {
  Detected d = DetectVirtualDJ(logger, configured);
  Store(configured, d);
  return d;
}

void RunningSection::Store(const config::VirtualDJConfig& configured, const Detected& detected) {
  util::MutexLock lock(mu_);
  configured_ = configured;
  running_ = detected.merged;
  detection_ = detected.detection;
}

void RunningSection::SetDetection(const Detection& detection) {
  util::MutexLock lock(mu_);
  detection_ = detection;
}

config::VirtualDJConfig RunningSection::Configured() const {
  util::MutexLock lock(mu_);
  return configured_;
}

config::VirtualDJConfig RunningSection::Running() const {
  util::MutexLock lock(mu_);
  return running_;
}

Detection RunningSection::LastDetection() const {
  util::MutexLock lock(mu_);
  return detection_;
}

bool RunningSection::Refresh(const log::Logger& logger,
                             const std::function<void(const config::VirtualDJConfig&)>& apply) {
  config::VirtualDJConfig configured;
  config::VirtualDJConfig running;
  {
    util::MutexLock lock(mu_);
    configured = configured_;
    running = running_;
  }
  // A token the DJ configured is never replaced.
  if (hasToken(configured)) return false;
  const Detected d = DetectVirtualDJ(logger, configured);
  {
    util::MutexLock lock(mu_);
    // A settings change meanwhile replaced the section: this look is stale.
    if (!(configured_ == configured) || !(running_ == running)) return false;
    detection_ = d.detection;
    if (d.merged == running) return false;
    running_ = d.merged;
  }
  if (apply) apply(d.merged);
  return true;
}

}  // namespace bridge::adapters::virtualdj
