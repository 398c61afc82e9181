// Shared pieces of the simulator's transports: byte access, the layouts of
// the Windows request blocks as a driver receives them, and the context of
// one IOCTL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sim/sim.h"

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

// ---------------------------------------------------------------------------
// One IOCTL on its way through a transport
// ---------------------------------------------------------------------------

struct IoctlContext {
  IoctlContext(Simulator& s, Drive* d, int p, std::uint32_t c, std::vector<std::uint8_t>& buffer,
               std::uint32_t in, std::uint32_t out)
      : sim(s), drive(d), port(p), code(c), sys(buffer), inSize(in), outSize(out) {}
  Simulator& sim;
  Drive* drive = nullptr;  // the addressed drive (port requests: resolved by the handler)
  int port = -1;           // port handle: its number
  std::uint32_t code = 0;
  // The system buffer of a buffered IOCTL: max(in, out) bytes, the input
  // at its start and zeros after it. The handler writes its answer into it
  // and sets `returned`; that many bytes are copied to the caller's output.
  std::vector<std::uint8_t>& sys;
  std::uint32_t inSize = 0;
  std::uint32_t outSize = 0;
  std::uint32_t returned = 0;
  std::uint32_t error = 0;         // Windows error when the IOCTL fails
  std::span<std::uint8_t> direct;  // data behind a direct buffer pointer (for the trace)
  DecodedCommand dc;
  // Faults: whether this request was looked up already (every request is,
  // once), and a fault that applies after the drive carried the command
  // out: `after` for the transport to turn into its own error form (see
  // Effect), `afterFail` to fail the IOCTL with once the handler returns.
  bool faultChecked = false;
  const Fault* fired = nullptr;  // the fault whose effect decides this request (served front ends)
  const Fault* after = nullptr;
  const Fault* afterFail = nullptr;
};

// Fails the IOCTL with a Windows error; returns false for "return Fail(...)".
inline bool Fail(IoctlContext& ctx, std::uint32_t error, const char* note) {
  ctx.error = error;
  if (ctx.dc.note.empty()) ctx.dc.note = note;
  return false;
}

// Fault handling shared by the transports: looks the decoded command up,
// lets the delay pass and returns the fault whose effect applies before
// the drive sees the command (or null). A fault marked `afterDrive` is
// kept in ctx.after instead and null is returned: the command runs.
const Fault* ApplyFaults(IoctlContext& ctx);

// The same, for a transport on which only some effects exist: a Windows
// error, or an effect the transport cannot express, fails the IOCTL
// (*failed set, null returned); otherwise the fault to apply (or null).
// An after-the-drive fault whose effect the transport cannot express (or a
// Windows error) moves to ctx.afterFail: the IOCTL fails once the command
// ran.
enum : unsigned { kEffectAta = 1, kEffectNvme = 2, kEffectSense = 4, kEffectSrb = 8 };
const Fault* FaultFor(IoctlContext& ctx, unsigned allowed, bool* failed);

// The fault whose effect the transport gives its answer once the command
// ran (or was skipped): the `before` one, else the pending after-the-drive
// fault (taken: the dispatcher does not apply it again).
inline const Fault* Effect(IoctlContext& ctx, const Fault* before) {
  if (before) return before;
  const Fault* after = ctx.after;
  ctx.after = nullptr;
  return after;
}

// Runs an ATA command on the drive (faults already applied by the caller).
struct AtaOutcome {
  bool error = false;  // Status ERR
  std::uint8_t status = kAtaStatusOk;
  std::uint8_t errorReg = 0;
  AtaRegisters out;
  std::uint32_t transferred = 0;
};
AtaOutcome RunAta(IoctlContext& ctx, Transport transport, const AtaRegisters& regs, Direction dir,
                  std::span<std::uint8_t> data);
// Runs an NVMe command on the drive.
NvmeResult RunNvme(IoctlContext& ctx, Transport transport, const std::array<std::uint8_t, 64>& command,
                   bool admin, Direction dir, std::span<std::uint8_t> data);

// Completion queue entry dword 3 for a status: status field in bits 31:17,
// phase tag set, command identifier from CDW0 bits 31:16.
std::uint32_t CompletionDw3(const std::array<std::uint8_t, 64>& command, std::uint16_t status);

// Direction an NVMe opcode implies (bits 1:0: 01 to the controller, 10 from
// it, 00 none, 11 bidirectional -> reported as kNone with `bidirectional`).
Direction NvmeOpcodeDirection(std::uint8_t opcode, bool* bidirectional = nullptr);

// Transports (each returns the IOCTL's success).
bool HandleScsiGetAddress(IoctlContext& ctx);
bool HandleScsiPassThrough(IoctlContext& ctx, bool direct);
bool HandleAtaPassThrough(IoctlContext& ctx, bool direct);
bool HandleQueryProperty(IoctlContext& ctx);
bool HandleProtocolCommand(IoctlContext& ctx);
bool HandleFirmwareGetInfo(IoctlContext& ctx);
bool HandleFirmwareDownload(IoctlContext& ctx);
bool HandleFirmwareActivate(IoctlContext& ctx);
bool HandleMiniport(IoctlContext& ctx);

// Drives on a port, for the port transports.
std::vector<Drive*> DrivesOnPort(Simulator& sim, int port);

// Text helpers.
std::string ToLower(std::string_view text);
std::string JsonEscape(std::string_view text);

}  // namespace sim::detail
