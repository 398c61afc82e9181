// The command ring of the kernel's userspace SCSI backstore
// (target_core_user) and the served disk behind it, without the kernel:
// the ring lives in whatever memory it is given (the uio mapping when
// served, a heap buffer in tests and fuzzing).
//
// Ring layout (the mapping starts with the mailbox; all offsets below are
// byte offsets, little-endian; the addresses in the ring are offsets into
// the mapping):
//   mailbox   0 version(2) 2 flags(2) 4 cmdr_off(4) 8 cmdr_size(4)
//             12 cmd_head(4, written by the kernel) 64 cmd_tail(4, ours)
//   entry     0 len_op(4: length, op in bits 2:0) 4 cmd_id(2) 6 kflags 7 uflags
//   request   8 iov_cnt(4) 12 iov_bidi_cnt(4) 16 iov_dif_cnt(4) 24 cdb_off(8)
//             32, 40 padding(8 each) 48 iov[]: base(8) len(8)
//   reply     8 scsi_status 12 read_len(4) 16 sense[96]
// The reply overlaps the request: everything is read before it is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/protocol/scsi_commands.h"
#include "sim/sim.h"

namespace sim::tcmu {

namespace off {
inline constexpr std::size_t kMbVersion = 0, kMbFlags = 2, kMbCmdrOff = 4, kMbCmdrSize = 8, kMbCmdHead = 12,
                             kMbCmdTail = 64, kMbSize = 68;
inline constexpr std::size_t kLenOp = 0, kCmdId = 4, kKflags = 6, kUflags = 7;
// cdb_off is 8-aligned inside the request: 4 bytes of padding before it.
inline constexpr std::size_t kIovCnt = 8, kIovBidiCnt = 12, kIovDifCnt = 16, kCdbOff = 24, kIov = 48;
inline constexpr std::size_t kIovBase = 0, kIovLen = 8, kIovSize = 16;
inline constexpr std::size_t kStatus = 8, kReadLen = 12, kSense = 16, kSenseSize = 96, kReplyEnd = 112;
}  // namespace off
static_assert(off::kIov + 0 * off::kIovSize <= off::kReplyEnd &&
              off::kSense + off::kSenseSize == off::kReplyEnd);

inline constexpr std::uint16_t kMailboxVersion = 2;
inline constexpr std::uint16_t kCapReadLen = 1 << 1;  // mailbox flag: read_len honoured
inline constexpr std::uint32_t kOpPad = 0, kOpCmd = 1;
inline constexpr std::uint32_t kOpMask = 0x7;
inline constexpr std::uint8_t kUflagUnknownOp = 0x1, kUflagReadLen = 0x2;

// What the handler answers for one command.
struct Reply {
  std::uint8_t status = detail::kScsiStatusGood;
  std::array<std::uint8_t, off::kSenseSize> sense{};
  std::uint8_t senseLength = 0;
  std::uint32_t transferred = 0;  // data-in bytes to hand back
  bool dataIn = false;
};

// One command taken from the ring: its CDB and its data, gathered from the
// iovecs (data-out bytes as sent; for data-in, zeros to be filled).
// Returns the reply, or nullopt to leave the command unanswered (the ring
// stops at it until Resume).
using Handler =
    std::function<std::optional<Reply>(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data)>;

struct RingStats {
  std::uint64_t commands = 0;  // answered
  std::uint64_t pads = 0;
  std::uint64_t unknown = 0;    // entries of another op, flagged unknown
  std::uint64_t malformed = 0;  // commands whose CDB or buffers lie outside the mapping
};

// This build's layout in the order of the kernel's numbers
// (tcmu_layout.h); LayoutMatchesKernel compares the two.
std::vector<unsigned long> BuildLayout();
bool LayoutMatchesKernel(std::string* difference);

class CommandRing {
 public:
  explicit CommandRing(std::span<std::uint8_t> mapping) : map_(mapping) {}
  // Answers the entries between cmd_tail and cmd_head. Returns the number of
  // entries retired (cmd_tail moved over them); the caller tells the kernel
  // when it is not 0. A ring whose mailbox or entry framing is impossible
  // is broken: nothing more is taken from it.
  std::size_t Process(const Handler& handler);
  // The command held back (handler returned nullopt), answered now; then
  // the ring goes on.
  std::size_t Complete(const Reply& reply, const Handler& handler);
  bool Broken() const { return broken_; }
  bool Holding() const { return holding_; }
  const RingStats& Stats() const { return stats_; }
  const std::string& Problem() const { return problem_; }

 private:
  bool Mailbox(std::uint32_t* off, std::uint32_t* size, std::uint32_t* head, std::uint32_t* tail);
  void Break(const char* why);
  void WriteReply(std::size_t entry, const Reply& reply, std::uint64_t dataBytes);
  void Scatter(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& iovs,
               std::span<const std::uint8_t> data, std::uint32_t count);
  void Retire(std::uint32_t length);

  std::span<std::uint8_t> map_;
  bool broken_ = false;
  bool holding_ = false;
  // The held command: its entry and where its data go.
  std::size_t heldEntry_ = 0;
  std::uint32_t heldLength_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heldIovs_;
  std::vector<std::uint8_t> heldData_;
  RingStats stats_;
  std::string problem_;
};

// A simulated drive served as a SCSI disk: its CDBs go to the disk's SCSI
// command set (sim/protocol/scsi_commands.h) with descriptor sense and a RAM
// disk, through the simulator's faults, trace ("ev":"scsi") and command
// log, as the in-process front end applies them. `drop` leaves the command
// unanswered; a delay holds the answer (HoldMs); an error the SCSI answer
// cannot express is CHECK CONDITION, HARDWARE ERROR, INTERNAL TARGET FAILURE.
class ServedScsiDisk {
 public:
  static constexpr std::uint64_t kDefaultRamBytes = 8u << 20;
  ServedScsiDisk(Simulator& simulator, Drive& drive, std::uint64_t ramBytes = kDefaultRamBytes);
  struct Outcome {
    Reply reply;
    bool drop = false;
    std::uint64_t holdMs = 0;  // the answer is due this long after the command came
  };
  Outcome Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
  Drive& GetDrive() { return drive_; }
  bool Dropping() const { return dropping_; }

 private:
  Simulator& sim_;
  Drive& drive_;
  detail::ScsiBlockDevice disk_;
  bool dropping_ = false;  // after a drop nothing is answered any more
};

}  // namespace sim::tcmu
