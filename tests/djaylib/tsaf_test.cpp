// The TSAF decoder: every tag and every error as tables of hand-made blobs, the
// alignment of each aligned tag at every offset, nesting limits, damaged blobs
// (every truncation and byte flips of a realistic one), the encoder's round trip
// and the typed accessors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "djaylib/djaylib.h"
#include "djaylib/tsaf_writer.h"

namespace bridge::djaylib {

// Declared ahead because the two printers call each other: an object prints its values, and a
// value may be an object.
void PrintTo(const Value& v, std::ostream* os);

// Both printers sit in the namespace of their types so that GoogleTest finds them by
// argument-dependent lookup; the unnamed namespace below would hide them.
void PrintTo(const Object& o, std::ostream* os) {
  *os << o.Class() << "{";
  for (const auto& [k, v] : o.Fields()) {
    *os << k << ": ";
    PrintTo(v, os);
    *os << ", ";
  }
  *os << "}";
}

void PrintTo(const Value& v, std::ostream* os) {
  switch (v.kind()) {
    case Value::Kind::Null: *os << "nothing"; break;
    case Value::Kind::Bool: *os << (v.asBool() ? "true" : "false"); break;
    case Value::Kind::Integer: *os << v.asInt(); break;
    // The trailing "r" tells a real from an integer in a failure message: Value::Real(2) prints as
    // 2r, Value::Integer(2) as 2. The two do not compare equal, so the message must show the
    // difference.
    case Value::Kind::Real: *os << v.asReal() << "r"; break;
    case Value::Kind::Text: *os << '"' << v.text() << '"'; break;
    case Value::Kind::List:
      *os << "[";
      for (const auto& e : v.list()) {
        // Recursion prints nested lists and objects in full, so a mismatch deep inside a value can
        // be seen.
        PrintTo(e, os);
        *os << ", ";
      }
      *os << "]";
      break;
    case Value::Kind::Object: PrintTo(v.object(), os); break;
  }
}

namespace {

// Bytes given as numbers.
std::string B(std::initializer_list<int> bytes) {
  // The elements are int so that callers can write 0xFF; a list of char would reject it as a
  // narrowing conversion where char is signed. The cast keeps the low eight bits.
  std::string out;
  for (const int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Least significant byte first: 1000 becomes E8 03 00 00. The last shift needs no mask, since 24
// bits down only eight are left.
std::string le32(std::uint32_t v) { return B({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

std::string le64(std::uint64_t v) {
  std::string out;
  // Built in a loop instead of through memcpy, so the result does not depend on the byte order of
  // the machine running the test.
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  return out;
}

// The magic, 16 header bytes (not all zero: the reader must not interpret them), then body.
std::string blob(const std::string& body) { return "TSAF" + std::string(16, '\x5A') + body; }

// A text value (0x08).
std::string T(const std::string& s) { return B({0x08}) + s + B({0x00}); }

// A blob whose root object has class cls and one field "v" holding value; the value's
// tag sits at offset 23 + cls.size().
std::string withField(const std::string& cls, const std::string& value) {
  // A field is written value first, then key, and a zero byte closes the object. After the 20
  // bytes of magic and header come the object tag at 20, the text tag at 21, the class name from
  // 22 and its zero, which puts the value at 24 for the class "C".
  return blob(B({0x2B}) + T(cls) + value + T("v") + B({0x00}));
}

// A tag at offset `at`, padding of 0xEE bytes (skipped unread) to the alignment, then
// the payload.
std::string aligned(int tag, std::size_t at, std::size_t align, const std::string& payload) {
  // The payload starts at the first multiple of align after the tag byte. For a tag at 24 and
  // align 4, 25 % 4 is 1 and the padding is 3, so the payload starts at 28. For a tag at 27 the
  // inner result is 4, and the outer modulo turns it into 0.
  const std::size_t pad = (align - (at + 1) % align) % align;
  return B({tag}) + std::string(pad, '\xEE') + payload;
}

Value L(std::vector<Value> items) { return Value::List(std::move(items)); }

Object O(std::string cls, Object::FieldMap fields) { return Object(std::move(cls), std::move(fields)); }

// ---- Every tag ---------------------------------------------------------------------------------

TEST(TSAFDecode, TheExampleBlobAndAStringReference) {
  // 2B, 08 "Track" 00, 08 "x" 00, 08 "title" 00, 00.
  const std::string plain = blob(B({0x2B}) + T("Track") + T("x") + T("title") + B({0x00}));
  auto got = decodeTSAF(plain);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Class(), "Track");
  EXPECT_EQ(*got, O("Track", {{"title", Value::Text("x")}}));

  // The second text replaced by 05 00: string index 0, the class name.
  const std::string referenced = blob(B({0x2B}) + T("Track") + B({0x05, 0x00}) + T("title") + B({0x00}));
  // Texts enter the string table in the order they are read. When this reference is reached the
  // table holds just the class name, so index 0 makes the field's value "Track".
  got = decodeTSAF(referenced);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, O("Track", {{"title", Value::Text("Track")}}));
}

TEST(TSAFDecode, EveryTag) {
  // Field values at offset 24 (class "C"); the string table holds "C" (index 0).
  struct Case {
    std::string name;
    std::string value;
    Value want;
  };
  // One third has no exact binary form, so it uses the whole mantissa: a decoder that went through
  // float would not return the same value.
  const double third = 1.0 / 3.0;
  // With the tag at 24, a four-byte payload needs three bytes of padding to reach 28, and an
  // eight-byte one needs seven to reach 32. A wrapper may be followed by a zero of its own. In the
  // row without it the next byte is the 0x08 of the key, which must be left for the key. A class
  // value that is not text is read and dropped, leaving an empty class name.
  const std::vector<Case> cases = {
      {"0x05 reference", B({0x05, 0x00}), Value::Text("C")},
      {"0x08 text", T("hello"), Value::Text("hello")},
      {"0x08 empty text", T(""), Value::Text("")},
      {"0x08 keeps UTF-8 bytes", T("Crème \xF0\x9F\x8E\xB5"), Value::Text("Crème \xF0\x9F\x8E\xB5")},
      {"0x0B list", B({0x0B, 0, 0, 0}) + le32(2) + B({0x0D, 0x0F, 7}), L({Value::Bool(true), Value::Integer(7)})},
      {"0x0C list", B({0x0C, 0, 0, 0}) + le32(1) + T("a"), L({Value::Text("a")})},
      {"0x1A list", B({0x1A, 0, 0, 0}) + le32(1) + B({0x2E}), L({Value::Integer(0)})},
      {"empty list", B({0x0B, 0, 0, 0}) + le32(0), L({})},
      {"0x0D true", B({0x0D}), Value::Bool(true)},
      {"0x0E false", B({0x0E}), Value::Bool(false)},
      {"0x0F byte", B({0x0F, 0xFF}), Value::Integer(255)},
      {"0x11 int32", B({0x11, 0, 0, 0}) + le32(0x80000000u), Value::Integer(std::numeric_limits<std::int32_t>::min())},
      {"0x11 negative one", B({0x11, 0, 0, 0}) + le32(0xFFFFFFFFu), Value::Integer(-1)},
      {"0x13 float", B({0x13, 0, 0, 0}) + le32(std::bit_cast<std::uint32_t>(1.5f)), Value::Real(1.5)},
      {"0x14 real", B({0x14}) + std::string(7, '\0') + le64(std::bit_cast<std::uint64_t>(third)), Value::Real(third)},
      {"0x30 real", B({0x30}) + std::string(7, '\0') + le64(std::bit_cast<std::uint64_t>(-1e300)), Value::Real(-1e300)},
      {"0x15 skips its bytes", B({0x15, 0, 0, 0}) + le32(3) + "abc", Value::Null()},
      {"0x15 of nothing", B({0x15, 0, 0, 0}) + le32(0), Value::Null()},
      {"0x21 wrapper with its zero", B({0x21}) + T("w") + B({0x00}), Value::Text("w")},
      {"0x21 wrapper without its zero", B({0x21, 0x0F, 9}), Value::Integer(9)},
      {"0x2B nested object", B({0x2B}) + T("In") + B({0x2F}) + T("a") + B({0x00}),
       Value::Of(O("In", {{"a", Value::Integer(1)}}))},
      {"0x2B class that is not text", B({0x2B, 0x0D}) + B({0x0E}) + T("b") + B({0x00}),
       Value::Of(O("", {{"b", Value::Bool(false)}}))},
      {"0x2B empty object", B({0x2B}) + T("E") + B({0x00}), Value::Of(O("E", {}))},
      {"0x2C", B({0x2C}), Value::Integer(-2)},
      {"0x2D", B({0x2D}), Value::Integer(-1)},
      {"0x2E", B({0x2E}), Value::Integer(0)},
      {"0x2F", B({0x2F}), Value::Integer(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeTSAF(withField("C", c.value));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Class(), "C");
    // Get answers null for a missing field, so this has to stop the test before the next line
    // dereferences it.
    ASSERT_NE(got->Get("v"), nullptr);
    EXPECT_EQ(*got->Get("v"), c.want);
    // Exactly one field means that the tag consumed the right number of bytes. One byte more or
    // less would shift the key and the closing zero.
    EXPECT_EQ(got->Fields().size(), 1u);
  }
}

TEST(TSAFDecode, AlignedTagsAtEveryOffset) {
  // The value tag at offsets 24 … 31 (class names of 1 … 8 letters); the padding is
  // 0xEE bytes that a misaligned read would take for data.
  for (std::size_t k = 1; k <= 8; ++k) {
    // The length of the class name is what moves the tag. Eight consecutive offsets cover every
    // remainder for the eight-byte tags and, twice over, for the four-byte ones.
    const std::string cls(k, 'K');
    const std::size_t at = 23 + k;
    SCOPED_TRACE("tag at offset " + std::to_string(at));
    struct Case {
      std::string name;
      std::string value;
      Value want;
    };
    // For the tag at 24 the reals get seven padding bytes, for the tag at 31 none. The elements of
    // a list follow its count directly, since the tags used here need no alignment. -2.25 is exact
    // as a float, so it can be compared with a double.
    const std::vector<Case> cases = {
        {"list", aligned(0x0B, at, 4, le32(2) + B({0x0D, 0x2C})), L({Value::Bool(true), Value::Integer(-2)})},
        {"int32", aligned(0x11, at, 4, le32(123456789)), Value::Integer(123456789)},
        {"float", aligned(0x13, at, 4, le32(std::bit_cast<std::uint32_t>(-2.25f))), Value::Real(-2.25)},
        {"real 0x14", aligned(0x14, at, 8, le64(std::bit_cast<std::uint64_t>(128.5))), Value::Real(128.5)},
        {"real 0x30", aligned(0x30, at, 8, le64(std::bit_cast<std::uint64_t>(0.1))), Value::Real(0.1)},
        {"skip", aligned(0x15, at, 4, le32(2) + "zz"), Value::Null()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = decodeTSAF(withField(cls, c.value));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_NE(got->Get("v"), nullptr);
      EXPECT_EQ(*got->Get("v"), c.want);
    }
  }
}

TEST(TSAFDecode, ATagAtOffset21ReadsFromOffset24) {
  // The root object's class value is the tag at offset 21; bytes 22 and 23 are padding
  // that would make a count or a real absurd if they were read.
  const std::string list = blob(B({0x2B, 0x0B, 0xFF, 0xFF}) + le32(1) + B({0x0D}) + T("k") + T("f") + B({0x00}));
  // Checks the hand-made bytes first: the tag is at 21 and the padding at 22 and 23, so the count
  // must start at 24. If this fails, the blob is laid out wrongly and the decoder is not to blame.
  ASSERT_EQ(list.substr(24, 4), le32(1));
  auto got = decodeTSAF(list);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The list took the place of the class and is not text, so the class is empty. "k" is then the
  // value and "f" its key.
  EXPECT_EQ(*got, O("", {{"f", Value::Text("k")}}));

  // 24 is also a multiple of 8, so the same two padding bytes are enough for an eight-byte real.
  const std::string real =
      blob(B({0x2B, 0x14, 0xFF, 0xFF}) + le64(std::bit_cast<std::uint64_t>(2.5)) + T("k") + T("f") + B({0x00}));
  ASSERT_EQ(real.substr(24, 8), le64(std::bit_cast<std::uint64_t>(2.5)));
  got = decodeTSAF(real);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, O("", {{"f", Value::Text("k")}}));
}

TEST(TSAFDecode, ALaterFieldOfTheSameKeyWinsAndTrailingBytesAreIgnored) {
  // The first field gives k the value 1. The second has the value 0 and names its key by
  // reference: 05 01 is string index 1, which is "k", after "C" at index 0. The zero then closes
  // the root, and the decoder must stop there.
  const std::string b = blob(B({0x2B}) + T("C") + B({0x2F}) + T("k") + B({0x2E, 0x05, 0x01, 0x00}) + "trailing");
  auto got = decodeTSAF(b);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, O("C", {{"k", Value::Integer(0)}}));
}

TEST(TSAFDecode, ThirtyTwoWrappersAroundTheRootDecodeThirtyThreeDoNot) {
  const std::string root = B({0x2B}) + T("Track") + T("x") + T("title") + B({0x00});
  // The wrappers have no closing zeros. Moving the root by n bytes is harmless because it contains
  // no aligned tag, so the same bytes work at any offset.
  auto wrapped = [&](int n) { return blob(std::string(static_cast<std::size_t>(n), '\x21') + root); };
  auto ok = decodeTSAF(wrapped(32));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, O("Track", {{"title", Value::Text("x")}}));
  // The limit counts containers: 32 wrappers and the root object make 33, which still decodes, and
  // one wrapper more does not.
  auto deep = decodeTSAF(wrapped(33));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "djay: blob nests too deeply");
  EXPECT_TRUE(deep.error().is(kErrBlob));

  // Lists count as containers too: the root object plus 32 nested lists decode, 33 do not.
  auto lists = [](int n) {
    std::string v;
    // One level takes eight bytes: the tag, three of padding and a count of 1. Starting at 24, the
    // next tags fall on 32, 40 and so on, so the fixed padding is right at every depth.
    for (int i = 0; i < n; ++i) v += B({0x0B, 0, 0, 0}) + le32(1);
    return v;
  };
  auto nested = [&](int n) {
    // The root's field value starts at offset 24, so every list count stays aligned.
    std::string inner = lists(n) + B({0x0D});
    return withField("C", inner);
  };
  EXPECT_TRUE(decodeTSAF(nested(32)).has_value());
  auto tooMany = decodeTSAF(nested(33));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message(), "djay: blob nests too deeply");
}

// ---- Every error -------------------------------------------------------------------------------

TEST(TSAFDecode, EveryError) {
  // The full message is compared, with its offsets and counts, so a change of wording in the
  // decoder has to be made here too.
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Expected wherever a read would run past the end, whether in a tag, padding, a payload or a
  // length.
  const std::string mid = "djay: blob ends mid-value";
  // Expected when the magic is wrong or fewer than 20 bytes are present. With the 20 bytes
  // complete and nothing after them, the answer changes to the message above.
  const std::string notTSAF = "djay: not a TSAF blob";
  // Offsets count from the start of the blob. In the list row the tag is at 24, the count at 28,
  // the first element at 32 and the bad tag at 33. A list element takes at least one byte, so a
  // count above the bytes left cannot be met. The lengths of 2^32-1 catch 32-bit arithmetic: added
  // to offset 32, such a length would wrap round to 31 and look valid.
  const std::vector<Case> cases = {
      // Not a blob at all.
      {"empty", "", notTSAF},
      {"19 bytes", "TSAF" + std::string(15, '\0'), notTSAF},
      {"wrong magic", "TSAX" + std::string(16, '\0') + B({0x2B}) + T("C") + B({0x00}), notTSAF},
      {"lower-case magic", "tsaf" + std::string(16, '\0') + B({0x2B}) + T("C") + B({0x00}), notTSAF},
      // A root that is not an object.
      {"nothing after the header", blob(""), mid},
      {"root list", blob(B({0x0B, 0, 0, 0}) + le32(0)), "djay: blob root is list, not an object"},
      {"root text", blob(T("x")), "djay: blob root is text, not an object"},
      {"root wrapped boolean", blob(B({0x21, 0x0D, 0x00})), "djay: blob root is boolean, not an object"},
      {"root nothing", blob(B({0x15, 0, 0, 0}) + le32(0)), "djay: blob root is nothing, not an object"},
      {"root integer", blob(B({0x2E})), "djay: blob root is integer, not an object"},
      {"root real", blob(B({0x14}) + std::string(3, '\0') + le64(0)), "djay: blob root is real, not an object"},
      // Unknown tags, with their offsets.
      {"tag 0x07 at offset 20", blob(B({0x07})), "djay: unknown value tag 0x7 at offset 20"},
      {"tag 0xff as a field value", withField("C", B({0xFF})), "djay: unknown value tag 0xff at offset 24"},
      {"tag 0x00 where a key belongs", blob(B({0x2B}) + T("C") + B({0x0D, 0x00})),
       "djay: unknown value tag 0x0 at offset 25"},
      {"tag 0x2a", withField("C", B({0x2A})), "djay: unknown value tag 0x2a at offset 24"},
      {"tag 0x31 in a list", withField("C", B({0x0B, 0, 0, 0}) + le32(2) + B({0x0D, 0x31})),
       "djay: unknown value tag 0x31 at offset 33"},
      // String references.
      {"reference with no strings read", blob(B({0x2B, 0x05, 0x00, 0x00})),
       "djay: string reference 0 past the 0 strings read so far"},
      {"reference past the table", withField("C", B({0x05, 0x01})),
       "djay: string reference 1 past the 1 strings read so far"},
      {"reference 255", withField("C", B({0x05, 0xFF})), "djay: string reference 255 past the 1 strings read so far"},
      // Keys that are not text.
      {"boolean key", blob(B({0x2B}) + T("Track") + T("x") + B({0x0D, 0x00})),
       "djay: field key in Track is boolean, not a string"},
      {"list key", blob(B({0x2B}) + T("Track") + B({0x2F, 0x0B, 0, 0}) + le32(0) + B({0x00})),
       "djay: field key in Track is list, not a string"},
      {"object key of a nested object", withField("C", B({0x2B}) + T("In") + B({0x0D, 0x2B}) + T("K") + B({0x00, 0x00})),
       "djay: field key in In is object, not a string"},
      {"nothing as key", blob(B({0x2B}) + T("Track") + B({0x0D, 0x15, 0, 0}) + le32(0) + B({0x00})),
       "djay: field key in Track is nothing, not a string"},
      // Reads beyond the end.
      {"object tag alone", blob(B({0x2B})), mid},
      {"text without its zero", blob(B({0x2B}) + B({0x08}) + "Track"), mid},
      {"reference without its index", withField("C", "").substr(0, 24) + B({0x05}), mid},
      {"object without its closing zero", blob(B({0x2B}) + T("C") + B({0x0D}) + T("k")), mid},
      {"object value without its key", blob(B({0x2B}) + T("C") + B({0x0D})), mid},
      {"byte without its payload", blob(B({0x2B}) + T("C") + B({0x0F})), mid},
      {"int32 cut short", blob(B({0x2B}) + T("C") + B({0x11, 0, 0, 0, 1, 2})), mid},
      {"int32 padding past the end", blob(B({0x2B}) + T("CC") + B({0x11, 0})), mid},
      {"float cut short", blob(B({0x2B}) + T("C") + B({0x13, 0, 0, 0, 1})), mid},
      {"real cut short", blob(B({0x2B}) + T("C") + B({0x14}) + std::string(7, '\0') + std::string(7, '\1')), mid},
      {"0x30 real cut short", blob(B({0x2B}) + T("C") + B({0x30}) + std::string(5, '\0')), mid},
      {"list count cut short", blob(B({0x2B}) + T("C") + B({0x0B, 0, 0, 0, 1, 0})), mid},
      {"list count beyond the bytes left", withField("C", B({0x0B, 0, 0, 0}) + le32(1000) + B({0x0D, 0x0D})), mid},
      {"list count of 2^32-1", withField("C", B({0x0B, 0, 0, 0}) + le32(0xFFFFFFFFu) + B({0x0D})), mid},
      {"list elements missing", blob(B({0x2B}) + T("C") + B({0x0B, 0, 0, 0}) + le32(2) + B({0x0D})), mid},
      {"skip length past the end", withField("C", B({0x15, 0, 0, 0}) + le32(100) + "abc"), mid},
      {"skip length of 2^32-1", withField("C", B({0x15, 0, 0, 0}) + le32(0xFFFFFFFFu)), mid},
      {"wrapper with nothing inside", blob(B({0x2B}) + T("C") + B({0x21})), mid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeTSAF(c.bytes);
    // Stops this test before error() is read from a result that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // Damage of whatever sort in the table carries the same code, so a caller can recognise a bad
    // blob without looking at the text.
    EXPECT_TRUE(got.error().is(kErrBlob)) << got.error().code();
  }
}

TEST(TSAFDecode, RepeatedReferencesToALongTextAreBounded) {
  // One 4000-byte text and 30,000 references to it: 120 MB of copies from a 64 KB blob.
  TSAFWriter w;
  // The long text is written as a key, which also enters it in the string table: "C" is index 0
  // and the 4000 letters are index 1, the index that the loop refers to.
  w.BeginObject("C").Bool(true).Key(std::string(4000, 'x'));
  // The count is written before the elements, so the loop has to write exactly this many.
  w.BeginList(30000);
  for (int i = 0; i < 30000; ++i) w.Ref(1);
  w.Key("v").EndObject();
  const std::string b = w.take();
  auto got = decodeTSAF(b);
  ASSERT_FALSE(got.has_value());
  // Just the start of the message is compared, because what follows depends on the decoder's
  // limit.
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("djay: blob repeats its texts beyond"));

  // The same references to a short text decode.
  std::string shortRefs = B({0x0B, 0, 0, 0}) + le32(30000);
  // The number of references is the same, but they point to the one-letter "C", about 30,000 bytes
  // of copies. The limit therefore applies to the expanded size and not to how many references
  // there are.
  for (int i = 0; i < 30000; ++i) shortRefs += B({0x05, 0x00});
  auto fine = decodeTSAF(withField("C", shortRefs));
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  EXPECT_EQ(fine->Get("v")->list().size(), 30000u);
}

// A blob in the shape djay writes for a track location.
std::string realisticBlob() {
  // Between them the fields use texts, lists, a nested object, a real, a float, integers, a
  // skipped value and a wrapper, so damage to this blob reaches many of the decoder's paths. The
  // writer follows the order of the format: a value first, then its Key.
  TSAFWriter w;
  w.BeginObject("ADCMediaItemLocation");
  w.Text("0F7C5A2E-6D1B-4E8A-9C3F-2B1A0D9E8F7C").Key("uuid");
  // The number given to BeginList must match the values written after it; here it is two texts,
  // and Key then names the whole list.
  w.BeginList(2).Text("file:///C:/Music/My%20Song.mp3").Text("spotify:track:4uLU6hMCjMI75M1A2tKUQC").Key("sourceURIs");
  w.BeginList(1);
  w.BeginObject("ADCMediaItemTitleID");
  w.Text("My Song").Key("title");
  w.Text("Crème Brûlée").Key("artist");
  w.Real(201.5).Key("duration");
  w.Float(128.0f).Key("bpm");
  w.Int32(-7).Key("offset");
  w.Nothing("skipped").Key("artwork");
  w.EndObject();
  w.Key("titleIDs");
  w.Wrap().Bool(true).EndWrap().Key("wrapped");
  w.Int(200).Key("byte");
  w.EndObject();
  return w.take();
}

TEST(TSAFDecode, EveryTruncationAndByteFlipIsRefusedOrDecodedNeverCrashes) {
  const std::string full = realisticBlob();
  // The undamaged blob has to decode, or the refusals below would prove nothing about the damage.
  ASSERT_TRUE(decodeTSAF(full).has_value());
  // Runs from the empty prefix to the one that lacks a single byte, the zero that closes the root.
  // Even that last one must be refused.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // The view still points into the full blob, so real data lies beyond the cut. A decoder that
    // read past its length would find it and succeed, which the assertion would catch.
    auto got = decodeTSAF(std::string_view(full).substr(0, n));
    ASSERT_FALSE(got.has_value()) << "cut at " << n;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("djay: ")) << "cut at " << n;
  }
  // The fixed seed gives the same damage on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string b = full;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // The new byte may equal the old one, or hit a place already changed, so a round may damage
    // less than flips says. Since C++17 the right side of an assignment is evaluated first, which
    // fixes the order of the two rng calls.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng() & 0xFF);
    auto got = decodeTSAF(b);
    // Success is allowed too: a changed letter in a text or a changed header byte still leaves a
    // readable blob. What matters is that a refusal comes as one of the decoder's own errors.
    if (!got) {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("djay: "));
    }
  }
}

