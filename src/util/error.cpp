#include "util/error.h"

namespace bridge::util {

Error Error::wrap(std::string_view prefix, const Error& cause, std::string code) {
  Error e;
  e.message_ = std::string(prefix) + ": " + cause.message_;
  e.code_ = std::move(code);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->code_.empty() && e->code_ == code) return true;
  }
  return false;
}

}  // namespace bridge::util
