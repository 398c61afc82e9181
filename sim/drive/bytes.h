// Byte and text helpers of the drive side: little-endian access into a
// buffer, and the text forms of the trace.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sim::detail {

// ---------------------------------------------------------------------------
// Little-endian access into a byte buffer
// ---------------------------------------------------------------------------

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) {
  return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// A pointer-sized field (PVOID, ULONG_PTR) of the running process.
inline std::uintptr_t GetPointer(const std::uint8_t* p) {
  std::uintptr_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Text helpers.
std::string ToLower(std::string_view text);
std::string JsonEscape(std::string_view text);

}  // namespace sim::detail
