// The request and answer records every handler sees, and the helpers every
// handler uses to check methods and content types and to answer errors. Light:
// no HTTP library in here; the transport fills and writes these records.
#pragma once

#include <cstddef>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::server {

// The largest body a handler can read: 1 MiB. Longer bodies are not read at all.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header (name compared ignoring case), or nullopt when absent.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name);

// One request as it arrived.
struct Request {
  std::string method;      // as sent: "GET", "POST", "OPTIONS", ...
  std::string target;      // path and query as sent
  std::string path;        // target before '?'
  std::string rawQuery;    // target after '?', undecoded
  HeaderList headers;      // in arrival order
  std::string body;        // empty when bodyTooLarge
  bool bodyTooLarge = false;  // the body was longer than kMaxBodyBytes and was not read
  std::string remoteAddr;  // "127.0.0.1:54321" or "[::1]:54321"

  // First value of the header, or "" when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return findHeader(headers, name).has_value(); }
  // First value of a query parameter, percent-decoded; "" when absent.
  std::string query(std::string_view name) const;
};

// One answer; a handler that sets nothing answers 200 with an empty body.
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A large body kept elsewhere (an encoded library listing), written as it is without
  // a copy; used instead of body when set.
  std::shared_ptr<const std::string> sharedBody;
  // Close the connection after this answer.
  bool closeAfter = false;

  // Replaces every value of the header with one value.
  void setHeader(std::string_view name, std::string value);
  void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string_view header(std::string_view name) const;
};

// Answers {"error": code, "message": message} as application/json.
void writeErr(Response& w, int status, std::string_view code, std::string_view message);
// Answers plain text (text/plain; charset=utf-8).
void writeText(Response& w, int status, std::string_view text);
// The answer to a path nobody serves: 404 and "404 page not found".
void writeNotFound(Response& w);

// True when the method is exactly POST; otherwise answers 405 "POST required".
bool requirePost(const Request& r, Response& w);
// True when the method is exactly GET; otherwise answers 405 "GET required".
bool requireGet(const Request& r, Response& w);
// True when Content-Type, lower-cased, begins with application/json; otherwise 415.
bool requireJSON(const Request& r, Response& w);

}  // namespace bridge::server
