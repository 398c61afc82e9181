/*
 * Text helpers for fixed-width and NUL-padded fields, and the xorshift byte pattern that fills
 * test images.
 */
#include "sim/families/family_common.h"

#include <cstring>

namespace sim {

std::string Fixed(std::string_view text, std::size_t width, char fill) {
  std::string s(text.substr(0, width));
  s.resize(width, fill);
  return s;
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string TextOf(std::span<const std::uint8_t> bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  // strnlen stops at the first NUL or at the span's end, so a field filled up to its last byte
  // still yields all of its characters.
  return std::string(p, strnlen(p, bytes.size()));
}

void PutText(std::vector<std::uint8_t>& block, std::size_t at, const std::string& text) {
  std::memcpy(block.data() + at, text.data(), text.size());
}

std::vector<std::uint8_t> PatternImage(std::size_t size, std::uint32_t fill) {
  std::vector<std::uint8_t> image(size);
  // A zero seed would keep the xorshift state at zero for good and give an all-zero image; each
  // byte is the top eight bits of the state.
  std::uint32_t x = fill ? fill : 1;
  for (auto& b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return image;
}

}  // namespace sim
