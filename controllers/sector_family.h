// What the ZO1102_F and sector-protocol families (CPrivateCmd1102_F,
// CPrivateCmd9343) share: the block-wise DOWNLOAD MICROCODE transfer and the
// image's checksum byte.
#pragma once

#include <cstdint>
#include <span>

#include "device/drive_context.h"

// The block-wise micro-code download: `length` bytes as ceil(length / 512)
// blocks, `mode` / 512 blocks per DOWNLOAD MICROCODE transfer (8 when
// `mode` is below one block or beyond 16 bits of blocks), with the progress
// line from 0 to 100 %. True when every transfer was accepted; a failed
// transfer prints its FAILED line. An empty image, or one of more blocks
// than a 16-bit block offset can address, is refused with an error line
// before anything is sent.
bool MicroCodeDownload(DriveContext* drive, const std::uint8_t* data, std::uint32_t length,
                       std::uint32_t mode);

// The image's checksum byte: byte L-1 becomes the two's complement of the
// 8-bit sum of bytes 0 to L-3; byte L-2 takes no part. False (and nothing
// changed) for an image shorter than 2 bytes.
bool SetImageChecksum(std::span<std::uint8_t> image);
