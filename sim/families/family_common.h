// Small pieces the family personalities share: their registration,
// fixed-width text fields and the pattern that fills a test image before
// its header is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim.h"

namespace sim {

// Registers a personality class, built from the drive's configuration,
// under each of the family names given (stops at the first refusal).
template <class P>
bool RegisterPersonalityClass(std::initializer_list<const char*> families) {
  for (const char* family : families) {
    const bool registered =
        RegisterPersonality(family, [](const DriveConfig& config) -> std::unique_ptr<Personality> {
          return std::make_unique<P>(config);
        });
    if (!registered) return false;
  }
  return true;
}

// `text` cut or padded with `fill` to exactly `width` characters.
std::string Fixed(std::string_view text, std::size_t width, char fill);
// `text` without leading and trailing blanks and tabs.
std::string Trimmed(std::string_view text);
// The text of a NUL-padded field.
std::string TextOf(std::span<const std::uint8_t> bytes);
// Copies `text` into `block` at `at` (the caller checked the room).
void PutText(std::vector<std::uint8_t>& block, std::size_t at, const std::string& text);
// `size` bytes of a xorshift pattern seeded with `fill` (0 counts as 1), so
// that images made with different seeds differ everywhere.
std::vector<std::uint8_t> PatternImage(std::size_t size, std::uint32_t fill);

}  // namespace sim
