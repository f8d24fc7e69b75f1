/*
 * Turns the command-line words into a Flags record and builds the usage text, both driven by the
 * kFlags table. parseFlags walks the words from left to right, looks each name up in the table and
 * returns at the first error. "--" or the first word that is no flag ends the walk, and the words
 * after it are ignored. A new flag needs a table entry and an assignment in parseFlags.
 */
#include "app/flags.h"

#include <charconv>
#include <climits>

namespace bridge::app {
namespace {

struct FlagInfo {
  const char* name;
  // A boolean flag may stand alone and takes a value only after "="; usage prints no type word for
  // it.
  bool boolean;
  const char* help;
};

constexpr FlagInfo kFlags[] = {
    {"adapter", false, "use this adapter for this run instead of the configured one (not saved)"},
    {"debug", true, "verbose debug logging"},
    {"headless", true, "run without a system tray (blocks until Ctrl-C)"},
    {"port", false, "override the loopback port"},
    {"tls", true,
     "serve the loopback API over HTTPS (needed for Safari on macOS); generates + uses a local CA-signed cert"},
};

const FlagInfo* find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The name serves the error text alone. Only the listed spellings count, so "tRUE" or "yes" is an
// error.
util::Result<bool> parseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return util::fail("invalid boolean value \"" + std::string(v) + "\" for -" + std::string(name) + ": parse error");
}

}  // namespace

std::string usage() {
  std::string out = "Usage of bellwick-bridge:\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name);
    if (!f.boolean) out += std::string(f.name) == "port" ? " int" : " string";
    out += "\n    \t" + std::string(f.help) + "\n";
  }
  return out;
}

util::Result<Flags> parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    // "--port=80" loses two characters and "-port=80" one, so both go on as "port=80".
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return util::fail("bad flag syntax: " + args[i]);
    std::string_view name = a, value;
    bool hasValue = false;
    // Only the first "=" splits, so "-adapter=a=b" gives the value "a=b".
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // Help is not in the table, so it must be caught before the lookup. Parsing goes on, and a bad
    // flag after it is still an error.
    if (name == "h" || name == "help") {
      flags.help = true;
      continue;
    }
    const FlagInfo* f = find(name);
    if (f == nullptr) return util::fail("flag provided but not defined: -" + std::string(name));
    if (f->boolean) {
      bool on = true;
      if (hasValue) {
        auto b = parseBool(name, value);
        if (!b) return std::unexpected(b.error());
        on = *b;
      }
      if (name == "debug") flags.debug = on;
      if (name == "headless") flags.headless = on;
      if (name == "tls") flags.tls = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return util::fail("flag needs an argument: -" + std::string(name));
      // The next word is consumed whatever it looks like: "-adapter -debug" asks for an adapter
      // named "-debug".
      value = args[++i];
    }
    if (name == "port") {
      int port = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first character that does not fit, so "80x" yields 80 with p short
      // of the end; the second test rejects it.
      if (ec != std::errc() || p != value.data() + value.size()) {
        return util::fail("invalid value \"" + std::string(value) + "\" for flag -port: parse error");
      }
      if (port < 0 || port > 65535) {
        return util::fail("invalid value \"" + std::string(value) + "\" for flag -port: out of range");
      }
      // Zero passes the range check, but run treats it as no override.
      flags.port = port;
    } else if (name == "adapter") {
      flags.adapter = std::string(value);
    }
  }
  return flags;
}

}  // namespace bridge::app
