// Linux: one Windows storage request, carried out with SG_IO or the NVMe
// pass-through ioctls. Requests are read at their Windows offsets
// (platform/windows_layouts.h) from a copy of the input, the answer is built
// in that copy and handed back the way the Windows I/O manager does for
// buffered requests; the direct forms' data buffers are used in place.
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/drive_wire.h"
#include "platform/linux_backend.h"
#include "platform/windows_layouts.h"

namespace platform::linux_io {
namespace {

using winio::GetLe32;
using winio::PutLe32;

// ---------------------------------------------------------------------------
// SCSI
// ---------------------------------------------------------------------------

constexpr std::uint8_t kScsiStatusGood = 0x00;
constexpr std::uint8_t kSenseKeyIllegalRequest = 0x05;
constexpr unsigned kHostTimeOut = 0x03;       // DID_TIME_OUT
constexpr unsigned kDriverTimeOut = 0x06;     // DRIVER_TIMEOUT
constexpr unsigned kDriverStatusMask = 0x07;  // the status part; DRIVER_SENSE (08h) is advice

struct ScsiExchange {
  const std::uint8_t* cdb = nullptr;
  std::uint8_t cdbLength = 0;
  int direction = SG_DXFER_NONE;
  void* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t timeoutSeconds = 0;
  std::uint8_t* sense = nullptr;
  std::uint8_t senseCapacity = 0;
  // Answers.
  std::uint8_t status = 0;
  std::uint8_t senseLength = 0;
  std::uint32_t transferred = 0;
};

std::uint32_t TimeoutMs(std::uint32_t seconds) {
  return seconds > std::numeric_limits<std::uint32_t>::max() / 1000
             ? std::numeric_limits<std::uint32_t>::max()
             : seconds * 1000;
}

// One SG_IO. A transport or host failure is an error; a SCSI status (with
// its sense data) is an answer for the caller to read.
int RunScsi(Kernel& kernel, int fd, ScsiExchange& x) {
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = x.direction;
  io.cmd_len = x.cdbLength;
  io.mx_sb_len = x.senseCapacity;
  io.dxfer_len = x.length;
  io.dxferp = x.data;
  io.cmdp = const_cast<unsigned char*>(x.cdb);
  io.sbp = x.sense;
  io.timeout = TimeoutMs(x.timeoutSeconds);
  const int result = kernel.Ioctl(fd, SG_IO, &io);
  if (result < 0) return ErrnoFromKernel(result);
  if (io.host_status == kHostTimeOut || (io.driver_status & kDriverStatusMask) == kDriverTimeOut)
    return ETIMEDOUT;
  if (io.host_status != 0 || (io.driver_status & kDriverStatusMask) != 0) return EIO;
  // A residual is what did not move: below zero it counts nothing and the
  // transfer's extent is unknown.
  if (io.resid < 0) return EIO;
  x.status = io.status;
  x.senseLength = std::min<std::uint8_t>(io.sb_len_wr, x.senseCapacity);
  x.transferred = x.length - std::min<std::uint32_t>(static_cast<std::uint32_t>(io.resid), x.length);
  return 0;
}

// The sense key of fixed (70h/71h) or descriptor (72h/73h) sense data.
// False when the sense holds none: nothing written, too short for the key,
// or another response code (7Fh is vendor specific).
bool SenseKeyOf(const std::uint8_t* sense, std::uint8_t length, std::uint8_t* key) {
  if (length == 0) return false;
  const std::uint8_t responseCode = sense[0] & 0x7F;
  if ((responseCode == 0x70 || responseCode == 0x71) && length >= 3) {
    *key = sense[2] & 0x0F;
    return true;
  }
  if ((responseCode == 0x72 || responseCode == 0x73) && length >= 2) {
    *key = sense[1] & 0x0F;
    return true;
  }
  return false;
}

int ScsiPassThroughDirect(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                          std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned) {
  using Sptd = winio::SCSI_PASS_THROUGH_DIRECT;
  // The caller writes the structure and reads the SCSI status back in it.
  if (inSize < sizeof(Sptd) || outSize < sizeof(Sptd)) return EINVAL;
  Sptd request;
  std::memcpy(&request, sys.data(), sizeof request);
  if (request.Length != sizeof(Sptd) || request.CdbLength == 0 || request.CdbLength > sizeof request.Cdb)
    return EINVAL;
  if (request.DataTransferLength != 0 && request.DataBuffer == 0) return EINVAL;
  const std::uint64_t senseEnd = std::uint64_t{request.SenseInfoOffset} + request.SenseInfoLength;
  if (request.SenseInfoLength != 0 && (request.SenseInfoOffset < sizeof(Sptd) || senseEnd > outSize))
    return EINVAL;

  ScsiExchange x;
  x.cdb = request.Cdb;
  x.cdbLength = request.CdbLength;
  x.data = reinterpret_cast<void*>(request.DataBuffer);
  x.length = request.DataTransferLength;
  if (x.length == 0) {
    x.direction = SG_DXFER_NONE;
  } else if (request.DataIn == winio::kScsiIoctlDataIn) {
    x.direction = SG_DXFER_FROM_DEV;
  } else if (request.DataIn == winio::kScsiIoctlDataOut) {
    x.direction = SG_DXFER_TO_DEV;
  } else {
    return EINVAL;  // data with no direction (SCSI_IOCTL_DATA_UNSPECIFIED) or an unknown one
  }
  x.timeoutSeconds = request.TimeOutValue;
  std::array<std::uint8_t, 255> sense{};
  x.sense = sense.data();
  x.senseCapacity = request.SenseInfoLength;
  if (const int error = RunScsi(kernel, disk.fd, x)) return error;
  // The caller tells a failure by its sense data: a status other than GOOD
  // without sense to read would pass for a success.
  std::uint8_t key = 0;
  if (x.status != kScsiStatusGood && !SenseKeyOf(sense.data(), x.senseLength, &key)) return EIO;

  request.ScsiStatus = x.status;
  request.SenseInfoLength = x.senseLength;
  request.DataTransferLength = x.transferred;
  std::memcpy(sys.data(), &request, sizeof request);
  if (x.senseLength != 0) std::memcpy(sys.data() + request.SenseInfoOffset, sense.data(), x.senseLength);
  *returned = outSize;
  return 0;
}

// ---------------------------------------------------------------------------
// ATA over SAT
// ---------------------------------------------------------------------------

using TaskFile = ata::TaskFile;

// The sense descriptor of the returned ATA registers (the CDB and the task
// files are in platform/drive_wire.h).
constexpr std::uint8_t kSatStatusReturnDescriptor = 0x09;

constexpr std::uint8_t kAtaStatusReady = 0x50;  // DRDY | DSC, ERR clear
constexpr std::uint16_t kKnownAtaFlags = winio::kAtaFlagsDrdyRequired | winio::kAtaFlagsDataIn |
                                         winio::kAtaFlagsDataOut | winio::kAtaFlags48BitCommand |
                                         winio::kAtaFlagsUseDma;

struct AtaRequest {
  std::uint16_t flags = 0;
  TaskFile previous{};
  TaskFile current{};
  void* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t timeoutSeconds = 0;
};

struct AtaReturn {
  TaskFile previous{};
  TaskFile current{};
  std::uint32_t transferred = 0;
};

constexpr std::uint8_t kAtaStatusError = ata::kStatusErr;
constexpr std::uint8_t kAtaStatusDeviceFault = 0x20;
constexpr std::uint8_t kScsiStatusCheckCondition = 0x02;
constexpr std::uint8_t kSenseKeyNoSense = 0x00;
constexpr std::uint8_t kSenseKeyRecoveredError = 0x01;

// Fixed-format sense carries Error, Status, Device and Count in the
// INFORMATION field (bytes 3-6) and LBA 7:0 .. 23:16 at bytes 9-11. Some
// kernels (6.1 among them) write the four registers at bytes 8-11 and the
// LBA at 17-19 instead, past the 18 bytes they report; a Status of 0 at
// byte 4 (no ATA status has every bit clear after a command) with one at
// byte 9 tells that layout.
bool FixedFormatRegisters(const std::uint8_t* sense, std::uint8_t length, AtaReturn* r) {
  struct Layout {
    std::size_t registers;  // Error, Status, Device, Count
    std::size_t lba;        // LBA 7:0, 15:8, 23:16
  };
  constexpr Layout kStandard{3, 9}, kShifted{8, 17};
  if (length < 12) return false;
  const Layout& layout = sense[kStandard.registers + 1] != 0 ? kStandard : kShifted;
  if (sense[layout.registers + 1] == 0) return false;  // no Status in either place
  r->current.features = sense[layout.registers];       // Error
  r->current.command = sense[layout.registers + 1];    // Status
  r->current.device = sense[layout.registers + 2];
  r->current.sectorCount = sense[layout.registers + 3];
  std::uint8_t* lba[] = {&r->current.lbaLow, &r->current.lbaMid, &r->current.lbaHigh};
  for (std::size_t i = 0; i < 3; ++i)
    if (layout.lba + i < length) *lba[i] = sense[layout.lba + i];
  return true;
}

// The registers the device returned, from the ATA Status Return sense
// descriptor or from fixed-format sense. False when the sense holds none.
// The high-order bytes of a 48-bit command come back only in the
// descriptor; otherwise the previous task file stays 0.
bool ReturnedRegisters(const std::uint8_t* sense, std::uint8_t length, AtaReturn* r) {
  if (length < 8) return false;
  const std::uint8_t responseCode = sense[0] & 0x7F;
  if (responseCode == 0x70 || responseCode == 0x71) return FixedFormatRegisters(sense, length, r);
  if (responseCode != 0x72 && responseCode != 0x73) return false;
  const std::size_t end = std::min<std::size_t>(length, 8u + sense[7]);
  for (std::size_t at = 8; at + 2 <= end; at += 2u + sense[at + 1]) {
    const std::uint8_t* d = sense + at;
    if (d[0] != kSatStatusReturnDescriptor || d[1] < 12 || at + 14 > end) continue;
    r->current.features = d[3];  // Error
    r->current.sectorCount = d[5];
    r->current.lbaLow = d[7];
    r->current.lbaMid = d[9];
    r->current.lbaHigh = d[11];
    r->current.device = d[12];
    r->current.command = d[13];  // Status
    if (d[2] & 0x01) {
      r->previous.sectorCount = d[4];
      r->previous.lbaLow = d[6];
      r->previous.lbaMid = d[8];
      r->previous.lbaHigh = d[10];
    }
    return true;
  }
  return false;
}

// Builds ATA PASS-THROUGH (16) from the Windows flags and task files, sends
// it and reads the outcome into the registers Windows returns.
//
// CK_COND (return the registers even on success) is set for non-data
// commands only: a data command's registers are returned by the SATL when it
// fails, and on success Status is all the caller reads. Some SATLs (QEMU's
// AHCI under kernel 6.1) report a successful PIO data-in with CK_COND as
// failed.
int RunAta(Kernel& kernel, const OpenDisk& disk, const AtaRequest& a, AtaReturn* r) {
  const bool in = (a.flags & winio::kAtaFlagsDataIn) != 0;
  const bool out = (a.flags & winio::kAtaFlagsDataOut) != 0;
  const bool extended = (a.flags & winio::kAtaFlags48BitCommand) != 0;
  const bool dma = (a.flags & winio::kAtaFlagsUseDma) != 0;
  if ((a.flags & ~kKnownAtaFlags) != 0 || (in && out)) return EINVAL;
  if ((in || out) != (a.length != 0)) return EINVAL;  // data without a direction or the reverse
  if (a.length != 0 && a.data == nullptr) return EINVAL;

  const bool data = a.length != 0;
  std::uint8_t protocol = sat::kProtocolNonData;
  if (data) protocol = dma ? sat::kProtocolDma : (in ? sat::kProtocolPioIn : sat::kProtocolPioOut);
  const sat::Cdb16 cdb =
      sat::EncodeCdb16(sat::Byte1(protocol, extended),
                       sat::Byte2(!data, in, data, data ? sat::kTLengthSectorCount : sat::kTLengthNone),
                       ata::FromTaskFiles(a.current, extended ? &a.previous : nullptr));

  ScsiExchange x;
  x.cdb = cdb.data();
  x.cdbLength = static_cast<std::uint8_t>(cdb.size());
  x.direction = in ? SG_DXFER_FROM_DEV : (out ? SG_DXFER_TO_DEV : SG_DXFER_NONE);
  x.data = a.data;
  x.length = a.length;
  x.timeoutSeconds = a.timeoutSeconds;
  std::array<std::uint8_t, 64> sense{};
  x.sense = sense.data();
  x.senseCapacity = static_cast<std::uint8_t>(sense.size());
  if (const int error = RunScsi(kernel, disk.fd, x)) return error;

  *r = AtaReturn{};
  r->transferred = x.transferred;
  const bool checkCondition = x.status == kScsiStatusCheckCondition;
  if (x.status != kScsiStatusGood && !checkCondition) return EIO;  // BUSY, RESERVATION CONFLICT ...
  std::uint8_t key = kSenseKeyNoSense;
  const bool keyRead = SenseKeyOf(sense.data(), x.senseLength, &key);
  if (ReturnedRegisters(sense.data(), x.senseLength, r)) {
    // A failure whose registers show no error cannot be reported as the
    // device's answer: it is a failure of the request.
    const bool failed = checkCondition && key != kSenseKeyNoSense && key != kSenseKeyRecoveredError;
    const bool deviceError = (r->current.command & (kAtaStatusError | kAtaStatusDeviceFault)) != 0;
    return failed && !deviceError ? EIO : 0;
  }
  if (!checkCondition) {
    // Completed without error and without registers: Status says so.
    r->current = a.current;
    r->current.features = 0;
    r->current.command = kAtaStatusReady;
    return 0;
  }
  // CHECK CONDITION is a failure, or the answer of CK_COND, which carries
  // the registers. Without them - no sense, too short a sense, a vendor
  // format, a key that says nothing failed - there is nothing to report as
  // the device's answer, and never a success.
  *r = AtaReturn{};
  return keyRead && key == kSenseKeyIllegalRequest ? EINVAL : EIO;
}

template <typename Layout>
Layout ReadLayout(const std::vector<std::uint8_t>& sys) {
  Layout layout;
  std::memcpy(&layout, sys.data(), sizeof layout);
  return layout;
}

// Both ATA forms share their fields but for where the data are: a request
// from a structure of either form, and its answer written back into it.
template <typename Layout>
AtaRequest RequestFrom(const Layout& request, void* data) {
  AtaRequest a;
  a.flags = request.AtaFlags;
  std::memcpy(&a.previous, request.PreviousTaskFile, sizeof a.previous);
  std::memcpy(&a.current, request.CurrentTaskFile, sizeof a.current);
  a.data = data;
  a.length = request.DataTransferLength;
  a.timeoutSeconds = request.TimeOutValue;
  return a;
}
template <typename Layout>
void StoreReturn(const AtaReturn& r, Layout* request, std::vector<std::uint8_t>& sys) {
  std::memcpy(request->PreviousTaskFile, &r.previous, sizeof r.previous);
  std::memcpy(request->CurrentTaskFile, &r.current, sizeof r.current);
  request->DataTransferLength = r.transferred;
  std::memcpy(sys.data(), request, sizeof *request);
}

int AtaPassThroughDirect(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                         std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned) {
  using Aptd = winio::ATA_PASS_THROUGH_DIRECT;
  if (inSize < sizeof(Aptd) || outSize < sizeof(Aptd)) return EINVAL;
  Aptd request = ReadLayout<Aptd>(sys);
  if (request.Length != sizeof(Aptd)) return EINVAL;
  AtaReturn r;
  const AtaRequest a = RequestFrom(request, reinterpret_cast<void*>(request.DataBuffer));
  if (const int error = RunAta(kernel, disk, a, &r)) return error;
  StoreReturn(r, &request, sys);
  *returned = sizeof(Aptd);
  return 0;
}

// The buffered form: the data follow the structure at DataBufferOffset, in
// the input for writes and in the output for reads.
int AtaPassThroughBuffered(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                           std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned) {
  using Apte = winio::ATA_PASS_THROUGH_EX;
  if (inSize < sizeof(Apte) || outSize < sizeof(Apte)) return EINVAL;
  Apte request = ReadLayout<Apte>(sys);
  if (request.Length != sizeof(Apte)) return EINVAL;
  const bool in = (request.AtaFlags & winio::kAtaFlagsDataIn) != 0;
  // The offset is as wide as a pointer: checked against the room there is,
  // never added to the length first (a wrapped sum would pass).
  const std::uint32_t room = in ? outSize : inSize;
  if (request.DataTransferLength != 0 &&
      (request.DataBufferOffset < sizeof(Apte) || request.DataBufferOffset > room ||
       request.DataTransferLength > room - request.DataBufferOffset))
    return EINVAL;
  AtaReturn r;
  const AtaRequest a =
      RequestFrom(request, request.DataTransferLength != 0 ? sys.data() + request.DataBufferOffset : nullptr);
  if (const int error = RunAta(kernel, disk, a, &r)) return error;
  StoreReturn(r, &request, sys);
  *returned = in && a.length != 0 ? static_cast<std::uint32_t>(request.DataBufferOffset + r.transferred)
                                  : static_cast<std::uint32_t>(sizeof(Apte));
  return 0;
}

// ---------------------------------------------------------------------------
// NVMe
// ---------------------------------------------------------------------------

constexpr int kNvmeStatusField = 0x7FFF;  // SC, SCT, CRD, More, DNR

// One command for the kernel: the submission fields (platform/drive_wire.h,
// the same record the requests are read into) and the data the driver maps.
struct KernelNvmeCall {
  bool admin = true;
  nvme::Command command;
  void* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t timeoutMs = 0;  // 0: the driver's default
  // Answers.
  std::uint32_t result = 0;  // completion dword 0
  std::uint16_t status = 0;  // NVMe status field (0 = success)
};

// One NVMe command. An NVMe status is an answer (status field set); a
// failure to carry the command out is an errno.
int RunNvme(Kernel& kernel, const OpenDisk& disk, KernelNvmeCall& x) {
  const nvme::Command& c = x.command;
  nvme_passthru_cmd cmd{};
  cmd.opcode = c.opcode;
  cmd.nsid = c.nsid;
  cmd.cdw2 = c.cdw2;
  cmd.cdw3 = c.cdw3;
  cmd.addr = reinterpret_cast<std::uintptr_t>(x.data);
  cmd.data_len = x.length;
  cmd.cdw10 = c.cdw10to15[0];
  cmd.cdw11 = c.cdw10to15[1];
  cmd.cdw12 = c.cdw10to15[2];
  cmd.cdw13 = c.cdw10to15[3];
  cmd.cdw14 = c.cdw10to15[4];
  cmd.cdw15 = c.cdw10to15[5];
  cmd.timeout_ms = x.timeoutMs;
  const int result = kernel.Ioctl(disk.fd, x.admin ? NVME_IOCTL_ADMIN_CMD : NVME_IOCTL_IO_CMD, &cmd);
  if (result < 0) return ErrnoFromKernel(result);
  // The driver answers the completion's 15-bit status field (phase bit
  // dropped); anything wider is no status and would lose bits in a cut.
  if (result > kNvmeStatusField) return EIO;
  x.result = cmd.result;
  x.status = static_cast<std::uint16_t>(result);
  return 0;
}

// A command whose NVMe status is a failure of the request.
int RunNvmeChecked(Kernel& kernel, const OpenDisk& disk, KernelNvmeCall& x) {
  if (const int error = RunNvme(kernel, disk, x)) return error;
  return x.status == 0 ? 0 : EIO;
}

int IdentifyController(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>* data) {
  data->assign(nvme::kIdentifySize, 0);
  KernelNvmeCall x;
  x.command = nvme::Identify(nvme::kCnsController);
  x.data = data->data();
  x.length = nvme::kIdentifySize;
  return RunNvmeChecked(kernel, disk, x);
}

int StorageProtocolCommand(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                           std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned) {
  namespace spc = winio::spc;
  constexpr std::uint32_t kCommandEnd = spc::kCommand + 64;
  constexpr std::uint32_t kStatusError = 2;  // STORAGE_PROTOCOL_STATUS_ERROR
  constexpr std::size_t kFixedProtocolReturnData = 64;
  if (inSize < kCommandEnd || outSize < kCommandEnd) return EINVAL;
  std::uint8_t* b = sys.data();
  if (GetLe32(b + spc::kVersion) != 1 || GetLe32(b + spc::kLength) != spc::kStructLength ||
      GetLe32(b + spc::kProtocolType) != spc::kProtocolTypeNvme || GetLe32(b + spc::kCommandLength) != 64)
    return EINVAL;
  const std::uint32_t specific = GetLe32(b + spc::kCommandSpecific);
  if (specific != spc::kNvmeAdminCommand && specific != spc::kNvmeNvmCommand) return EINVAL;
  const std::uint32_t toLength = GetLe32(b + spc::kDataToDeviceTransferLength);
  const std::uint32_t fromLength = GetLe32(b + spc::kDataFromDeviceTransferLength);
  const std::uint32_t toOffset = GetLe32(b + spc::kDataToDeviceBufferOffset);
  const std::uint32_t fromOffset = GetLe32(b + spc::kDataFromDeviceBufferOffset);
  if (toLength != 0 && fromLength != 0) return EINVAL;
  if (toLength != 0 && (toOffset < kCommandEnd || std::uint64_t{toOffset} + toLength > inSize)) return EINVAL;
  if (fromLength != 0 && (fromOffset < kCommandEnd || std::uint64_t{fromOffset} + fromLength > outSize))
    return EINVAL;

  const std::uint8_t* c = b + spc::kCommand;
  // Byte 1 (fused operation, data pointer kind) belongs to the driver that
  // builds the queue entry; a request that sets it cannot be honoured.
  if (nvme::DriverFieldsSet(c)) return EINVAL;
  KernelNvmeCall x;
  x.admin = specific == spc::kNvmeAdminCommand;
  x.command = nvme::Decode(c);
  // The driver moves the data the way the opcode says, so a request whose
  // data go the other way cannot be carried out as asked.
  if (toLength != 0) {
    if (!nvme::OpcodeTransfersToDevice(x.command.opcode)) return EINVAL;
    x.data = b + toOffset;
    x.length = toLength;
  } else if (fromLength != 0) {
    if (nvme::OpcodeTransfersToDevice(x.command.opcode)) return EINVAL;
    x.data = b + fromOffset;
    x.length = fromLength;
  }
  x.timeoutMs = TimeoutMs(GetLe32(b + spc::kTimeOutValue));
  if (const int error = RunNvme(kernel, disk, x)) return error;
  PutLe32(b + spc::kReturnStatus, x.status == 0 ? spc::kStatusSuccess : kStatusError);
  PutLe32(b + spc::kErrorCode, x.status);
  PutLe32(b + kFixedProtocolReturnData, x.result);
  *returned = outSize;
  return 0;
}

int QueryProperty(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys, std::uint32_t inSize,
                  std::uint32_t outSize, std::uint32_t* returned) {
  namespace spq = winio::spq;
  constexpr std::uint32_t kPropertyDeviceProtocolSpecific = 50;
  constexpr std::size_t kFixedProtocolReturnData = 24;
  constexpr std::size_t kRequestSubValue2 = 28;
  if (inSize < 8) return EINVAL;
  std::uint8_t* b = sys.data();
  const std::uint32_t property = GetLe32(b + spq::kPropertyId);
  if ((property != spq::kPropertyAdapterProtocolSpecific && property != kPropertyDeviceProtocolSpecific) ||
      GetLe32(b + spq::kQueryType) != spq::kPropertyStandardQuery)
    return EOPNOTSUPP;
  if (!disk.disk.nvme) return EOPNOTSUPP;
  if (inSize < spq::kHeaderSize) return EINVAL;
  std::uint8_t* p = b + spq::kProtocolData;
  const std::uint32_t dataType = GetLe32(p + spq::kDataType);
  const std::uint32_t requestValue = GetLe32(p + spq::kRequestValue);
  const std::uint32_t subValue = GetLe32(p + spq::kRequestSubValue);
  const std::uint32_t subValue2 = GetLe32(p + kRequestSubValue2);
  const std::uint32_t offset = GetLe32(p + spq::kDataOffset);
  const std::uint32_t length = GetLe32(p + spq::kDataLength);
  if (GetLe32(p + spq::kProtocolType) != winio::spc::kProtocolTypeNvme || offset < spq::kProtocolDataSize)
    return EINVAL;
  if (spq::kProtocolData + std::uint64_t{offset} + length > outSize) return ENOBUFS;

  KernelNvmeCall x;
  std::vector<std::uint8_t> data;
  if (dataType == spq::kDataTypeIdentify) {
    // RequestValue is the CNS, RequestSubValue the namespace it is about.
    if (length < nvme::kIdentifySize || requestValue > 0xFF) return EINVAL;
    x.command = nvme::Identify(requestValue, subValue);
    data.assign(nvme::kIdentifySize, 0);
  } else if (dataType == spq::kDataTypeLogPage) {
    // The log identifier is the low byte of RequestValue; the offset is
    // RequestSubValue (low) and RequestSubValue2 (high); every namespace.
    if (length == 0 || length % 4 != 0) return EINVAL;
    x.command = nvme::GetLogPage(static_cast<std::uint8_t>(requestValue), length,
                                 nvme::GetLogPageCdw11(length / 4), subValue, subValue2);
    data.assign(length, 0);
  } else {
    return EINVAL;
  }
  x.data = data.data();
  x.length = static_cast<std::uint32_t>(data.size());
  if (const int error = RunNvmeChecked(kernel, disk, x)) return error;

  const std::uint32_t copied = std::min<std::uint32_t>(length, x.length);
  PutLe32(b + spq::kDescVersion, spq::kHeaderSize);
  PutLe32(b + spq::kDescSize, spq::kHeaderSize);
  PutLe32(p + spq::kDataLength, copied);
  PutLe32(p + kFixedProtocolReturnData, x.result);
  std::memcpy(p + offset, data.data(), copied);
  *returned = static_cast<std::uint32_t>(spq::kProtocolData + offset + copied);
  return 0;
}

namespace hwfw = winio::hwfw;

bool FlagsNameTheController(std::uint32_t flags, std::uint32_t allowed) {
  return (flags & hwfw::kFlagController) != 0 && (flags & ~allowed) == 0;
}

int FirmwareGetInfo(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                    std::uint32_t inSize, std::uint32_t outSize, std::uint32_t* returned) {
  if (inSize < hwfw::kQuerySize) return EINVAL;
  std::uint8_t* b = sys.data();
  const hwfw::Request query = hwfw::DecodeHeader(b);
  if (query.version != hwfw::kQueryVersion || query.size < hwfw::kQuerySize ||
      !FlagsNameTheController(query.flags, hwfw::kFlagController))
    return EINVAL;
  if (outSize < hwfw::kInfoHeaderSize) return ENOBUFS;
  std::vector<std::uint8_t> identify;
  if (const int error = IdentifyController(kernel, disk, &identify)) return error;
  std::vector<std::uint8_t> slotLog(nvme::kFirmwareSlotLogSize, 0);
  KernelNvmeCall log;
  log.command = nvme::GetLogPage(nvme::kLogFirmwareSlot, nvme::kFirmwareSlotLogSize);
  log.data = slotLog.data();
  log.length = nvme::kFirmwareSlotLogSize;
  if (const int error = RunNvmeChecked(kernel, disk, log)) return error;

  // FRMW: bit 0 slot 1 read-only, bits 3:1 slot count, bit 4 activation
  // without reset. AFI: bits 2:0 running slot, bits 6:4 slot of the next reset.
  const std::uint8_t frmw = identify[nvme::kIdFrmw];
  // The answer counts the slots it holds, no more.
  const std::uint8_t slots = static_cast<std::uint8_t>(
      std::min<std::size_t>((frmw >> nvme::kFrmwSlotCountShift) & nvme::kFrmwSlotCountMask,
                            (outSize - hwfw::kInfoHeaderSize) / hwfw::kSlotEntrySize));
  const std::uint8_t afi = slotLog[0];
  const std::uint8_t fwug = identify[nvme::kIdFwug];
  std::fill(sys.begin(), sys.begin() + outSize, 0);
  PutLe32(b + hwfw::kVersion, hwfw::kInfoVersion);
  PutLe32(b + hwfw::kSize, static_cast<std::uint32_t>(hwfw::kInfoHeaderSize + hwfw::kSlotEntrySize * slots));
  b[hwfw::kInfoSupportUpgrade] =
      (winio::GetLe16(&identify[nvme::kIdOacs]) & nvme::kOacsFirmwareCommands) ? 1 : 0;
  b[hwfw::kInfoSlotCount] = slots;
  b[hwfw::kInfoActiveSlot] = afi & 0x7;
  b[hwfw::kInfoPendingSlot] = (afi >> 4) & 0x7 ? (afi >> 4) & 0x7 : hwfw::kNoPendingSlot;
  b[hwfw::kInfoFirmwareShared] = 1;  // firmware shared by the controller's namespaces
  // Payload alignment from FWUG (4 KiB units; 0 and FFh say nothing).
  PutLe32(b + hwfw::kInfoImagePayloadAlignment, fwug == 0 || fwug == 0xFF ? 4 : fwug * 4096u);
  std::uint32_t size = hwfw::kInfoHeaderSize;
  for (std::uint8_t i = 0; i < slots; ++i) {
    std::uint8_t* s = b + size;
    PutLe32(s + hwfw::kSlotVersion, hwfw::kSlotEntrySize);
    PutLe32(s + hwfw::kSlotSize, hwfw::kSlotEntrySize);
    s[hwfw::kSlotNumber] = static_cast<std::uint8_t>(i + 1);
    s[hwfw::kSlotReadOnly] = (i == 0 && (frmw & nvme::kFrmwSlot1ReadOnly)) ? 1 : 0;
    // FRS of the slot
    std::memcpy(s + hwfw::kSlotRevision, &slotLog[nvme::SlotLogRevisionAt(i + 1)],
                nvme::kSlotLogRevisionWidth);
    size += hwfw::kSlotEntrySize;
  }
  *returned = size;
  return 0;
}

int FirmwareDownload(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                     std::uint32_t inSize, std::uint32_t* returned) {
  if (inSize < hwfw::kDownloadImage) return EINVAL;
  std::uint8_t* b = sys.data();
  const hwfw::Request request = hwfw::DecodeDownload(b);
  const std::uint32_t size = request.size;
  const std::uint64_t offset = request.offset;
  const std::uint64_t length = request.length;
  if (request.version != hwfw::kDownloadVersion ||
      !FlagsNameTheController(request.flags, hwfw::kFlagController))
    return EINVAL;
  // Firmware Image Download counts in dwords: offsets and lengths that are
  // not whole dwords, or do not fit the command, cannot be sent as asked.
  if (length == 0 || length % 4 != 0 || offset % 4 != 0 || offset / 4 > 0xFFFFFFFFu || length > 0xFFFFFFFFu ||
      hwfw::kDownloadImage + length > size || size > inSize)
    return EINVAL;
  KernelNvmeCall x;
  x.command = nvme::FirmwareDownload(static_cast<std::uint32_t>(length), offset);
  x.data = b + hwfw::kDownloadImage;
  x.length = static_cast<std::uint32_t>(length);
  if (const int error = RunNvmeChecked(kernel, disk, x)) return error;
  *returned = 0;
  return 0;
}

// The commit a Windows activation means: the downloaded image replaces the
// slot's (or, with SWITCH_TO_EXISTING, the slot's image is chosen) and runs
// at once when the controller can activate without a reset, else after the
// next one.
int FirmwareActivate(Kernel& kernel, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                     std::uint32_t inSize, std::uint32_t* returned) {
  if (inSize < hwfw::kActivateSize) return EINVAL;
  const hwfw::Request request = hwfw::DecodeHeader(sys.data());
  const std::uint32_t flags = request.flags;
  const std::uint8_t slot = request.slot;
  if (request.version != hwfw::kActivateVersion || request.size < hwfw::kActivateSize ||
      request.size > inSize ||
      !FlagsNameTheController(flags, hwfw::kFlagController | hwfw::kFlagSwitchToExisting) || slot > 7)
    return EINVAL;
  std::vector<std::uint8_t> identify;
  if (const int error = IdentifyController(kernel, disk, &identify)) return error;
  const bool activatesWithoutReset = (identify[nvme::kIdFrmw] & nvme::kFrmwActivateWithoutReset) != 0;
  std::uint32_t action = (flags & hwfw::kFlagSwitchToExisting) ? nvme::kCommitActivateExistingAtReset
                                                               : nvme::kCommitReplaceActivateAtReset;
  if (activatesWithoutReset) action = nvme::kCommitReplaceActivateNow;
  KernelNvmeCall x;
  x.command = nvme::FirmwareCommit(nvme::FirmwareCommitCdw10(slot, action));
  if (const int error = RunNvme(kernel, disk, x)) return error;
  // "Committed; runs after a reset" is a successful commit.
  if (x.status != 0 && !nvme::CommitWaitsForReset(x.status)) return EIO;
  *returned = 0;
  return 0;
}

int ScsiGetAddress(const Roots& roots, const OpenDisk& disk, std::vector<std::uint8_t>& sys,
                   std::uint32_t outSize, std::uint32_t* returned) {
  constexpr std::uint32_t kAddressSize = 8;
  if (outSize < kAddressSize) return ENOBUFS;
  std::uint8_t address[4];
  if (!SysfsScsiAddress(roots, disk.disk, address)) return ENODEV;
  PutLe32(sys.data(), kAddressSize);
  std::memcpy(sys.data() + 4, address, 4);
  *returned = kAddressSize;
  return 0;
}

}  // namespace

int Translate(Kernel& kernel, const Roots& roots, const OpenDisk& disk, std::uint32_t code, const void* in,
              std::uint32_t inSize, void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) {
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) return EFAULT;
  std::vector<std::uint8_t> sys(std::max(inSize, outSize), 0);
  if (inSize != 0) std::memcpy(sys.data(), in, inSize);
  std::uint32_t returned = 0;
  int error = EOPNOTSUPP;
  const bool scsi = !disk.disk.nvme;
  switch (code) {
    case winio::kIoctlScsiGetAddress:
      error = ScsiGetAddress(roots, disk, sys, outSize, &returned);
      break;
    case winio::kIoctlScsiPassThroughDirect:
      if (scsi) error = ScsiPassThroughDirect(kernel, disk, sys, inSize, outSize, &returned);
      break;
    case winio::kIoctlAtaPassThroughDirect:
      if (scsi) error = AtaPassThroughDirect(kernel, disk, sys, inSize, outSize, &returned);
      break;
    case winio::kIoctlAtaPassThrough:
      if (scsi) error = AtaPassThroughBuffered(kernel, disk, sys, inSize, outSize, &returned);
      break;
    case winio::kIoctlStorageProtocolCommand:
      if (!scsi) error = StorageProtocolCommand(kernel, disk, sys, inSize, outSize, &returned);
      break;
    case winio::kIoctlStorageQueryProperty:
      error = QueryProperty(kernel, disk, sys, inSize, outSize, &returned);
      break;
    case winio::kIoctlStorageFirmwareGetInfo:
      if (!scsi) error = FirmwareGetInfo(kernel, disk, sys, inSize, outSize, &returned);
      break;
    case winio::kIoctlStorageFirmwareDownload:
      if (!scsi) error = FirmwareDownload(kernel, disk, sys, inSize, &returned);
      break;
    case winio::kIoctlStorageFirmwareActivate:
      if (!scsi) error = FirmwareActivate(kernel, disk, sys, inSize, &returned);
      break;
    default:
      break;  // IOCTL_SCSI_MINIPORT and the rest: no Linux counterpart
  }
  if (error != 0) return error;
  returned = std::min(returned, outSize);
  if (returned != 0) std::memcpy(out, sys.data(), returned);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return 0;
}

}  // namespace platform::linux_io
