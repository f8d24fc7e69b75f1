// Decoded values and the TSAF decoder.
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "djaylib/djaylib.h"

namespace bridge::djaylib {
namespace {

// Shared empties that the accessors below return by reference when a value has another kind or a
// key is absent. They live as long as the program does, so such a reference does not dangle.
const std::string kEmptyText;
const std::vector<Value> kEmptyList;
const Object kEmptyObject;

}  // namespace

// ---- Value -----------------------------------------------------------------------------------

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::Integer(std::int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}

Value Value::Real(double r) {
  Value v;
  v.v_ = r;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

Value Value::Of(Object o) {
  Value v;
  // Made non-const, so that takeObject may move it out when nothing else shares it.
  v.v_ = std::shared_ptr<const Object>(std::make_shared<Object>(std::move(o)));
  return v;
}

// Moves the object out only when this value is its sole owner. If another Value shares the
// pointer, the object is copied, since a move would empty it for that one too. A value of another
// kind gives an empty Object.
Object Value::takeObject() && {
  auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
  if (p == nullptr || !*p) return Object();
  if (p->use_count() == 1) return std::move(const_cast<Object&>(**p));
  return **p;
}

// Another kind reads as false here, and as 0 or an empty result in the accessors below. Where
// "false" and "not a boolean" must be told apart, look at the kind first.
bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

std::int64_t Value::asInt() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&v_);
  return i != nullptr ? *i : 0;
}

double Value::asReal() const {
  const double* r = std::get_if<double>(&v_);
  return r != nullptr ? *r : 0;
}

const std::string& Value::text() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : kEmptyText;
}

const std::vector<Value>& Value::list() const {
  const std::vector<Value>* l = std::get_if<std::vector<Value>>(&v_);
  return l != nullptr ? *l : kEmptyList;
}

const Object& Value::object() const {
  const auto* o = std::get_if<std::shared_ptr<const Object>>(&v_);
  return o != nullptr && *o ? **o : kEmptyObject;
}

// Reads integers and reals alike, so Integer 3 and Real 3.0 both give 3, while asReal gives 0 for
// Integer 3. Integers beyond 2^53 may be rounded by the cast.
double Value::number() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const double* r = std::get_if<double>(&v_)) return *r;
  return 0;
}

bool Value::operator==(const Value& o) const {
  // Kinds are compared before contents, so Integer 1 and Real 1.0 are unequal although number()
  // gives 1 for both.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return asBool() == o.asBool();
    case Kind::Integer: return asInt() == o.asInt();
    // Compares bits, not numbers: a NaN equals another NaN with the same bits, and 0.0 differs
    // from -0.0.
    case Kind::Real: return std::bit_cast<std::uint64_t>(asReal()) == std::bit_cast<std::uint64_t>(o.asReal());
    case Kind::Text: return text() == o.text();
    case Kind::List: return list() == o.list();
    case Kind::Object: return object() == o.object();
  }
  return false;
}

// These words end up in the decoder's messages, as in "blob root is list, not an object".
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "nothing";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Real: return "real";
    case Value::Kind::Text: return "text";
    case Value::Kind::List: return "list";
    case Value::Kind::Object: return "object";
  }
  return "?";
}

// ---- Object ----------------------------------------------------------------------------------

void Object::Set(std::string key, Value v) { fields_.insert_or_assign(std::move(key), std::move(v)); }

