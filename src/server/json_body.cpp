#include "server/json_body.h"

#include <sstream>

namespace bridge::server {

void writeJSON(Response& w, int status, const util::Json& value) {
  w.status = status;
  w.setHeader("Content-Type", "application/json");
  w.body = util::encodeJson(value);
  w.body += '\n';
}

void writeErr(Response& w, int status, std::string_view code, std::string_view message) {
  util::Json j = util::Json::object();
  j["error"] = std::string(code);
  j["message"] = std::string(message);
  writeJSON(w, status, j);
}

std::optional<util::Json> parseFirstValue(const Request& r) {
  if (r.bodyTooLarge) return std::nullopt;
  // A stream read parses one value and leaves whatever follows it alone.
  std::istringstream in(r.body);
  util::Json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return j;
}

util::Json readLenient(const Request& r) {
  auto j = parseFirstValue(r);
  if (!j || !j->is_object()) return util::Json::object();
  return std::move(*j);
}

std::string stringMember(const util::Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace bridge::server
