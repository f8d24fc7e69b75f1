// JSON answers and JSON request bodies. Includes the JSON library: use it only in
// handler files.
#pragma once

#include <optional>

#include "server/http.h"
#include "util/json.h"

namespace bridge::server {

// Answers status with the value as compact, HTML-safe JSON and one line feed.
void writeJSON(Response& w, int status, const util::Json& value);

// The first JSON value of the body; nullopt when the body is too large, empty or
// does not begin with one JSON value (anything after the first value is ignored).
std::optional<util::Json> parseFirstValue(const Request& r);

// Reads the body into out (through the record's from_json, unknown members
// ignored); on failure answers 400 "invalid JSON body" and returns false.
template <class T>
bool decodeBody(const Request& r, Response& w, T& out) {
  auto j = parseFirstValue(r);
  if (j) {
    try {
      j->get_to(out);
      return true;
    } catch (const std::exception&) {
    }
  }
  writeErr(w, 400, "bad_request", "invalid JSON body");
  return false;
}

// Reads the body leniently: the JSON object of the body, or an empty object when
// the body is missing, malformed or not an object.
util::Json readLenient(const Request& r);

// A text member of a JSON object, or "" when it is absent or not text.
std::string stringMember(const util::Json& obj, std::string_view key);

}  // namespace bridge::server
