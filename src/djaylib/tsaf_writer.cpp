/*
 * Builds a TSAF blob by appending to one string, in the layout that the decoder in tsaf.cpp reads.
 * A value's tag goes first, then padding where its payload needs it, then the payload. The methods
 * return the writer so that calls chain, but do not check their order: the caller must write a
 * value before its key and close what it opens. The writer numbers its texts just as the decoder
 * does, so that references point to the same text on both sides.
 */
#include "djaylib/tsaf_writer.h"

#include <bit>
#include <limits>

namespace bridge::djaylib {

TSAFWriter::TSAFWriter(bool intern) : intern_(intern) {
  out_ = "TSAF";
  // The header's 16 bytes are not interpreted by the reader.
  out_.append("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
}

// Pads by the offset from the blob's start, as the decoder does, so out_ must hold the blob from
// its first byte on.
void TSAFWriter::align(std::size_t n) {
  while (out_.size() % n != 0) out_.push_back('\0');
}

void TSAFWriter::le32(std::uint32_t v) {
  // Lowest byte first: 300 becomes 2C 01 00 00.
  for (int k = 0; k < 4; ++k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

TSAFWriter& TSAFWriter::Text(std::string_view s) {
  if (intern_) {
    const auto it = index_.find(std::string(s));
    // A text first written at index 256 or later cannot be named by one byte, so it is written in
    // full each time.
    if (it != index_.end() && it->second <= 0xFF) return Ref(static_cast<std::uint8_t>(it->second));
  }
  return NewText(s);
}

TSAFWriter& TSAFWriter::NewText(std::string_view s) {
  out_.push_back('\x08');
  out_.append(s);
  out_.push_back('\0');
  // try_emplace keeps the first index of a repeated text, while texts_ still goes up, because the
  // decoder adds each inline text to its table, repeats included.
  index_.try_emplace(std::string(s), texts_);
  ++texts_;
  return *this;
}

TSAFWriter& TSAFWriter::Ref(std::uint8_t index) {
  out_.push_back('\x05');
  out_.push_back(static_cast<char>(index));
  return *this;
}

TSAFWriter& TSAFWriter::Bool(bool b) {
  out_.push_back(b ? '\x0D' : '\x0E');
  return *this;
}

TSAFWriter& TSAFWriter::Int(std::int64_t i) {
  if (i >= -2 && i <= 1) {
    // -2 becomes 0x2C and 1 becomes 0x2F, which the decoder undoes by subtracting 0x2E.
    out_.push_back(static_cast<char>(0x2E + i));
    return *this;
  }
  if (i >= 0 && i <= 255) return Byte(static_cast<std::uint8_t>(i));
  if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()) {
    return Int32(static_cast<std::int32_t>(i));
  }
  // Such a number reads back as a Real and not an Integer, and beyond 2^53 it may be rounded.
  return Real(static_cast<double>(i));
}

TSAFWriter& TSAFWriter::Int32(std::int32_t i) {
  out_.push_back('\x11');
  align(4);
  le32(static_cast<std::uint32_t>(i));
  return *this;
}

TSAFWriter& TSAFWriter::Byte(std::uint8_t i) {
  out_.push_back('\x0F');
  out_.push_back(static_cast<char>(i));
  return *this;
}

TSAFWriter& TSAFWriter::Real(double r, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  // Must follow the tag, as the decoder aligns after reading it: a tag at offset 20 is followed by
  // three zeros and the number at 24.
  align(8);
  const auto u = std::bit_cast<std::uint64_t>(r);
  for (int k = 0; k < 8; ++k) out_.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
  return *this;
}

TSAFWriter& TSAFWriter::Float(float f) {
  out_.push_back('\x13');
  align(4);
  le32(std::bit_cast<std::uint32_t>(f));
  return *this;
}

TSAFWriter& TSAFWriter::Nothing(std::string_view skipped) {
  out_.push_back('\x15');
  align(4);
  le32(static_cast<std::uint32_t>(skipped.size()));
  out_.append(skipped);
  return *this;
}

// The decoder reads exactly count values, so the caller must write that many afterwards.
TSAFWriter& TSAFWriter::BeginList(std::uint32_t count, std::uint8_t tag) {
  out_.push_back(static_cast<char>(tag));
  align(4);
  le32(count);
  return *this;
}

TSAFWriter& TSAFWriter::Wrap() {
  out_.push_back('\x21');
  return *this;
}

TSAFWriter& TSAFWriter::EndWrap(bool withZero) {
  if (withZero) out_.push_back('\0');
  return *this;
}

// The class name goes through Text, so it can be a reference and takes its place in the numbering
// like other texts.
TSAFWriter& TSAFWriter::BeginObject(std::string_view cls) {
  out_.push_back('\x2B');
  return Text(cls);
}

TSAFWriter& TSAFWriter::EndObject() {
  out_.push_back('\0');
  return *this;
}

TSAFWriter& TSAFWriter::Raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

void writeValue(TSAFWriter& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.Nothing(); break;
    case Value::Kind::Bool: w.Bool(v.asBool()); break;
    case Value::Kind::Integer: w.Int(v.asInt()); break;
    case Value::Kind::Real: w.Real(v.asReal()); break;
    case Value::Kind::Text: w.Text(v.text()); break;
    case Value::Kind::List:
      w.BeginList(static_cast<std::uint32_t>(v.list().size()));
      for (const Value& e : v.list()) writeValue(w, e);
      break;
    case Value::Kind::Object: {
      const Object& o = v.object();
      w.BeginObject(o.Class());
      for (const auto& [key, value] : o.Fields()) {
        // The value goes before its key, the order in which the decoder reads a pair.
        writeValue(w, value);
        w.Key(key);
      }
      w.EndObject();
      break;
    }
  }
}

std::string encodeTSAF(const Object& root) {
  TSAFWriter w;
  // Value::Of takes its object by value, so the root is copied here and the caller's stays as it
  // was.
  writeValue(w, Value::Of(root));
  return w.take();
}

}  // namespace bridge::djaylib