// ---- The encoder -------------------------------------------------------------------------------

TEST(TSAFEncode, RoundTripsEveryKindAndReusesTexts) {
  // This object goes into the list twice below, so its class, keys and texts are repeated and can
  // be written as references.
  Object inner("ADCMediaItemTitleID", {{"title", Value::Text("Harbour Lights")},
                                       {"artist", Value::Text("Lola Fairweather")},
                                       {"duration", Value::Real(241.06)}});
  // The integers cover the different encodings: -2 and 1 have tags of their own, 200 fits the byte
  // form, and -70000 and the largest int32 need four bytes. "A1" and "title" also occur elsewhere,
  // as a value and as a key.
  Object root("ADCMediaItemLocation",
              {{"uuid", Value::Text("A1")},
               {"none", Value::Null()},
               {"yes", Value::Bool(true)},
               {"no", Value::Bool(false)},
               {"small", Value::Integer(-2)},
               {"one", Value::Integer(1)},
               {"byte", Value::Integer(200)},
               {"negative", Value::Integer(-70000)},
               {"int32max", Value::Integer(std::numeric_limits<std::int32_t>::max())},
               {"real", Value::Real(-0.5)},
               {"titleIDs", L({Value::Of(inner), Value::Of(inner)})},
               {"sourceURIs", L({Value::Text("A1"), Value::Text("title")})},
               {"emptyList", L({})},
               {"nested", Value::Of(Object("Deeper", {{"list", L({L({Value::Integer(3)})})}}))}});
  const std::string bytes = encodeTSAF(root);
  EXPECT_EQ(bytes.substr(0, 4), "TSAF");
  auto got = decodeTSAF(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The comparison includes the field "none": a null has to come back as a field holding nothing,
  // not as a missing one.
  EXPECT_EQ(*got, root);
  // Repeated texts went out as references.
  EXPECT_NE(bytes.find(B({0x05})), std::string::npos);
  // This writer puts each text out in full. Its larger output shows that references save space,
  // which finding a byte 0x05 cannot prove alone, as that byte may also occur in a payload.
  TSAFWriter plain(/*intern=*/false);
  writeValue(plain, Value::Of(root));
  EXPECT_GT(plain.bytes().size(), bytes.size());
  // Both forms must decode to the same object, so references make no difference to a reader.
  auto again = decodeTSAF(plain.bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, root);

  // Integers beyond 32 bits have no tag of their own: they are written as reals.
  auto wide = decodeTSAF(encodeTSAF(Object("W", {{"n", Value::Integer(std::int64_t{1} << 40)}})));
  ASSERT_TRUE(wide.has_value());
  // The kind is not kept here: an integer went in and a real comes out. The number is still exact,
  // since 2^40 is far below 2^53, up to which a double holds every whole number.
  EXPECT_EQ(*wide->Get("n"), Value::Real(1099511627776.0));
}

TEST(TSAFEncode, OffsetsAndPaddingOfTheWriter) {
  TSAFWriter w;
  // Offsets include the 20 bytes of magic and header, as they do in the decoder; otherwise the two
  // would disagree on the padding.
  EXPECT_EQ(w.offset(), 20u);
  w.BeginObject("C");  // 20: 2B, 21..23: 08 'C' 00
  EXPECT_EQ(w.offset(), 24u);
  w.Byte(1);  // 24, 25
  w.Real(2.0);  // tag at 26, payload at 32
  // The tag at 26 is followed by five bytes of padding, 27 to 31, and the payload fills 32 to 39,
  // so the next write goes to 40.
  EXPECT_EQ(w.offset(), 40u);
  EXPECT_EQ(static_cast<unsigned char>(w.bytes()[26]), 0x14);
  EXPECT_EQ(w.bytes().substr(32, 8), le64(std::bit_cast<std::uint64_t>(2.0)));
}

// ---- Accessors ---------------------------------------------------------------------------------

TEST(TSAFObject, TypedAccessorsAnswerEmptyForMissingKeysAndOtherKinds) {
  const Object title("T", {{"title", Value::Text("First")}});
  // Both lists mix kinds, and neither begins with an element that its matching accessor may
  // return, so the accessors have to search and not just take the first.
  const Object o("X", {{"text", Value::Text("t")},
                       {"int", Value::Integer(7)},
                       {"real", Value::Real(2.5)},
                       {"bool", Value::Bool(true)},
                       {"objs", L({Value::Text("skip"), Value::Of(title), Value::Of(Object("T2", {}))})},
                       {"strs", L({Value::Integer(1), Value::Text("a"), Value::Of(title), Value::Text("b")})},
                       {"emptyList", L({})}});
  EXPECT_EQ(o.Str("text"), "t");
  // A field of another kind answers just like a missing one, here and for the numbers below.
  // Callers that must tell the two apart need Get.
  EXPECT_EQ(o.Str("int"), "");
  EXPECT_EQ(o.Str("missing"), "");
  // Num accepts integers and reals. A boolean is not a number to it, so true gives 0 and not 1.
  EXPECT_EQ(o.Num("int"), 7);
  EXPECT_EQ(o.Num("real"), 2.5);
  EXPECT_EQ(o.Num("text"), 0);
  EXPECT_EQ(o.Num("bool"), 0);
  EXPECT_EQ(o.Num("missing"), 0);
  // The text in the list is passed over without leaving a gap, so T2 is at index 1. The size is
  // asserted first because the next line uses that index.
  ASSERT_EQ(o.Objects("objs").size(), 2u);
  EXPECT_EQ(o.Objects("objs")[1]->Class(), "T2");
  EXPECT_TRUE(o.Objects("text").empty());
  EXPECT_EQ(o.First("objs").Str("title"), "First");
  // The search passes over an integer and a text before it reaches the object in third place.
  EXPECT_EQ(o.First("strs").Str("title"), "First");
  EXPECT_EQ(o.First("emptyList"), Object());
  // A missing list gives an empty object, not a null, so a caller can chain Str and get an empty
  // text.
  EXPECT_EQ(o.First("missing").Str("title"), "");
  EXPECT_EQ(o.Strings("strs"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.Strings("int").empty());
  EXPECT_EQ(o.FirstString("strs"), "a");
  // The list holds mostly objects, but its first text counts, wherever the objects stand.
  EXPECT_EQ(o.FirstString("objs"), "skip");
  EXPECT_EQ(o.FirstString("emptyList"), "");
  // These lower-case names are the words that appear in the decoder's messages, as in "blob root
  // is list".
  EXPECT_EQ(KindName(Value::Kind::Object), "object");
}

}  // namespace
}  // namespace bridge::djaylib
