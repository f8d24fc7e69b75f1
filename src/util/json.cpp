#include "util/json.h"

#include <cmath>

namespace bridge::util {

std::string encodeJson(const Json& value) {
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // '<', '>' and '&' and the two line separators can only occur inside strings,
  // so escaping them in the finished text is exact.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

Json jsonReal(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::trunc(v) && std::fabs(v) < 1e18) return static_cast<std::int64_t>(v);
  return v;
}

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Parse again with exceptions only to get the position and reason for the message.
    try {
      Json again = Json::parse(text);
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return fail(std::string("invalid JSON: ") + e.what());
    }
    return fail("invalid JSON");
  }
  return j;
}

}  // namespace bridge::util
