#include "core/model.h"

#include <utility>

namespace bridge::core {

CommandResult makeResult(std::string_view status, std::string_view reason, std::string message,
                         std::string deck) {
  CommandResult r;
  r.Status = std::string(status);
  r.Reason = std::string(reason);
  r.Message = std::move(message);
  r.Deck = std::move(deck);
  return r;
}

}  // namespace bridge::core
