/*
 * Keeps a login entry as a desktop file and picks, at compile time, between that file and the
 * Windows registry. EnableXdg checks the program path, builds the text with xdgEntryText and swaps
 * it into place through a temporary file. EnabledXdg parses the file line by line and passes the
 * Exec value to execProgram, which reverses the layers of quoting that execArgument applied. A
 * change to either of those two needs the matching change in the other, or the path read back will
 * differ from the one written.
 */
#include "desktop/autostart_xdg.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"
#include "util/unicode.h"

namespace bridge::desktop {
namespace {

namespace fs = std::filesystem;

util::Error causeOf(std::error_code ec) {
  return util::Error(ec.message(),
                     ec == std::errc::no_such_file_or_directory ? std::string(util::kNotFound) : std::string());
}

util::Error failure(const std::string& prefix, std::error_code ec) {
  return util::Error::wrap("autostart: " + prefix, causeOf(ec));
}

// One argument of an Exec line, quoted: inside double quotes, " ` $ and \ are
// escaped with a backslash. The desktop file's own string escaping then doubles
// every backslash, and % is written %% (a field code otherwise).
std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass works on the finished quoted text, so backslashes added by the first are
  // doubled too. A $ becomes \$ and then \\$, and a single backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// A desktop file's string value with its escapes (\s \n \t \r \\) undone.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // Covers the doubled backslash, and also drops the backslash before a character that has no
      // escape of its own.
      default: out += n; break;
    }
  }
  return out;
}

}  // namespace

std::string XdgEntryPath() {
  const std::string root = platform::userConfigDir();
  // With an empty path, EnableXdg fails, DisableXdg succeeds and EnabledXdg reports no entry.
  if (root.empty()) return {};
  return (fs::path(root) / "autostart" / std::string(kXdgEntryName)).string();
}

std::string xdgEntryText(std::string_view path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Bellwick Bridge\n"
         "Comment=Lets the Bellwick web app drive your DJ software\n"
         "Exec=" + execArgument(path) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string execProgram(std::string_view exec) {
  // The string escapes must go first: \\$ turns into \$ here, and the loop below then reduces that
  // to $. In the other order the argument's own quoting could not be recognised.
  const std::string v = unescapeValue(util::trimSpace(exec));
  std::string out;
  std::size_t i = 0;
  if (!v.empty() && v[0] == '"') {
    // Ends at the first quote that is not escaped, dropping later arguments; without a closing
    // quote the rest of the text is taken.
    for (i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
  } else {
    for (; i < v.size() && v[i] != ' ' && v[i] != '\t'; ++i) out += v[i];
  }
  // %% stands for one %.
  std::string program;
  for (std::size_t k = 0; k < out.size(); ++k) {
    program += out[k];
    // Skips the second % of a pair, so 100%% gives 100%, while a lone % as in %u stays.
    if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
  }
  return program;
}

util::Status EnableXdg(const std::string& path, const std::string& entryFile) {
  if (path.empty() || !fs::path(path).is_absolute()) {
    return util::fail("autostart: need an absolute path, got " + util::quoted(path));
  }
  // execArgument leaves line breaks as they are, so one in the path would end the Exec line early
  // and turn the remainder into a line of its own.
  if (path.find_first_of("\r\n") != std::string::npos) {
    return util::fail("autostart: a program path cannot hold a line break, got " + util::quoted(path));
  }
  std::error_code ec;
  const auto st = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(failure(path + " is not there", ec));
  }
  if (entryFile.empty()) {
    return util::fail("autostart: there is no user configuration folder to put the login entry in");
  }
  const fs::path file(entryFile);
  if (auto e = platform::makeDirs(file.parent_path().string(), /*ownerOnly=*/false)) {
    return std::unexpected(failure("cannot create " + file.parent_path().string(), e));
  }
  const std::string tmp = entryFile + ".tmp";
  std::error_code ignored;
  // Clears a temporary file left by an interrupted run; the result is ignored because usually
  // there is none.
  fs::remove(tmp, ignored);
  // Until the replacement below, an entry that already exists is untouched, so a failed write
  // leaves the old one in force.
  if (auto e = platform::writeNewFile(tmp, xdgEntryText(path), /*ownerOnly=*/true)) {
    fs::remove(tmp, ignored);
    return std::unexpected(failure("cannot write " + entryFile, e));
  }
  if (auto e = platform::replaceFile(tmp, entryFile)) {
    fs::remove(tmp, ignored);
    return std::unexpected(failure("cannot write " + entryFile, e));
  }
  return {};
}

util::Status DisableXdg(const std::string& entryFile) {
  if (entryFile.empty()) return {};
  std::error_code ec;
  fs::remove(entryFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(failure("cannot remove " + entryFile, ec));
  }
  return {};
}

util::Result<LoginEntry> EnabledXdg(const std::string& entryFile) {
  if (entryFile.empty()) return LoginEntry{};
  std::ifstream in(entryFile, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file that is definitely absent means "no entry". The stream gives no cause for a
    // failed open, so any other case is reported as permission denied.
    if (!fs::exists(entryFile, ec) && !ec) return LoginEntry{};
    return std::unexpected(failure("cannot read " + entryFile, std::make_error_code(std::errc::permission_denied)));
  }
  std::string line;
  bool inEntry = false;
  bool hidden = false;
  std::string exec;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view l = util::trimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Keys count only inside this group; an Exec under another heading, such as a desktop
      // action, is skipped.
      inEntry = l == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = util::trimSpace(l.substr(0, eq));
    const std::string_view value = util::trimSpace(l.substr(eq + 1));
    // If the key is repeated, the last Exec wins, whereas hidden, once set, stays set.
    if (key == "Exec") exec = std::string(value);
    if (key == "Hidden" && value == "true") hidden = true;
    // Desktops can switch an entry off with this key or Hidden and leave the file in place, so its
    // existence alone does not mean enabled.
    if (key == "X-GNOME-Autostart-enabled" && value == "false") hidden = true;
  }
  if (hidden || exec.empty()) return LoginEntry{};
  return LoginEntry{true, execProgram(exec)};
}

#if defined(_WIN32)
// On Windows the registry functions are called with their default registry, the system's own.
util::Status EnableAtLogin(const std::string& path) { return Enable(path); }
util::Status DisableAtLogin() { return Disable(); }
util::Result<LoginEntry> EnabledAtLogin() { return Enabled(); }
#else
util::Status EnableAtLogin(const std::string& path) { return EnableXdg(path, XdgEntryPath()); }
util::Status DisableAtLogin() { return DisableXdg(XdgEntryPath()); }
util::Result<LoginEntry> EnabledAtLogin() { return EnabledXdg(XdgEntryPath()); }
#endif

}  // namespace bridge::desktop
