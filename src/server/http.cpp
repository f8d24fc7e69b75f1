#include "server/http.h"

#include "util/unicode.h"

namespace bridge::server {
namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: '+' is a space and %XX a byte; a broken escape is kept as written.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (asciiEqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::header(std::string_view name) const { return findHeader(headers, name).value_or(""); }

std::string Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (unescapeQuery(key) == name) return unescapeQuery(value);
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return asciiEqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const { return findHeader(headers, name).value_or(""); }

void writeText(Response& w, int status, std::string_view text) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body.assign(text);
}

void writeNotFound(Response& w) { writeText(w, 404, "404 page not found\n"); }

bool requirePost(const Request& r, Response& w) {
  if (r.method == "POST") return true;
  writeErr(w, 405, "method_not_allowed", "POST required");
  return false;
}

bool requireGet(const Request& r, Response& w) {
  if (r.method == "GET") return true;
  writeErr(w, 405, "method_not_allowed", "GET required");
  return false;
}

bool requireJSON(const Request& r, Response& w) {
  const std::string type = util::toLower(r.header("Content-Type"));
  if (type.starts_with("application/json")) return true;
  writeErr(w, 415, "bad_content_type", "send application/json");
  return false;
}

}  // namespace bridge::server
