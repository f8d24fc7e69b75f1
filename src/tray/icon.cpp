#include "tray/icon.h"

#include <cstdint>

namespace bridge::tray {

namespace assets {
extern const unsigned char kTrayIcon[];
extern const std::size_t kTrayIconSize;
}  // namespace assets

namespace {

std::uint32_t le(std::span<const std::byte> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

std::span<const std::byte> BridgeIcon() {
  return {reinterpret_cast<const std::byte*>(assets::kTrayIcon), assets::kTrayIconSize};
}

std::optional<IconImage> PickIconImage(std::span<const std::byte> ico, int want) {
  // ICONDIR: reserved 0, type 1 (icon), count; then 16-byte entries.
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return std::nullopt;
  const std::size_t count = le(ico, 4, 2);
  if (count == 0 || ico.size() < 6 + 16 * count) return std::nullopt;
  std::optional<IconImage> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const int size = le(ico, e, 1) == 0 ? 256 : static_cast<int>(le(ico, e, 1));
    const std::uint64_t bytes = le(ico, e + 8, 4);
    const std::uint64_t offset = le(ico, e + 12, 4);
    if (bytes == 0 || offset + bytes > ico.size()) return std::nullopt;
    const IconImage img{size, ico.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(bytes))};
    const bool fits = size >= want;
    if (!best) {
      best = img;
    } else if (fits && (best->size < want || size < best->size)) {
      best = img;
    } else if (!fits && best->size < want && size > best->size) {
      best = img;
    }
  }
  return best;
}

}  // namespace bridge::tray
