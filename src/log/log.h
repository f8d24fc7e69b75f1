// The program's structured log: JSON lines with "time", "level" and "msg" first,
// then the record's attributes in the order given, secrets redacted at any depth.
//
//   logger.info("bridge_starting", {{"version", version}, {"port", port}});
//   logger.warn("adapter_connect_failed", {{"adapter", name}, {"err", error}});
//
// A default-constructed Logger writes through the process-wide default logger,
// which copies records to standard error until start-up installs the file log
// (see log/sink.h, New and setDefault).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace bridge::util {
class Clock;
}

namespace bridge::log {

class Logger;
Logger defaultLogger();
void setDefault(Logger logger);

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view levelName(Level level);

// A value that is already JSON text (an object, list or scalar); kept as is,
// with redacted keys replaced inside it. Text that is not valid JSON is written
// as a string.
struct RawJson {
  std::string text;
};

struct Attr;

// Nested attributes, written as a JSON object.
struct Group {
  std::vector<Attr> attrs;
};

// One attribute value: text, whole number, real number, switch, nested JSON or a group.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, RawJson, Group>;

  Value() = default;  // JSON null
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  template <std::same_as<bool> B>
  Value(B b);
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i);
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u);
  template <std::floating_point F>
  Value(F f);
  Value(RawJson j);
  Value(Group g);
  // An error is written as its message text.
  Value(const util::Error& e);

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// One key/value pair of a record; keys are camelCase.
struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

// Value's constructors are defined here, where Attr is complete, so that every
// compiler can build the variant holding a Group.
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s != nullptr ? s : "")) {}
template <std::same_as<bool> B>
Value::Value(B b) : v_(static_cast<bool>(b)) {}
template <std::signed_integral I>
  requires(!std::same_as<I, bool>)
Value::Value(I i) : v_(static_cast<std::int64_t>(i)) {}
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
Value::Value(U u) : v_(static_cast<std::uint64_t>(u)) {}
template <std::floating_point F>
Value::Value(F f) : v_(static_cast<double>(f)) {}
inline Value::Value(RawJson j) : v_(std::move(j)) {}
inline Value::Value(Group g) : v_(std::move(g)) {}
inline Value::Value(const util::Error& e) : v_(e.message()) {}

// Where finished lines go. write never fails and never throws.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view line) = 0;
};

// A writer for standard error that ignores whatever standard error does.
std::shared_ptr<Writer> stderrWriter();

// True when the key, lower-cased, names a secret ("token", "pin", "password", ...).
bool isRedactedKey(std::string_view key);

// Logs JSON lines to one primary writer and then to a copy (standard error).
// Cheap to copy; safe to use from any thread.
class Logger {
 public:
  // Writes through the process-wide default logger in force at each call.
  Logger() = default;
  // Writes records at or above threshold to primary, then to copy (either may be null).
  Logger(std::shared_ptr<Writer> primary, std::shared_ptr<Writer> copy, Level threshold,
         std::shared_ptr<util::Clock> clock);

  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  void debug(std::string_view msg, std::span<const Attr> attrs) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::span<const Attr> attrs) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::span<const Attr> attrs) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::span<const Attr> attrs) const { log(Level::Error, msg, attrs); }

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void log(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  // Whether records at level are written.
  bool enabled(Level level) const;

  struct Core;

 private:
  friend Logger defaultLogger();
  friend void setDefault(Logger logger);

  std::shared_ptr<const Core> core_;  // null: the process-wide default
};

// The process-wide default logger (standard error at the info threshold until replaced).
Logger defaultLogger();
// Replaces the process-wide default; a default-constructed Logger restores the original.
void setDefault(Logger logger);

// The line a logger writes for a record, ending in a line feed (for tests and tools).
std::string formatRecord(std::string_view time, Level level, std::string_view msg, std::span<const Attr> attrs);

}  // namespace bridge::log
