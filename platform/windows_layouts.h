// Request blocks of the Windows storage stack, declared from their wire
// layout rather than from any platform header. The device layer builds them;
// on Linux the platform layer reads them to carry the requests out.
//
// Three structures carry a pointer-sized field and therefore change layout
// with the process: SCSI_PASS_THROUGH_DIRECT, ATA_PASS_THROUGH_DIRECT and
// ATA_PASS_THROUGH_EX. Each is declared once as a template over the width of
// that field; both instantiations are checked here in every build, and the
// native one (the width of this process) is what the executors fill.
//
// Every other block (SRB_IO_CONTROL forms, STORAGE_PROTOCOL_COMMAND,
// property queries, firmware requests, NVMe command blocks) has one fixed
// layout and is built with the little-endian helpers below at its byte
// offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"

namespace winio {

// ---------------------------------------------------------------------------
// IOCTL codes
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kIoctlScsiGetAddress = 0x00041018;
inline constexpr std::uint32_t kIoctlScsiMiniport = 0x0004D008;
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
inline constexpr std::uint32_t kIoctlAtaPassThrough = 0x0004D02C;
inline constexpr std::uint32_t kIoctlAtaPassThroughDirect = 0x0004D030;
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x002D1400;
inline constexpr std::uint32_t kIoctlStorageProtocolCommand = 0x002DD3C0;
inline constexpr std::uint32_t kIoctlStorageFirmwareGetInfo = 0x002D1C00;
inline constexpr std::uint32_t kIoctlStorageFirmwareDownload = 0x002DDC04;
inline constexpr std::uint32_t kIoctlStorageFirmwareActivate = 0x002DDC08;

// SRB_IO_CONTROL control codes of the storage-port drivers.
inline constexpr std::uint32_t kNvmeMiniControlCode = 0xE0002000;
inline constexpr std::uint32_t kIntelNvmControlCode = 0xF0002808;
inline constexpr std::uint32_t kIntelFwControlCode = 0xF0000040;

// ---------------------------------------------------------------------------
// Flag values
// ---------------------------------------------------------------------------

inline constexpr std::uint8_t kScsiIoctlDataOut = 0;
inline constexpr std::uint8_t kScsiIoctlDataIn = 1;

inline constexpr std::uint16_t kAtaFlagsDrdyRequired = 0x01;
inline constexpr std::uint16_t kAtaFlagsDataIn = 0x02;
inline constexpr std::uint16_t kAtaFlagsDataOut = 0x04;
inline constexpr std::uint16_t kAtaFlags48BitCommand = 0x08;
inline constexpr std::uint16_t kAtaFlagsUseDma = 0x10;

// ---------------------------------------------------------------------------
// Pointer-carrying structures
// ---------------------------------------------------------------------------

// A pointer-sized field as the driver of a process of that width reads it:
// uint32_t for 32-bit processes, uint64_t (8-aligned) for 64-bit ones.
template <typename Ptr>
struct ScsiPassThroughDirectT {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint8_t Reserved[3];
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  alignas(sizeof(Ptr)) Ptr DataBuffer;
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
};

template <typename Ptr>
struct AtaPassThroughDirectT {
  std::uint16_t Length;
  std::uint16_t AtaFlags;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t ReservedAsUchar;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  std::uint32_t ReservedAsUlong;
  alignas(sizeof(Ptr)) Ptr DataBuffer;
  std::uint8_t PreviousTaskFile[8];
  std::uint8_t CurrentTaskFile[8];
};

// The buffered form: DataBufferOffset is a ULONG_PTR counted from the start
// of the structure; the data follow the structure in the same buffer.
template <typename Ptr>
struct AtaPassThroughExT {
  std::uint16_t Length;
  std::uint16_t AtaFlags;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t ReservedAsUchar;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  std::uint32_t ReservedAsUlong;
  alignas(sizeof(Ptr)) Ptr DataBufferOffset;
  std::uint8_t PreviousTaskFile[8];
  std::uint8_t CurrentTaskFile[8];
};

// SCSI_PASS_THROUGH_DIRECT, a 4-byte filler and the 32-byte sense area the
// port fills (SenseInfoOffset names where it starts).
template <typename Ptr>
struct ScsiPassThroughDirectWithSenseT {
  ScsiPassThroughDirectT<Ptr> sptd;
  std::uint32_t filler;
  std::uint8_t sense[32];
};

// 32-bit processes: the layout the request blocks were first laid out in.
using Sptd32 = ScsiPassThroughDirectT<std::uint32_t>;
static_assert(sizeof(Sptd32) == 44);
static_assert(offsetof(Sptd32, Length) == 0);
static_assert(offsetof(Sptd32, ScsiStatus) == 2);
static_assert(offsetof(Sptd32, PathId) == 3);
static_assert(offsetof(Sptd32, TargetId) == 4);
static_assert(offsetof(Sptd32, Lun) == 5);
static_assert(offsetof(Sptd32, CdbLength) == 6);
static_assert(offsetof(Sptd32, SenseInfoLength) == 7);
static_assert(offsetof(Sptd32, DataIn) == 8);
static_assert(offsetof(Sptd32, DataTransferLength) == 12);
static_assert(offsetof(Sptd32, TimeOutValue) == 16);
static_assert(offsetof(Sptd32, DataBuffer) == 20);
static_assert(offsetof(Sptd32, SenseInfoOffset) == 24);
static_assert(offsetof(Sptd32, Cdb) == 28);
using SptdSense32 = ScsiPassThroughDirectWithSenseT<std::uint32_t>;
static_assert(offsetof(SptdSense32, sense) == 48);
static_assert(sizeof(SptdSense32) == 80);

using Aptd32 = AtaPassThroughDirectT<std::uint32_t>;
static_assert(sizeof(Aptd32) == 40);
static_assert(offsetof(Aptd32, Length) == 0);
static_assert(offsetof(Aptd32, AtaFlags) == 2);
static_assert(offsetof(Aptd32, PathId) == 4);
static_assert(offsetof(Aptd32, TargetId) == 5);
static_assert(offsetof(Aptd32, Lun) == 6);
static_assert(offsetof(Aptd32, ReservedAsUchar) == 7);
static_assert(offsetof(Aptd32, DataTransferLength) == 8);
static_assert(offsetof(Aptd32, TimeOutValue) == 12);
static_assert(offsetof(Aptd32, ReservedAsUlong) == 16);
static_assert(offsetof(Aptd32, DataBuffer) == 20);
static_assert(offsetof(Aptd32, PreviousTaskFile) == 24);
static_assert(offsetof(Aptd32, CurrentTaskFile) == 32);

using Apte32 = AtaPassThroughExT<std::uint32_t>;
static_assert(sizeof(Apte32) == 40);
static_assert(offsetof(Apte32, Length) == 0);
static_assert(offsetof(Apte32, AtaFlags) == 2);
static_assert(offsetof(Apte32, PathId) == 4);
static_assert(offsetof(Apte32, TargetId) == 5);
static_assert(offsetof(Apte32, Lun) == 6);
static_assert(offsetof(Apte32, ReservedAsUchar) == 7);
static_assert(offsetof(Apte32, DataTransferLength) == 8);
static_assert(offsetof(Apte32, TimeOutValue) == 12);
static_assert(offsetof(Apte32, ReservedAsUlong) == 16);
static_assert(offsetof(Apte32, DataBufferOffset) == 20);
static_assert(offsetof(Apte32, PreviousTaskFile) == 24);
static_assert(offsetof(Apte32, CurrentTaskFile) == 32);

// 64-bit processes: the pointer-sized field moves to an 8-byte boundary.
using Sptd64 = ScsiPassThroughDirectT<std::uint64_t>;
static_assert(sizeof(Sptd64) == 56);
static_assert(offsetof(Sptd64, Length) == 0);
static_assert(offsetof(Sptd64, ScsiStatus) == 2);
static_assert(offsetof(Sptd64, PathId) == 3);
static_assert(offsetof(Sptd64, TargetId) == 4);
static_assert(offsetof(Sptd64, Lun) == 5);
static_assert(offsetof(Sptd64, CdbLength) == 6);
static_assert(offsetof(Sptd64, SenseInfoLength) == 7);
static_assert(offsetof(Sptd64, DataIn) == 8);
static_assert(offsetof(Sptd64, DataTransferLength) == 12);
static_assert(offsetof(Sptd64, TimeOutValue) == 16);
static_assert(offsetof(Sptd64, DataBuffer) == 24);
static_assert(offsetof(Sptd64, SenseInfoOffset) == 32);
static_assert(offsetof(Sptd64, Cdb) == 36);
using SptdSense64 = ScsiPassThroughDirectWithSenseT<std::uint64_t>;
static_assert(offsetof(SptdSense64, sense) == 60);
static_assert(sizeof(SptdSense64) == 96);

using Aptd64 = AtaPassThroughDirectT<std::uint64_t>;
static_assert(sizeof(Aptd64) == 48);
static_assert(offsetof(Aptd64, Length) == 0);
static_assert(offsetof(Aptd64, AtaFlags) == 2);
static_assert(offsetof(Aptd64, PathId) == 4);
static_assert(offsetof(Aptd64, TargetId) == 5);
static_assert(offsetof(Aptd64, Lun) == 6);
static_assert(offsetof(Aptd64, ReservedAsUchar) == 7);
static_assert(offsetof(Aptd64, DataTransferLength) == 8);
static_assert(offsetof(Aptd64, TimeOutValue) == 12);
static_assert(offsetof(Aptd64, ReservedAsUlong) == 16);
static_assert(offsetof(Aptd64, DataBuffer) == 24);
static_assert(offsetof(Aptd64, PreviousTaskFile) == 32);
static_assert(offsetof(Aptd64, CurrentTaskFile) == 40);

using Apte64 = AtaPassThroughExT<std::uint64_t>;
static_assert(sizeof(Apte64) == 48);
static_assert(offsetof(Apte64, Length) == 0);
static_assert(offsetof(Apte64, AtaFlags) == 2);
static_assert(offsetof(Apte64, PathId) == 4);
static_assert(offsetof(Apte64, TargetId) == 5);
static_assert(offsetof(Apte64, Lun) == 6);
static_assert(offsetof(Apte64, ReservedAsUchar) == 7);
static_assert(offsetof(Apte64, DataTransferLength) == 8);
static_assert(offsetof(Apte64, TimeOutValue) == 12);
static_assert(offsetof(Apte64, ReservedAsUlong) == 16);
static_assert(offsetof(Apte64, DataBufferOffset) == 24);
static_assert(offsetof(Apte64, PreviousTaskFile) == 32);
static_assert(offsetof(Apte64, CurrentTaskFile) == 40);

// The forms this process hands to the driver.
using SCSI_PASS_THROUGH_DIRECT = ScsiPassThroughDirectT<std::uintptr_t>;
using SCSI_PASS_THROUGH_DIRECT_WITH_SENSE = ScsiPassThroughDirectWithSenseT<std::uintptr_t>;
using ATA_PASS_THROUGH_DIRECT = AtaPassThroughDirectT<std::uintptr_t>;
using ATA_PASS_THROUGH_EX = AtaPassThroughExT<std::uintptr_t>;
static_assert(sizeof(std::uintptr_t) == 4 || sizeof(std::uintptr_t) == 8);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == (sizeof(void*) == 4 ? 44 : 56));
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_SENSE) == (sizeof(void*) == 4 ? 80 : 96));
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == (sizeof(void*) == 4 ? 40 : 48));
static_assert(sizeof(ATA_PASS_THROUGH_EX) == (sizeof(void*) == 4 ? 40 : 48));

