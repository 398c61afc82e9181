// The layouts of the Windows request blocks as a driver receives them.
#pragma once

#include <cstddef>

namespace sim::detail {

// ---------------------------------------------------------------------------
// Layouts of the three request blocks that carry a pointer-sized field.
//
// The documented layouts give the 32-bit offsets. In a 64-bit process the
// pointer (PVOID DataBuffer) or ULONG_PTR (DataBufferOffset) is 8 bytes and
// 8-byte aligned, which moves it and everything after it, and the structure
// size is rounded to the 8-byte alignment:
//
// SCSI_PASS_THROUGH_DIRECT / SCSI_PASS_THROUGH
//   0 Length(2) 2 ScsiStatus 3 PathId 4 TargetId 5 Lun 6 CdbLength
//   7 SenseInfoLength 8 DataIn 12 DataTransferLength 16 TimeOutValue
//   DataBuffer / DataBufferOffset : 32-bit 20, 64-bit 24 (20 rounded up to 8)
//   SenseInfoOffset (ULONG)       : 32-bit 24, 64-bit 32
//   Cdb[16]                       : 32-bit 28, 64-bit 36
//   size                          : 32-bit 44, 64-bit 52 rounded up to 56
// ATA_PASS_THROUGH_DIRECT / ATA_PASS_THROUGH_EX
//   0 Length(2) 2 AtaFlags(2) 4 PathId 5 TargetId 6 Lun 7 Reserved
//   8 DataTransferLength 12 TimeOutValue 16 ReservedAsUlong
//   DataBuffer / DataBufferOffset : 32-bit 20, 64-bit 24
//   PreviousTaskFile[8]           : 32-bit 24, 64-bit 32
//   CurrentTaskFile[8]            : 32-bit 32, 64-bit 40
//   size                          : 32-bit 40, 64-bit 48
// The layout of this build's pointer size is used: the host and the
// "driver" run in the same process.
// ---------------------------------------------------------------------------

constexpr std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct ScsiPassThroughLayout {
  std::size_t data;  // DataBuffer or DataBufferOffset
  std::size_t senseInfoOffset;
  std::size_t cdb;
  std::size_t size;
};

struct AtaPassThroughLayout {
  std::size_t data;  // DataBuffer or DataBufferOffset
  std::size_t previousTaskFile;
  std::size_t currentTaskFile;
  std::size_t size;
};

constexpr ScsiPassThroughLayout MakeScsiLayout(std::size_t pointerSize) {
  std::size_t data = AlignUp(20, pointerSize);
  std::size_t sense = data + pointerSize;
  std::size_t cdb = sense + 4;
  return {data, sense, cdb, AlignUp(cdb + 16, pointerSize)};
}

constexpr AtaPassThroughLayout MakeAtaLayout(std::size_t pointerSize) {
  std::size_t data = AlignUp(20, pointerSize);
  std::size_t previous = data + pointerSize;
  std::size_t current = previous + 8;
  return {data, previous, current, AlignUp(current + 8, pointerSize)};
}

inline constexpr ScsiPassThroughLayout kScsi32 = MakeScsiLayout(4);
inline constexpr ScsiPassThroughLayout kScsi64 = MakeScsiLayout(8);
inline constexpr AtaPassThroughLayout kAta32 = MakeAtaLayout(4);
inline constexpr AtaPassThroughLayout kAta64 = MakeAtaLayout(8);
static_assert(kScsi32.data == 20 && kScsi32.senseInfoOffset == 24 && kScsi32.cdb == 28 && kScsi32.size == 44);
static_assert(kScsi64.data == 24 && kScsi64.senseInfoOffset == 32 && kScsi64.cdb == 36 && kScsi64.size == 56);
static_assert(kAta32.data == 20 && kAta32.previousTaskFile == 24 && kAta32.currentTaskFile == 32 &&
              kAta32.size == 40);
static_assert(kAta64.data == 24 && kAta64.previousTaskFile == 32 && kAta64.currentTaskFile == 40 &&
              kAta64.size == 48);
inline constexpr ScsiPassThroughLayout kScsiLayout = sizeof(void*) == 8 ? kScsi64 : kScsi32;
inline constexpr AtaPassThroughLayout kAtaLayout = sizeof(void*) == 8 ? kAta64 : kAta32;

// Fixed offsets of the pointer-free request blocks.
namespace off {
// SRB_IO_CONTROL
inline constexpr std::size_t kSrbHeaderLength = 0, kSrbSignature = 4, kSrbTimeout = 12, kSrbControlCode = 16,
                             kSrbReturnCode = 20, kSrbLength = 24, kSrbSize = 28;
// STORAGE_PROTOCOL_COMMAND
inline constexpr std::size_t kSpcVersion = 0, kSpcLength = 4, kSpcProtocolType = 8, kSpcFlags = 12,
                             kSpcReturnStatus = 16, kSpcErrorCode = 20, kSpcCommandLength = 24,
                             kSpcErrorInfoLength = 28, kSpcToDeviceLength = 32, kSpcFromDeviceLength = 36,
                             kSpcTimeOut = 40, kSpcErrorInfoOffset = 44, kSpcToDeviceOffset = 48,
                             kSpcFromDeviceOffset = 52, kSpcCommandSpecific = 56, kSpcFixedReturnData = 64,
                             kSpcCommand = 80, kSpcStructSize = 84;
}  // namespace off

}  // namespace sim::detail