const Value* Object::Get(std::string_view key) const {
  const auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

const std::string& Object::Str(std::string_view key) const {
  const Value* v = Get(key);
  return v != nullptr ? v->text() : kEmptyText;
}

double Object::Num(std::string_view key) const {
  const Value* v = Get(key);
  return v != nullptr ? v->number() : 0;
}

// The pointers refer to objects held by this one's list, so they last only while that list does.
// Elements of other kinds are skipped, so positions here can differ from those in the list. A
// missing key or a value that is no list gives an empty vector.
std::vector<const Object*> Object::Objects(std::string_view key) const {
  std::vector<const Object*> out;
  if (const Value* v = Get(key)) {
    for (const Value& e : v->list()) {
      if (e.isObject()) out.push_back(&e.object());
    }
  }
  return out;
}

// Skips elements that are not objects: for a list of a text and then an object, the object is
// returned.
const Object& Object::First(std::string_view key) const {
  if (const Value* v = Get(key)) {
    for (const Value& e : v->list()) {
      if (e.isObject()) return e.object();
    }
  }
  return kEmptyObject;
}

std::vector<std::string> Object::Strings(std::string_view key) const {
  std::vector<std::string> out;
  if (const Value* v = Get(key)) {
    for (const Value& e : v->list()) {
      if (e.isText()) out.push_back(e.text());
    }
  }
  return out;
}

const std::string& Object::FirstString(std::string_view key) const {
  if (const Value* v = Get(key)) {
    for (const Value& e : v->list()) {
      if (e.isText()) return e.text();
    }
  }
  return kEmptyText;
}

// ---- The decoder -----------------------------------------------------------------------------

namespace {

// The 4 bytes of magic and 16 more that the decoder steps over.
constexpr std::size_t kHeaderSize = 20;

// Text copied out through string references may reach this multiple of the blob's
// size (plus a floor), so that a small blob cannot ask for gigabytes by naming one
// long text over and over.
constexpr std::size_t kTextExpansion = 8;
// With the floor, a blob of 1,000 bytes may copy 8 * 1,000 + 65,536 = 73,536 bytes through
// references.
constexpr std::size_t kTextFloor = 1 << 16;

util::Error blobError(std::string message) { return util::Error(std::move(message), std::string(kErrBlob)); }

// Reads one blob front to back; every read is bounds-checked.
class Decoder {
 public:
  explicit Decoder(std::string_view blob)
      : b_(blob), pos_(kHeaderSize), textBudget_(kTextExpansion * blob.size() + kTextFloor) {}

  // Reads one tag byte and its payload and leaves pos_ just after them; lists, objects and
  // wrappers come back here for their contents. After an error pos_ stays where reading stopped,
  // so a failed decoder cannot go on.
  util::Result<Value> value() {
    if (pos_ >= b_.size()) return midValue();
    const std::size_t at = pos_;
    const auto tag = static_cast<std::uint8_t>(b_[pos_++]);
    switch (tag) {
      case 0x05: {
        if (pos_ >= b_.size()) return midValue();
        const auto i = static_cast<std::uint8_t>(b_[pos_++]);
        // The index counts the inline texts read so far, class names and field keys included,
        // because object() reads those through value() too. One byte reaches only the first 256 of
        // them.
        if (i >= strings_.size()) {
          return std::unexpected(blobError("djay: string reference " + std::to_string(i) + " past the " +
                                           std::to_string(strings_.size()) + " strings read so far"));
        }
        const std::string& s = strings_[i];
        // Checked before the copy is made. Only references are charged, as an inline text already
        // takes up its own length in the blob.
        if (s.size() > textBudget_) {
          return std::unexpected(
              blobError("djay: blob repeats its texts beyond " + std::to_string(kTextExpansion) + " times its size"));
        }
        textBudget_ -= s.size();
        return Value::Text(s);
      }
      case 0x08: {
        const void* end = std::memchr(b_.data() + pos_, 0, b_.size() - pos_);
        if (end == nullptr) return midValue();
        const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(end) - (b_.data() + pos_));
        std::string s(b_.substr(pos_, n));
        pos_ += n + 1;
        // Stored even when the same text came before: later indexes count each inline text, so
        // dropping a repeat would shift them.
        strings_.push_back(s);
        return Value::Text(std::move(s));
      }
      case 0x0B:
      case 0x0C:
      case 0x1A: return list();
      case 0x0D: return Value::Bool(true);
      case 0x0E: return Value::Bool(false);
      case 0x0F: {
        if (pos_ >= b_.size()) return midValue();
        return Value::Integer(static_cast<std::uint8_t>(b_[pos_++]));
      }
      case 0x11: {
        std::uint32_t u = 0;
        // Padding comes between tag and payload. With the tag at offset 20, pos_ is 21 and the
        // number starts at 24.
        if (!align(4) || !u32(u)) return midValue();
        // The cast to 32 signed bits comes first, so 0xFFFFFFFF becomes -1 and not 4294967295.
        return Value::Integer(static_cast<std::int32_t>(u));
      }
      case 0x13: {
        std::uint32_t u = 0;
        if (!align(4) || !u32(u)) return midValue();
        return Value::Real(static_cast<double>(std::bit_cast<float>(u)));
      }
      case 0x14:
      case 0x30: {
        // align must succeed before the subtraction: past the end, the unsigned difference would
        // wrap to a huge number and pass the test.
        if (!align(8) || b_.size() - pos_ < 8) return midValue();
        std::uint64_t u = 0;
        for (int k = 7; k >= 0; --k) u = (u << 8) | static_cast<std::uint8_t>(b_[pos_ + static_cast<std::size_t>(k)]);
        pos_ += 8;
        return Value::Real(std::bit_cast<double>(u));
      }
      case 0x15: {
        std::uint32_t n = 0;
        // A length and that many bytes to skip; the skipped bytes are dropped and the value reads
        // as Null.
        if (!align(4) || !u32(n) || n > b_.size() - pos_) return midValue();
        pos_ += n;
        return Value::Null();
      }
      // A wrapper leaves no trace in the result, which is the inner value itself, but it counts as
      // a nesting level because it recurses as well.
      case 0x21: {
        if (!enter()) return tooDeep();
        auto inner = value();
        --depth_;
        if (!inner) return inner;
        // The closing zero is optional. Zero is not a value tag, so a zero found here cannot be
        // the start of another value.
        if (pos_ < b_.size() && b_[pos_] == '\0') ++pos_;
        return inner;
      }
      case 0x2B: return object();
      case 0x2C:
      case 0x2D:
      case 0x2E:
      // The tag itself carries the number: 0x2C is -2, 0x2D is -1, 0x2E is 0 and 0x2F is 1.
      case 0x2F: return Value::Integer(static_cast<std::int64_t>(tag) - 0x2E);
      // The length of an unknown value cannot be told, so there is no way to skip it and decoding
      // ends here.
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(tag));
        // "%#x" of 0 prints "0"; the messages always show the prefix.
        const std::string shown = tag == 0 ? std::string("0x0") : std::string(hex);
        return std::unexpected(
            blobError("djay: unknown value tag " + shown + " at offset " + std::to_string(at)));
      }
    }
  }

 private:
  util::Result<Value> list() {
    if (!enter()) return tooDeep();
    std::uint32_t n = 0;
    if (!align(4) || !u32(n) || n > b_.size() - pos_) {
      --depth_;
      return midValue();
    }
    std::vector<Value> items;
    items.reserve(n);  // at most the bytes left: every value takes one at least
    for (std::uint32_t i = 0; i < n; ++i) {
      auto v = value();
      if (!v) {
        --depth_;
        return v;
      }
      items.push_back(std::move(*v));
    }
    --depth_;
    return Value::List(std::move(items));
  }

  // Layout: a class name, then pairs of value and key in that order, then a zero byte. A class
  // that is not a text gives an empty class name, and when a key repeats, the last value wins.
  util::Result<Value> object() {
    if (!enter()) return tooDeep();
    // Undoes enter() on each way out below, so that depth_ is right again for the containers
    // around this one.
    auto done = [&](util::Result<Value> r) {
      --depth_;
      return r;
    };
    auto cls = value();
    if (!cls) return done(std::move(cls));
    Object o(cls->isText() ? cls->text() : std::string(), {});
    for (;;) {
      if (pos_ >= b_.size()) return done(midValue());
      // Looked for only where a pair would begin. A zero after a value, in place of its key, goes
      // to value() and fails as an unknown tag.
      if (b_[pos_] == '\0') {
        ++pos_;
        break;
      }
      auto v = value();
      if (!v) return done(std::move(v));
      auto key = value();
      if (!key) return done(std::move(key));
      if (!key->isText()) {
        return done(std::unexpected(blobError("djay: field key in " + o.Class() + " is " +
                                              std::string(KindName(key->kind())) + ", not a string")));
      }
      o.Set(key->text(), std::move(*v));
    }
    return done(Value::Of(std::move(o)));
  }

  // Opens a container unless kMaxNesting are already open around it.
  bool enter() {
    if (depth_ > kMaxNesting) return false;
    ++depth_;
    return true;
  }

  // Moves to the next multiple of n (padding is skipped unread); false past the end.
  bool align(std::size_t n) {
    // Counts from the start of the blob, header included: for n = 4, 21 becomes 24 and 24 stays.
    // pos_ may end up past the end, so callers must test the result before reading.
    pos_ = (pos_ + n - 1) / n * n;
    return pos_ <= b_.size();
  }

  // Needs pos_ at or before the end, which a successful align() ensures. The lowest byte comes
  // first: 2C 01 00 00 gives 300. On failure neither out nor pos_ changes.
  bool u32(std::uint32_t& out) {
    if (b_.size() - pos_ < 4) return false;
    out = 0;
    for (int k = 3; k >= 0; --k) out = (out << 8) | static_cast<std::uint8_t>(b_[pos_ + static_cast<std::size_t>(k)]);
    pos_ += 4;
    return true;
  }

  static std::unexpected<util::Error> midValue() { return std::unexpected(blobError(std::string(kEndsMidValueText))); }
  static std::unexpected<util::Error> tooDeep() { return std::unexpected(blobError(std::string(kNestsTooDeeplyText))); }

  // Only a view, so the blob must outlive the decoder. Decoded texts are copies and do not depend
  // on it.
  std::string_view b_;
  std::size_t pos_;
  std::vector<std::string> strings_;
  int depth_ = 0;
  std::size_t textBudget_;
};

}  // namespace

// Decodes a single root value; bytes after it are not looked at. A root inside a wrapper is
// accepted, since value() returns the inner value.
util::Result<Object> decodeTSAF(std::string_view blob) {
  if (blob.size() < kHeaderSize || blob.substr(0, 4) != "TSAF") {
    return std::unexpected(blobError(std::string(kNotTSAFText)));
  }
  Decoder d(blob);
  auto root = d.value();
  if (!root) return std::unexpected(root.error());
  if (!root->isObject()) {
    return std::unexpected(
        blobError("djay: blob root is " + std::string(KindName(root->kind())) + ", not an object"));
  }
  // Nothing else shares the fresh root, so the object is moved out and not copied.
  return std::move(*root).takeObject();
}

}  // namespace bridge::djaylib
