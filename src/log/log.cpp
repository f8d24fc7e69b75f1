#include "log/log.h"

#include <array>
#include <mutex>

#include "platform/env.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/unicode.h"

namespace bridge::log {

struct Logger::Core {
  std::shared_ptr<Writer> primary;
  std::shared_ptr<Writer> copy;
  Level threshold = Level::Info;
  std::shared_ptr<util::Clock> clock;
};

namespace {

using util::Json;

constexpr std::string_view kRedacted = "[redacted]";

constexpr std::array<std::string_view, 10> kRedactedKeys = {
    "token", "access_token", "ticket", "pin", "authorization", "bearer", "authtoken", "password", "secret", "tokenhash",
};

class StderrWriter final : public Writer {
 public:
  void write(std::string_view line) override { platform::writeStandardError(line); }
};

void appendString(std::string& out, std::string_view s) { out += util::encodeJson(Json(std::string(s))); }

// Replaces the values of redacted keys in every object inside j.
void redactJson(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (isRedactedKey(it.key())) {
        it.value() = std::string(kRedacted);
      } else {
        redactJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (Json& item : j) redactJson(item);
  }
}

void appendAttrs(std::string& out, std::span<const Attr> attrs, bool leadingComma);

void appendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else if constexpr (std::is_same_v<T, RawJson>) {
          auto parsed = util::parseJson(v.text);
          if (!parsed) {
            appendString(out, v.text);
            return;
          }
          redactJson(*parsed);
          out += util::encodeJson(*parsed);
        } else if constexpr (std::is_same_v<T, Group>) {
          out += '{';
          appendAttrs(out, v.attrs, false);
          out += '}';
        } else if constexpr (std::is_same_v<T, double>) {
          out += util::encodeJson(util::jsonReal(v));
        } else {
          out += util::encodeJson(Json(v));
        }
      },
      value.variant());
}

void appendAttrs(std::string& out, std::span<const Attr> attrs, bool leadingComma) {
  bool comma = leadingComma;
  for (const Attr& a : attrs) {
    if (comma) out += ',';
    comma = true;
    appendString(out, a.key);
    out += ':';
    if (isRedactedKey(a.key)) {
      appendString(out, kRedacted);
    } else {
      appendValue(out, a.value);
    }
  }
}

std::shared_ptr<const Logger::Core> makeCore(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> copy,
                                             Level threshold, std::shared_ptr<util::Clock> clock) {
  auto core = std::make_shared<Logger::Core>();
  core->primary = std::move(primary);
  core->copy = std::move(copy);
  core->threshold = threshold;
  core->clock = clock ? std::move(clock) : util::systemClock();
  return core;
}

// The process-wide default and the logger it starts as.
struct Defaults {
  util::Mutex mu;
  const std::shared_ptr<const Logger::Core> original = makeCore(nullptr, stderrWriter(), Level::Info, nullptr);
  std::shared_ptr<const Logger::Core> current GUARDED_BY(mu) = original;
};

Defaults& defaults() {
  static Defaults* d = new Defaults();  // never destroyed: loggers may run during exit
  return *d;
}

std::shared_ptr<const Logger::Core> currentCore() {
  Defaults& d = defaults();
  util::MutexLock lock(d.mu);
  return d.current;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Writer> stderrWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<StderrWriter>();
  return w;
}

bool isRedactedKey(std::string_view key) {
  const std::string lower = util::toLower(key);
  for (std::string_view k : kRedactedKeys) {
    if (lower == k) return true;
  }
  return false;
}

std::string formatRecord(std::string_view time, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string out;
  out.reserve(96 + attrs.size() * 24);
  out += "{\"time\":";
  appendString(out, time);
  out += ",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  appendString(out, msg);
  appendAttrs(out, attrs, true);
  out += "}\n";
  return out;
}

Logger::Logger(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> copy, Level threshold,
               std::shared_ptr<util::Clock> clock)
    : core_(makeCore(std::move(primary), std::move(copy), threshold, std::move(clock))) {}

bool Logger::enabled(Level level) const {
  const auto core = core_ ? core_ : currentCore();
  return static_cast<int>(level) >= static_cast<int>(core->threshold);
}

void Logger::log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  try {
    const auto core = core_ ? core_ : currentCore();
    if (static_cast<int>(level) < static_cast<int>(core->threshold)) return;
    const std::string line = formatRecord(util::formatRFC3339(core->clock->now()), level, msg, attrs);
    if (core->primary) core->primary->write(line);
    if (core->copy) core->copy->write(line);
  } catch (...) {
    // Logging never fails the caller (only allocation can throw here).
  }
}

Logger defaultLogger() {
  Logger l;
  l.core_ = currentCore();
  return l;
}

void setDefault(Logger logger) {
  Defaults& d = defaults();
  util::MutexLock lock(d.mu);
  d.current = logger.core_ ? logger.core_ : d.original;
}

}  // namespace bridge::log
