// libFuzzer target for djay's TSAF decoder: arbitrary bytes as one blob, through
// decodeTSAF and the typed accessors the library reader uses; a blob that decodes is
// written again with the encoder and must decode to the same tree (or be refused only
// for repeating its texts too often, which re-encoding can make more visible).
#include <cstdint>
#include <string>
#include <string_view>

#include "djaylib/djaylib.h"
#include "djaylib/tsaf_writer.h"

namespace {

using bridge::djaylib::Object;
using bridge::djaylib::Value;

// Touches every value so that the sanitizers see every byte the decoder hands out.
std::uint64_t digest(const Value& v, int depth = 0) {
  std::uint64_t h = static_cast<std::uint64_t>(v.kind()) + 1;
  h = h * 31 + static_cast<std::uint64_t>(v.asInt()) + (v.asBool() ? 1 : 0);
  for (const unsigned char c : v.text()) h = h * 31 + c;
  for (const Value& e : v.list()) h = h * 31 + digest(e, depth + 1);
  if (v.isObject()) {
    for (const unsigned char c : v.object().Class()) h = h * 31 + c;
    for (const auto& [k, f] : v.object().Fields()) h = h * 31 + k.size() + digest(f, depth + 1);
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  auto obj = bridge::djaylib::decodeTSAF(blob);
  if (!obj) {
    if (obj.error().message().rfind("djay: ", 0) != 0) __builtin_trap();
    return 0;
  }

  // What the readers ask of a row's object.
  volatile std::uint64_t sink = digest(Value::Of(*obj));
  sink = sink + obj->Str("uuid").size() + static_cast<std::uint64_t>(obj->Num("bpm") != 0);
  sink = sink + obj->FirstString("sourceURIs").size() + obj->Strings("itemUUIDs").size();
  sink = sink + obj->First("titleIDs").Str("title").size() + obj->Objects("titleIDs").size();
  sink = sink + bridge::djaylib::filePathFromURI(obj->FirstString("sourceURIs")).size();

  // Written again, it reads back the same.
  const std::string again = bridge::djaylib::encodeTSAF(*obj);
  auto back = bridge::djaylib::decodeTSAF(again);
  if (!back) {
    if (back.error().message().rfind("djay: blob repeats its texts", 0) != 0) __builtin_trap();
    return 0;
  }
  if (!(*back == *obj)) __builtin_trap();
  return 0;
}
