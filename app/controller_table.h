// The flash controllers this updater knows, by the name a package carries
// in its first entry. The type number selects the command set, the
// transports tried and the protocol variants; the bus class tells SATA (0)
// from NVMe (3) controllers.
#pragma once

#include <cstdint>

struct ControllerRow {
  char name[16];           // NUL-padded
  std::uint32_t type;      // 0 ends the table
  std::uint32_t busClass;  // 0 SATA, 3 NVMe, 255 only in the terminator row
};
static_assert(sizeof(ControllerRow) == 24);

inline constexpr int kControllerRows = 16;

// Searched in row order; the search stops at the first row of type 0.
inline constexpr ControllerRow ControllerTable[kControllerRows] = {
    {"DM1120", 1, 0},  {"DM1160", 2, 3},   {"DM2263XT", 6, 3},  {"DL1079", 4, 0},
    {"Edr1092", 5, 3}, {"DI9343", 7, 0},   {"ZO1102", 9, 0},    {"VUZ0902", 8, 0},
    {"DM5216", 10, 3}, {"DM5216F", 12, 3}, {"DA5220", 13, 3},   {"TK1202", 14, 3},
    {"TK1602", 15, 3}, {"DM1602", 16, 3},  {"ZO1102_F", 17, 0}, {"unknown", 0, 255},
};
