// The Bridge's tray icon: a Windows icon file with 16, 32, 48 and 64 pixel square
// images, drawn at build time (tools/tray_icon/make_icon.py) and carried in the
// program; and the choice of one image out of an icon file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace bridge::tray {

// The icon file's bytes.
std::span<const std::byte> BridgeIcon();

// One image of an icon file, as the system's icon functions take it (a bitmap
// header, or PNG data, without the file's directory).
struct IconImage {
  int size = 0;  // width in pixels (square images)
  std::span<const std::byte> data;
};

// The image to show at `want` pixels: the smallest at least that wide, else the
// widest. Nothing when the file is damaged (a directory or an image outside the
// file, no images, not an icon file).
std::optional<IconImage> PickIconImage(std::span<const std::byte> ico, int want);

}  // namespace bridge::tray
