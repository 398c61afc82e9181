// The codes and byte helpers the vendor layer's parts share: the shared
// layer (vendor_personality.cpp) and its protocol handlers (vendor_ata.cpp,
// vendor_nvme.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sim/families/vendor_personality.h"

namespace sim::vendor {

constexpr std::size_t kSector = 512;

// Channel sub-codes the drive answers itself.
constexpr std::uint16_t kSubRequest = 0x50;
constexpr std::uint16_t kSubFirmwareInfo = 0xA1;
constexpr std::uint16_t kSubActivate = 0xA4;
constexpr std::uint16_t kSubAuthorize = 0xA5;
constexpr std::uint16_t kSubFlashId = 0xB1;
constexpr std::uint16_t kSubSetFwRever = 0xC3;
constexpr std::uint16_t kSubSpiCode = 0xD2;
// SPI-code reads take the channel offset minus this base as their start in the SPI code; offsets
// below the base are refused.
constexpr std::uint32_t kSpiCodeBase = 0x400;

// Request codes of the exchange.
constexpr std::uint8_t kRequestFlashId = 0x01;
constexpr std::uint8_t kRequestFlashParam = 0x05;
constexpr std::uint8_t kRequestWriteCode = 0x20;
constexpr std::uint8_t kRequestUpdateStatus = 0x23;

// Firmware-information block.
constexpr std::size_t kInfoKey = 128;
// The drive reports its vendor mode in this byte of the firmware-information block.
constexpr std::size_t kInfoVendorMode = 144;
// A nonzero byte here has the protected regions enciphered even on controller types 1 and 17.
constexpr std::size_t kInfoEnciphered = 156;
// The kSubSetFwRever write copies kInfoWritableSize bytes from the host to this offset, so bytes
// 192-323 of the block are the host-writable part.
constexpr std::size_t kInfoWritable = 192;
constexpr std::size_t kInfoWritableSize = 132;

// Sector protocol.
constexpr std::uint8_t kSectorWrite = 0x8F;
constexpr std::uint8_t kSectorRead = 0x8A;
constexpr std::uint8_t kSectorMarkMid = 0x34;
constexpr std::uint8_t kSectorMarkHigh = 0x12;
constexpr std::uint8_t kSectorBlockLba = 0xFF;
constexpr std::uint8_t kCodeSetDeviceInfo = 0x33;
constexpr std::uint8_t kCodeCtrlInfo = 0x51;
constexpr std::uint8_t kCodeAuthResponse = 0x52;
constexpr std::uint8_t kCodeQuery = 0x86;
// The device-information record is taken from bytes 4-79 of the command block.
constexpr std::size_t kDeviceInfoSize = 76;
// Control-information block layout: the challenge sits at bytes 128-143 and the vendor-mode dword
// at byte 144.
constexpr std::size_t kCtrlChallenge = 128;
constexpr std::size_t kCtrlVendorMode = 144;

// SET FEATURES.
constexpr std::uint8_t kAtaSetFeatures = 0xEF;
constexpr std::uint8_t kFeatureVendor = 0xDA;

// NVMe vendor exchange.
constexpr std::uint8_t kOpVendorRead = 0xFE;
constexpr std::uint8_t kOpVendorWriteC1 = 0xC1;
constexpr std::uint8_t kOpVendorReadC2 = 0xC2;
constexpr std::uint8_t kOpCodeDownload = 0xDD;
constexpr std::uint32_t kExchangeMarkMask = 0xFFFFFF00u;
// CDW14 of a C1h/C2h exchange command must carry 001234h in its top 24 bits; its low byte is the
// block code.
constexpr std::uint32_t kExchangeMark = 0x00123400u;
constexpr std::uint32_t kCodeWriteCdw12 = 0x80000088u;
constexpr std::uint8_t kBlockCode = 0xFF;
constexpr std::uint8_t kBlockDownload = 0x44;
constexpr std::uint8_t kBlockCommit = 0x45;

inline std::uint32_t Be32(const std::uint8_t* p) {
  // Bytes are assembled most significant first, so 12 34 56 78 gives 12345678h.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// std::copy rather than memcpy: an empty span may carry no buffer at all
// (a command without data), which memcpy must not be handed.
inline void CopyOut(std::span<std::uint8_t> to, std::span<const std::uint8_t> from) {
  std::copy_n(from.begin(), std::min(to.size(), from.size()), to.begin());
}

inline void WriteAt(std::vector<std::uint8_t>& area, std::size_t offset,
                    std::span<const std::uint8_t> bytes) {
  // Grows the area with zeros when the write runs past its end; for example, writing 4 bytes at
  // offset 10 into an 8-byte area leaves bytes 8-9 zero and a size of 14.
  if (area.size() < offset + bytes.size()) area.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), area.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Refused becomes Abort, and anything that is neither Ok nor Refused becomes NotHandled.
inline AtaResult ToAta(VendorOutcome outcome) {
  switch (outcome) {
    case VendorOutcome::kOk:
      return AtaResult::Ok();
    case VendorOutcome::kRefused:
      return AtaResult::Abort();
    default:
      return AtaResult::NotHandled();
  }
}

// Refused becomes Invalid Field; anything that is neither Ok nor Refused passes on as NotHandled.
inline NvmeResult ToNvme(VendorOutcome outcome) {
  switch (outcome) {
    case VendorOutcome::kOk:
      return NvmeResult::Ok();
    case VendorOutcome::kRefused:
      return NvmeResult::Error(kNvmeInvalidField);
    default:
      return NvmeResult::NotHandled();
  }
}

// FCh and FAh are the read forms; NVMe's FEh has already been mapped to FCh before this is asked.
inline bool IsRead(std::uint8_t command) { return command == 0xFC || command == 0xFA; }

}  // namespace sim::vendor
