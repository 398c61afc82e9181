// The SCSI command set of a simulated disk, one decoder for every front end
// that carries CDBs: the Windows SCSI pass-through requests (in process) and
// the kernel's SCSI target (served drives). It takes a CDB, the data
// buffer and the direction the envelope gave, and answers with the SCSI
// status, the sense data and the number of bytes moved.
//
// Every disk answers INQUIRY (VPD 00h, 80h), TEST UNIT READY, ATA
// PASS-THROUGH (12/16) on an ATA drive offering SAT (the drive's SAT
// translation layer; a served ATA disk always), and the USB bridge's tunnel CDBs on an NVMe drive
// behind the bridge. A disk served to a kernel as a block device (a
// ScsiBlockDevice given) also answers what the kernel's disk driver sends:
// VPD 83h and 89h, READ CAPACITY (10/16), MODE SENSE (6/10), REQUEST SENSE,
// READ/WRITE (10/16) on a RAM disk, SYNCHRONIZE CACHE.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/protocol/request.h"

namespace sim::detail {

// Sense data format. A Windows port hands the caller what the device gave;
// the in-process disk answers fixed format (70h). A served disk says
// D_SENSE=1 in its control mode page and answers descriptor format (72h),
// the registers of an ATA PASS-THROUGH in the ATA Status Return descriptor.
enum class SenseFormat { kFixed, kDescriptor };

// The RAM disk behind READ/WRITE of a served disk (512-byte blocks).
struct ScsiBlockDevice {
  static constexpr std::uint32_t kBlockSize = 512;
  std::vector<std::uint8_t> blocks;  // size: a multiple of kBlockSize
  std::uint64_t BlockCount() const { return blocks.size() / kBlockSize; }
};

struct ScsiProfile {
  SenseFormat senseFormat = SenseFormat::kFixed;
  ScsiBlockDevice* block = nullptr;  // null: no block-device commands
};

// Direction of the data buffer as the envelope gives it (the DataIn values
// of SCSI_PASS_THROUGH): 0 to the device, 1 from it, 2 not specified.
inline constexpr std::uint8_t kScsiDataOut = 0;
inline constexpr std::uint8_t kScsiDataIn = 1;
inline constexpr std::uint8_t kScsiDataUnspecified = 2;

inline constexpr std::uint8_t kScsiStatusGood = 0x00;
inline constexpr std::uint8_t kScsiStatusCheckCondition = 0x02;

struct ScsiResult {
  SenseFormat format = SenseFormat::kFixed;  // set from the profile
  std::uint8_t status = kScsiStatusGood;
  std::array<std::uint8_t, 32> sense{};
  std::uint8_t senseLength = 0;  // valid bytes of `sense`
  std::uint8_t key = 0, asc = 0, ascq = 0;
  std::uint32_t transferred = 0;
};

// CHECK CONDITION with sense data without ATA registers, in the format
// the result's profile set.
void SetSense(ScsiResult& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
// ILLEGAL REQUEST, INVALID FIELD IN CDB, with the note for the command log.
void InvalidField(ScsiResult& r, IoctlContext& ctx, const char* note);

// Carries out one CDB on ctx.drive. Faults are looked up through ctx as for
// any transport (ctx.faultChecked tells whether the command met them);
// ctx.dc receives the decoded command.
void ExecuteScsiCommand(IoctlContext& ctx, const ScsiProfile& profile, std::span<const std::uint8_t> cdb,
                        std::uint8_t dataIn, std::span<std::uint8_t> data, ScsiResult& r);

// The direction the CDB itself implies for a served disk (the kernel's
// target hands the handler data buffers without a direction): one of the
// kScsiData* values; kScsiDataUnspecified for commands without data or
// unknown ones.
std::uint8_t ScsiDataDirection(std::span<const std::uint8_t> cdb, bool nvmeBridge);

// Length of the CDB that starts with this operation code (group code);
// 0 for the reserved and vendor groups whose length the opcode does not
// tell (A1h and the variable-length 7Fh are the caller's to size).
std::size_t ScsiCdbLength(std::uint8_t opcode);

// Whether the block-device commands (served disks only) are ones the
// in-process disk never sees: they meet no fault and are not part of the
// drive's command log.
bool IsBlockDeviceHousekeeping(std::uint8_t opcode);

}  // namespace sim::detail
