// How the server writes its log lines. A small seam in front of the program's
// logger: start-up hands in a function that forwards to it; without one, lines
// go nowhere. Only text attributes are needed here.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::server {

struct LogAttr {
  std::string key;
  std::string value;
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
};

class ServerLog {
 public:
  // level is "DEBUG", "INFO", "WARN" or "ERROR"; msg a snake_case event name.
  using Sink = std::function<void(std::string_view level, std::string_view msg, const std::vector<LogAttr>& attrs)>;

  ServerLog() = default;
  explicit ServerLog(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { write("INFO", msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { write("WARN", msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { write("ERROR", msg, attrs); }

 private:
  void write(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
    if (sink_ && *sink_) (*sink_)(level, msg, std::vector<LogAttr>(attrs));
  }

  std::shared_ptr<const Sink> sink_;
};

}  // namespace bridge::server
