// The JSON encoding policy for everything the Bridge writes: compact, members in
// the order the record gives them (ordered_json), maps sorted by key, and '<',
// '>', '&', U+2028 and U+2029 escaped so that the text is safe inside HTML.
// Include this only in files that build or read JSON; it is a heavy header.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace bridge::util {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string encodeJson(const Json& value);

// A real number as JSON: integral values as integers (120, not 120.0), and the
// values JSON cannot hold (NaN, infinities) as null.
Json jsonReal(double v);

// Parses one JSON document; never throws. The error names what is wrong.
Result<Json> parseJson(std::string_view text);

}  // namespace bridge::util