// ---------------------------------------------------------------------------
// Little-endian field access for the fixed-layout blocks
// ---------------------------------------------------------------------------

// The helpers of platform/byte_order.h, under the names the request
// builders use.
using byte_order::GetLe16;
using byte_order::GetLe32;
using byte_order::GetLe64;
using byte_order::PutLe16;
using byte_order::PutLe32;
using byte_order::PutLe64;

// ---------------------------------------------------------------------------
// Fixed-layout blocks: sizes and offsets
// ---------------------------------------------------------------------------

// SRB_IO_CONTROL, the 28-byte header of every IOCTL_SCSI_MINIPORT request.
namespace srb {
inline constexpr std::size_t kHeaderLength = 0;  // 32-bit, always 28
inline constexpr std::size_t kSignature = 4;     // 8 characters
inline constexpr std::size_t kTimeout = 12;
inline constexpr std::size_t kControlCode = 16;
inline constexpr std::size_t kReturnCode = 20;
inline constexpr std::size_t kLength = 24;  // bytes after the header
inline constexpr std::size_t kSize = 28;
}  // namespace srb

// STORAGE_PROTOCOL_COMMAND: 80 bytes of fields, the 64-byte command at 80.
namespace spc {
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kLength = 4;
inline constexpr std::size_t kProtocolType = 8;
inline constexpr std::size_t kFlags = 12;
inline constexpr std::size_t kReturnStatus = 16;
inline constexpr std::size_t kErrorCode = 20;
inline constexpr std::size_t kCommandLength = 24;
inline constexpr std::size_t kErrorInfoLength = 28;
inline constexpr std::size_t kDataToDeviceTransferLength = 32;
inline constexpr std::size_t kDataFromDeviceTransferLength = 36;
inline constexpr std::size_t kTimeOutValue = 40;
inline constexpr std::size_t kErrorInfoOffset = 44;
inline constexpr std::size_t kDataToDeviceBufferOffset = 48;
inline constexpr std::size_t kDataFromDeviceBufferOffset = 52;
inline constexpr std::size_t kCommandSpecific = 56;
inline constexpr std::size_t kCommand = 80;
inline constexpr std::uint32_t kStructLength = 84;  // the Length field
inline constexpr std::uint32_t kProtocolTypeNvme = 3;
inline constexpr std::uint32_t kFlagAdapterRequest = 0x80000000;
inline constexpr std::uint32_t kNvmeAdminCommand = 1;
inline constexpr std::uint32_t kNvmeNvmCommand = 2;
inline constexpr std::uint32_t kStatusSuccess = 1;
}  // namespace spc

