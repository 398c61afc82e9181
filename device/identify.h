// The drive's identification on every transport: ATA IDENTIFY DEVICE
// through the vendor channel on the ATA kinds, NVMe Identify on the route of
// the NVMe kinds.
#pragma once

#include <cstdint>

#include "device/drive_context.h"

// Kinds 0, 1: ATA IDENTIFY DEVICE (512 bytes) through the vendor channel;
// kinds 2-5: NVMe Identify with the given CNS (4,096 bytes). Other kinds: false.
bool IdentifyDevice(const DriveContext* ctx, void* buffer, std::uint32_t cns);

// Exchanges the two bytes of every 16-bit word (ATA IDENTIFY texts); an odd
// trailing byte stays. Returns the number of bytes covered.
std::uint32_t SwapBytePairs(void* buffer, std::uint32_t length);
