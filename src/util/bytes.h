// Lower-case hexadecimal, secure random bytes and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::util {

std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view bytes);

// n bytes from the operating system's secure random source (aborts never; throws nothing).
std::vector<std::uint8_t> secureRandomBytes(std::size_t n);
// n random bytes written as 2n lower-case hexadecimal characters.
std::string randomHex(std::size_t n);

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// Compares in time that depends only on the lengths, not on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace bridge::util
