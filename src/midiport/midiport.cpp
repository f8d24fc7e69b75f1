#include "midiport/midiport.h"

#include "midiport/backend.h"
#include "platform/env.h"
#include "util/unicode.h"

#if defined(_WIN32)
#include "midiport/winmm.h"
#endif

namespace bridge::midiport {

// ---- Port-not-found error ----------------------------------------------------------

std::string PortNotFoundError::message() const {
  std::string list;
  for (const auto& n : available) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  if (available.empty()) list = "none";
  return "midi: no MIDI " + direction + " port matching \"" + want + "\" \u2014 ports found: " + list + ". " +
         "Create one in loopMIDI, then restart your DJ software.";
}

util::Error PortNotFoundError::error() const { return util::Error(message(), std::string(kErrPortNotFound)); }

// ---- Matching ------------------------------------------------------------------------

std::optional<std::size_t> MatchPort(std::span<const std::string> names, std::string_view want) {
  const std::string_view w = util::trimSpace(want);
  if (w.empty()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (util::equalFold(util::trimSpace(names[i]), w)) return i;
  }
  const std::string lw = util::toLower(w);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (util::toLower(names[i]).find(lw) != std::string::npos) return i;
  }
  return std::nullopt;
}

// ---- Packing -------------------------------------------------------------------------

std::uint32_t PackShort(std::span<const std::uint8_t> msg) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < msg.size() && i < 3; ++i) w |= static_cast<std::uint32_t>(msg[i]) << (8 * i);
  return w;
}

ShortMessage UnpackShort(std::uint32_t word) {
  ShortMessage m;
  const std::uint8_t status = static_cast<std::uint8_t>(word & 0xFF);
  const std::uint8_t d1 = static_cast<std::uint8_t>((word >> 8) & 0x7F);
  const std::uint8_t d2 = static_cast<std::uint8_t>((word >> 16) & 0x7F);
  std::size_t dataBytes = 0;
  if (status < 0x80) {
    return m;  // running status: dropped
  } else if (status < 0xC0 || (status >= 0xE0 && status < 0xF0)) {
    dataBytes = 2;
  } else if (status < 0xE0) {
    dataBytes = 1;
  } else if (status == 0xF1 || status == 0xF3) {
    dataBytes = 1;
  } else if (status == 0xF2) {
    dataBytes = 2;
  } else if (status == 0xF6 || status >= 0xF8) {
    dataBytes = 0;
  } else {
    return m;  // F0, F4, F5, F7: dropped
  }
  m.data = {status, d1, d2};
  m.size = 1 + dataBytes;
  return m;
}

// ---- Shared texts --------------------------------------------------------------------

const char* directionName(Direction d) { return d == Direction::Output ? "output" : "input"; }

util::Error notShortError(std::size_t n) {
  return util::Error("midiOutShortMsg: " + std::to_string(n) + " bytes is not a short message",
                     std::string(kErrNotAMessage));
}

util::Error sendClosedError() { return util::Error("midiOut: port closed", std::string(kErrPortClosed)); }

util::Error sysExClosedError() { return util::Error("Out: port closed", std::string(kErrPortClosed)); }

// ---- Choosing the service ------------------------------------------------------------

namespace {

class NoBackend final : public Backend {
 public:
  std::vector<PortInfo> List(Direction) override { return {}; }
  util::Result<std::unique_ptr<Out>> OpenOut(const PortInfo& port) override {
    return std::unexpected(PortNotFoundError{port.Name, "output", {}}.error());
  }
  util::Result<std::unique_ptr<In>> OpenIn(const PortInfo& port, MessageFunc) override {
    return std::unexpected(PortNotFoundError{port.Name, "input", {}}.error());
  }
};

std::vector<std::string> namesOf(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  names.reserve(ports.size());
  for (const auto& p : ports) names.push_back(p.Name);
  return names;
}

// The listed port matching name, or the port-not-found error.
util::Result<PortInfo> findPort(Backend& b, Direction d, std::string_view name) {
  const std::vector<PortInfo> ports = b.List(d);
  const std::vector<std::string> names = namesOf(ports);
  const auto pos = MatchPort(names, name);
  if (!pos) return std::unexpected(PortNotFoundError{std::string(name), directionName(d), names}.error());
  return ports[*pos];
}

}  // namespace

std::unique_ptr<Backend> noBackend() { return std::make_unique<NoBackend>(); }

std::unique_ptr<Backend> currentBackend() {
#if !defined(_WIN32)
  if (auto dir = platform::getEnv(std::string(kCablesEnv)); dir && !dir->empty()) return cableBackend(*dir);
#endif
#if defined(_WIN32)
  return winmm::systemBackend();
#elif defined(BRIDGE_HAVE_ALSA)
  return alsaBackend();
#else
  return noBackend();
#endif
}

util::Result<std::unique_ptr<Out>> openOutOn(Backend& b, std::string_view name) {
  auto port = findPort(b, Direction::Output, name);
  if (!port) return std::unexpected(port.error());
  return b.OpenOut(*port);
}

util::Result<std::unique_ptr<In>> openInOn(Backend& b, std::string_view name, MessageFunc onMsg) {
  auto port = findPort(b, Direction::Input, name);
  if (!port) return std::unexpected(port.error());
  return b.OpenIn(*port, std::move(onMsg));
}

// ---- The interface -------------------------------------------------------------------

util::Result<std::vector<PortInfo>> OutPorts() { return currentBackend()->List(Direction::Output); }

util::Result<std::vector<PortInfo>> InPorts() { return currentBackend()->List(Direction::Input); }

util::Result<std::vector<std::string>> Outputs() { return namesOf(currentBackend()->List(Direction::Output)); }

util::Result<std::vector<std::string>> Inputs() { return namesOf(currentBackend()->List(Direction::Input)); }

util::Result<std::unique_ptr<Out>> OpenOut(std::string_view name) {
  auto b = currentBackend();
  return openOutOn(*b, name);
}

util::Result<std::unique_ptr<In>> OpenIn(std::string_view name, MessageFunc onMsg) {
  auto b = currentBackend();
  return openInOn(*b, name, std::move(onMsg));
}

}  // namespace bridge::midiport
