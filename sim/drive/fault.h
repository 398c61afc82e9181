// Failures injected on demand: what a fault matches, when it fires and
// what the host sees.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/drive/command.h"

namespace sim {

struct Sense {
  std::uint8_t key = 0, asc = 0, ascq = 0;
};

// A fault matches commands by every field that is set and fires on the
// nth match (1-based), or with `every` on every match from the nth on, at
// most `times` times (0: no limit). Matching is checked exactly once per
// IOCTL, so a fault with no match fields and nth=k hits the k-th "ioctl"
// line of the trace: requests the driver refuses before decoding a command
// (malformed envelopes, unknown codes, a closed handle) are matched by the
// fields known by then (ioctl, drive, transport, kind kOther or the kind
// decoded so far); IOCTL_SCSI_GET_ADDRESS and the property queries that
// never reach the drive are matched too. Kind kOpen matches opening a path.
//
// Effects (several may be given; a delay combines with any other):
//   winError     the IOCTL (or open) fails with this Windows error
//   ataError     the ATA command ends with Status ataStatus (ERR) and this
//                Error register (native ATA: returned registers; SAT: CHECK
//                CONDITION with the ATA registers in the sense data)
//   nvmeStatus   the NVMe command completes with this status
//   sense        CHECK CONDITION with this sense (SCSI transports)
//   srbReturnCode the miniport / RST SRB comes back with this ReturnCode
//   delayMs      virtual time passes before the command completes (served
//                drives: real time, the answer is held that long)
//   drop         served drives only: the connection is closed (NVMe/TCP) or
//                the command is never answered (SCSI target); elsewhere the
//                request fails with ERROR_IO_DEVICE
// An effect that does not exist on the command's transport fails the IOCTL
// with ERROR_IO_DEVICE instead. The command is not carried out when any
// effect other than the delay applies, unless `afterDrive` is set: then
// the drive carries the command out (its state changes as if it had
// succeeded, data moves) and only then the host sees the effect, as when
// a completion is lost on the way back. A request that could not reach
// the drive at all fails its IOCTL with the Windows error, or
// ERROR_IO_DEVICE.
struct Fault {
  // match
  std::optional<Transport> transport;
  std::optional<std::uint32_t> ioctl;
  std::optional<CommandKind> kind;
  std::optional<int> drive;  // drive number
  std::optional<std::uint8_t> ataCommand;
  std::optional<std::uint8_t> nvmeOpcode;
  std::optional<std::uint16_t> subCode;   // ATA: LBA 47:32; NVMe: CDW15 bits 15:0
  std::optional<std::uint16_t> features;  // ATA features
  std::optional<std::uint32_t> cdw10;
  std::optional<std::uint32_t> cdw14;
  std::optional<std::string> path;  // kOpen: the path (case-insensitive)
  std::function<bool(const DecodedCommand&)> predicate;
  // when
  std::uint32_t nth = 1;
  bool every = false;
  std::uint32_t times = 0;
  bool afterDrive = false;  // the effect reaches the host after the drive acted
  // effect
  std::optional<std::uint32_t> winError;
  std::optional<std::uint8_t> ataError;
  std::uint8_t ataStatus = kAtaStatusError;
  std::optional<std::uint16_t> nvmeStatus;
  std::optional<Sense> sense;
  std::optional<std::uint32_t> srbReturnCode;
  std::uint32_t delayMs = 0;
  bool drop = false;
  std::string label;
};

// Text form (comma-separated key=value; numbers decimal or 0x hex):
//   match:  transport=sat|ata|storage|miniport|bridge|irst  ioctl=0x2DDC04
//           kind=<CommandKindName>  drive=1  ata=0x92  nvme=0x11  sub=0xA5
//           features=0x03  cdw10=..  cdw14=..  path=\\.\Scsi1:
//   when:   nth=2  every  times=3  after (the drive executed the command,
//           the host sees the effect: afterDrive)
//   effect: win=1117  ata_error=0x04  ata_status=0x51  nvme_status=0x107
//           sense=5/24/0 (hex bytes)  srb=7  delay=12000  drop  label=text
// Examples: "nvme=0x11,nth=2,nvme_status=0x107" (the second download is
// refused), "nvme=0x11,nth=2,after,win=1117" (the second chunk is stored,
// the host sees ERROR_IO_DEVICE), "nth=5,win=31" (the fifth IOCTL).
bool ParseFault(std::string_view text, Fault* fault, std::string* error);

struct FaultStats {
  std::uint32_t matched = 0;
  std::uint32_t fired = 0;
};

}  // namespace sim
