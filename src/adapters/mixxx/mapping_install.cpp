// The controller mapping carried inside the program, and its install into
// Mixxx's user controller folder.
#include <filesystem>
#include <system_error>

#include "adapters/mixxx/protocol.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/atomic_file.h"

namespace bridge::adapters::mixxx {
namespace assets {
// Generated at build time from mapping/ (cmake/EmbedFile.cmake).
extern const unsigned char kMappingXml[];
extern const std::size_t kMappingXmlSize;
extern const unsigned char kMappingScript[];
extern const std::size_t kMappingScriptSize;
}  // namespace assets

namespace {

namespace fs = std::filesystem;

// System error texts written the way the rest of the messages are: lower case first.
std::string errText(const std::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Writes one mapping file whole (temporary file, then rename over the old one).
util::Status writeMappingFile(const std::string& dir, std::string_view name, std::string_view data) {
  const std::string path = platform::joinPath(dir, name);
  if (auto st = util::writeFileAtomic(path, data, /*ownerOnly=*/false); !st) {
    return std::unexpected(util::Error::wrap("mixxx: cannot write " + path, st.error()));
  }
  return util::ok();
}

}  // namespace

std::string_view mappingXml() {
  return {reinterpret_cast<const char*>(assets::kMappingXml), assets::kMappingXmlSize};
}

std::string_view mappingScript() {
  return {reinterpret_cast<const char*>(assets::kMappingScript), assets::kMappingScriptSize};
}

util::Result<std::string> settingsDirFrom(const std::optional<std::string>& localAppData,
                                          const std::string& dotFolderHome) {
  if (localAppData && !localAppData->empty()) return platform::joinPath(*localAppData, "Mixxx");
  if (!dotFolderHome.empty()) return platform::joinPath(dotFolderHome, ".mixxx");
  return util::fail("mixxx: LOCALAPPDATA is not set");
}

util::Result<std::string> userMappingDirFrom(const std::optional<std::string>& localAppData,
                                             const std::string& dotFolderHome) {
  auto base = settingsDirFrom(localAppData, dotFolderHome);
  if (!base) return base;
  return platform::joinPath(*base, "controllers");
}

util::Result<std::string> SettingsDir() {
  return settingsDirFrom(platform::getEnv("LOCALAPPDATA"), platform::dotFolderHome());
}

util::Result<std::string> UserMappingDir() {
  return userMappingDirFrom(platform::getEnv("LOCALAPPDATA"), platform::dotFolderHome());
}

util::Result<std::string> InstallMapping() {
  auto dir = UserMappingDir();
  if (!dir) return dir;
  std::error_code ec = platform::makeDirs(*dir, /*ownerOnly=*/false);
  // Something other than a folder in the way is refused here, not at the first write.
  if (!ec && !fs::is_directory(platform::fsPath(*dir), ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return std::unexpected(util::Error::wrap("mixxx: cannot create " + *dir, util::Error(errText(ec))));
  }
  // The script goes first: the description names it, and Mixxx may load the
  // description the moment it appears.
  if (auto st = writeMappingFile(*dir, kMappingScriptName, mappingScript()); !st) return std::unexpected(st.error());
  if (auto st = writeMappingFile(*dir, kMappingXmlName, mappingXml()); !st) return std::unexpected(st.error());
  return dir;
}

bool MappingInstalled() {
  auto dir = UserMappingDir();
  if (!dir) return false;
  std::error_code ec;
  const fs::path d = platform::fsPath(*dir);
  return fs::is_regular_file(d / platform::fsPath(kMappingXmlName), ec) &&
         fs::is_regular_file(d / platform::fsPath(kMappingScriptName), ec);
}

}  // namespace bridge::adapters::mixxx