// STORAGE_PROPERTY_QUERY carrying STORAGE_PROTOCOL_SPECIFIC_DATA, and the
// STORAGE_PROTOCOL_DATA_DESCRIPTOR that comes back in the same buffer.
namespace spq {
inline constexpr std::size_t kPropertyId = 0;
inline constexpr std::size_t kQueryType = 4;
inline constexpr std::size_t kProtocolData = 8;  // STORAGE_PROTOCOL_SPECIFIC_DATA
// Offsets inside STORAGE_PROTOCOL_SPECIFIC_DATA.
inline constexpr std::size_t kProtocolType = 0;
inline constexpr std::size_t kDataType = 4;
inline constexpr std::size_t kRequestValue = 8;
inline constexpr std::size_t kRequestSubValue = 12;
inline constexpr std::size_t kDataOffset = 16;
inline constexpr std::size_t kDataLength = 20;
inline constexpr std::size_t kProtocolDataSize = 40;
inline constexpr std::size_t kHeaderSize = 48;  // query (or descriptor) + protocol data
// STORAGE_PROTOCOL_DATA_DESCRIPTOR
inline constexpr std::size_t kDescVersion = 0;
inline constexpr std::size_t kDescSize = 4;
inline constexpr std::uint32_t kPropertyAdapterProtocolSpecific = 49;
inline constexpr std::uint32_t kPropertyStandardQuery = 0;
inline constexpr std::uint32_t kDataTypeIdentify = 1;
inline constexpr std::uint32_t kDataTypeLogPage = 2;
}  // namespace spq

