// A TSAF encoder: writes blobs that decodeTSAF reads, for tests, benchmarks and the
// djay stand-in (which keeps a djay-style library database). The program itself
// never writes djay's files.
//
//   TSAFWriter w;                                   // magic and header written
//   w.BeginObject("ADCMediaItemLocation");
//   w.BeginList(1).Text("file:///C:/Music/a.mp3").Key("sourceURIs");
//   w.Text("2F1C...").Key("uuid");
//   w.EndObject();
//   std::string blob = w.take();
//
//   std::string blob2 = encodeTSAF(object);        // a whole decoded tree
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "djaylib/djaylib.h"

namespace bridge::djaylib {

class TSAFWriter {
 public:
  // Starts a blob: "TSAF" and 16 header bytes. With intern, a text already written
  // is written again as a reference to it (while its index fits one byte).
  explicit TSAFWriter(bool intern = true);

  // A text: a reference (0x05) when interned and seen before, else 0x08 and the bytes
  // (which must not contain a zero byte) followed by 0x00.
  TSAFWriter& Text(std::string_view s);
  // Always 0x08: the text is appended to the string table again.
  TSAFWriter& NewText(std::string_view s);
  // A reference to the index-th text written (0x05).
  TSAFWriter& Ref(std::uint8_t index);
  TSAFWriter& Bool(bool b);
  // The shortest form: -2…1 as 0x2C…0x2F, 0…255 as 0x0F, a 32-bit value as 0x11, and
  // anything larger as a 64-bit real (the format has no 64-bit integer).
  TSAFWriter& Int(std::int64_t i);
  TSAFWriter& Int32(std::int32_t i);    // 0x11
  TSAFWriter& Byte(std::uint8_t i);     // 0x0F
  TSAFWriter& Real(double r, std::uint8_t tag = 0x14);  // 0x14 or 0x30
  TSAFWriter& Float(float f);           // 0x13
  // Nothing (0x15) with the given bytes skipped.
  TSAFWriter& Nothing(std::string_view skipped = {});
  // A list of count values (0x0B, 0x0C or 0x1A); the values follow.
  TSAFWriter& BeginList(std::uint32_t count, std::uint8_t tag = 0x0B);
  // A 0x21 wrapper; the inner value follows, then EndWrap.
  TSAFWriter& Wrap();
  // Ends a wrapper, with its optional 0x00.
  TSAFWriter& EndWrap(bool withZero = true);
  // An object (0x2B) of the class; then pairs of value and Key, then EndObject.
  TSAFWriter& BeginObject(std::string_view cls);
  // The key of the value just written.
  TSAFWriter& Key(std::string_view key) { return Text(key); }
  TSAFWriter& EndObject();
  // Bytes as they are (for damaged blobs).
  TSAFWriter& Raw(std::string_view bytes);

  // Where the next byte goes (an offset from the blob's start).
  std::size_t offset() const { return out_.size(); }
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void align(std::size_t n);
  void le32(std::uint32_t v);

  bool intern_;
  std::string out_;
  std::size_t texts_ = 0;
  std::unordered_map<std::string, std::size_t> index_;  // text -> its first index
};

// Writes a value tree (fields in key order, texts interned).
void writeValue(TSAFWriter& w, const Value& v);
// A whole blob for the object.
std::string encodeTSAF(const Object& root);

}  // namespace bridge::djaylib
