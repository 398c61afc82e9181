// Shared package routines: image CRC, byte-sum complement, version texts.
#include "package/package_format.h"

#include <array>
#include <cstdlib>

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::uint32_t CalcImageCrc(std::uint32_t initial, const std::uint8_t* data, std::uint32_t length) {
  std::uint32_t crc = initial;
  for (std::uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF];
  return crc;
}

std::uint8_t ByteSumComplement(const std::uint8_t* data, std::uint32_t length) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) sum += data[i];
  return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

void ParseVersionQuad(const char* text, int* a, int* b, int* c, int* d) {
  if (!text) return;
  const char* s = text;
  // A leading letter ("V1.2") is skipped; an empty text has nothing to skip.
  if (*s != '\0' && !(*s >= '0' && *s <= '9')) ++s;
  // Four zeroed 8-character slots; longer fields keep their first 7
  // characters, fields after the fourth are ignored.
  char slots[4][8] = {};
  int field = 0;
  int used = 0;
  for (; *s != '\0'; ++s) {
    if (*s == '.') {
      if (++field == 4) break;
      used = 0;
      continue;
    }
    if (used < 7) slots[field][used++] = *s;
  }
  int* outs[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    if (outs[i]) *outs[i] = static_cast<int>(std::strtol(slots[i], nullptr, 10));
  }
}

void TrimBlanks(char* text) {
  if (!text) return;
  std::size_t start = 0;
  while (IsBlank(text[start])) ++start;
  std::size_t length = std::strlen(text + start);
  if (start) std::memmove(text, text + start, length + 1);
  while (length > 0 && IsBlank(text[length - 1])) --length;
  text[length] = '\0';
}