// STORAGE_HW_FIRMWARE_INFO_QUERY, _DOWNLOAD and _ACTIVATE: the requests
// of IOCTL_STORAGE_FIRMWARE_GET_INFO / _DOWNLOAD / _ACTIVATE, and the
// STORAGE_HW_FIRMWARE_INFO answer.
namespace hwfw {
// Fields every request starts with.
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kSize = 4;
inline constexpr std::size_t kFlags = 8;
inline constexpr std::size_t kSlot = 12;  // download and activate
inline constexpr std::uint32_t kFlagController = 0x00000001;
inline constexpr std::uint32_t kFlagSwitchToExisting = 0x80000000;
// The query (16 bytes) and the answer buffer this program hands with it.
inline constexpr std::uint32_t kQueryVersion = 16;
inline constexpr std::uint32_t kQuerySize = 16;
inline constexpr std::uint32_t kInfoBufferSize = 248;
// STORAGE_HW_FIRMWARE_INFO: header, then slot entries of 32 bytes.
inline constexpr std::uint32_t kInfoVersion = 56;
inline constexpr std::size_t kInfoSupportUpgrade = 8;  // bit 0
inline constexpr std::size_t kInfoSlotCount = 9;
inline constexpr std::size_t kInfoActiveSlot = 10;
inline constexpr std::size_t kInfoPendingSlot = 11;  // FFh: none
inline constexpr std::size_t kInfoFirmwareShared = 12;
inline constexpr std::size_t kInfoImagePayloadAlignment = 16;
inline constexpr std::size_t kInfoHeaderSize = 24;
inline constexpr std::size_t kSlotEntrySize = 32;
inline constexpr std::size_t kSlotVersion = 0;
inline constexpr std::size_t kSlotSize = 4;
inline constexpr std::size_t kSlotNumber = 8;
inline constexpr std::size_t kSlotReadOnly = 9;  // bit 0
inline constexpr std::size_t kSlotRevision = 16;
inline constexpr std::size_t kSlotRevisionSize = 16;
inline constexpr std::uint8_t kNoPendingSlot = 0xFF;
// STORAGE_HW_FIRMWARE_DOWNLOAD: 32 bytes of fields, the image bytes at 32.
// Version and Size count the declared 40-byte structure (its 8-byte
// ImageBuffer placeholder included): Size is that less one plus the image.
inline constexpr std::uint32_t kDownloadVersion = 40;
inline constexpr std::size_t kDownloadOffset = 16;  // 64-bit
inline constexpr std::size_t kDownloadLength = 24;  // 64-bit BufferSize
inline constexpr std::size_t kDownloadImage = 32;
// STORAGE_HW_FIRMWARE_ACTIVATE: 16 bytes.
inline constexpr std::uint32_t kActivateVersion = 16;
inline constexpr std::uint32_t kActivateSize = 16;

// The fields of a download or an activate request as they stand, for the
// reader to check.
struct Request {
  std::uint32_t version = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint8_t slot = 0;
  std::uint64_t offset = 0;  // download only
  std::uint64_t length = 0;  // download only
};

// The one encoding of each request. The download's buffer holds the whole
// declared structure (40 bytes) and the image behind its fields.
inline std::vector<std::uint8_t> EncodeInfoQuery() {
  std::vector<std::uint8_t> b(kInfoBufferSize, 0);
  PutLe32(&b[kVersion], kQueryVersion);
  PutLe32(&b[kSize], kQuerySize);
  PutLe32(&b[kFlags], kFlagController);
  return b;
}
inline std::vector<std::uint8_t> EncodeDownload(std::uint8_t slot, std::uint64_t offset, const void* image,
                                                std::uint32_t length) {
  std::vector<std::uint8_t> b(kDownloadVersion + static_cast<std::size_t>(length), 0);
  PutLe32(&b[kVersion], kDownloadVersion);
  PutLe32(&b[kSize], kDownloadVersion - 1 + length);
  PutLe32(&b[kFlags], kFlagController);
  b[kSlot] = slot;
  PutLe64(&b[kDownloadOffset], offset);
  PutLe64(&b[kDownloadLength], length);
  if (length != 0) std::memcpy(&b[kDownloadImage], image, length);
  return b;
}
inline std::vector<std::uint8_t> EncodeActivate(std::uint8_t slot, std::uint32_t flags = kFlagController) {
  std::vector<std::uint8_t> b(kActivateSize, 0);
  PutLe32(&b[kVersion], kActivateVersion);
  PutLe32(&b[kSize], kActivateSize);
  PutLe32(&b[kFlags], flags);
  b[kSlot] = slot;
  return b;
}
// And their reading: the header of a query (16 bytes), an activate (16) or
// a download (32) at `b`.
inline Request DecodeHeader(const std::uint8_t* b) {
  Request r;
  r.version = GetLe32(b + kVersion);
  r.size = GetLe32(b + kSize);
  r.flags = GetLe32(b + kFlags);
  r.slot = b[kSlot];
  return r;
}
inline Request DecodeDownload(const std::uint8_t* b) {
  Request r = DecodeHeader(b);
  r.offset = GetLe64(b + kDownloadOffset);
  r.length = GetLe64(b + kDownloadLength);
  return r;
}
}  // namespace hwfw

}  // namespace winio
