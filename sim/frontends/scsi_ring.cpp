// The target_core_user command ring and the served SCSI disk (see scsi_ring.h).
#include "sim/frontends/scsi_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

#include "sim/frontends/tcmu_layout.h"
#include "sim/protocol/nvme_admin.h"
#include "sim/protocol/request.h"

namespace sim::tcmu {

using detail::Get16;
using detail::Get32;
using detail::Get64;
using detail::Put32;

namespace {

// Sense of a command the ring or the drive could not carry: descriptor
// format, as every answer of a served disk.
Reply ErrorReply(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  Reply r;
  r.status = detail::kScsiStatusCheckCondition;
  // Builds a descriptor-format sense header: 0x72 in byte 0, then key, ASC and ASCQ in bytes 1 to
  // 3, and a length of 8 that covers the header only, with no descriptors.
  r.sense[0] = 0x72;
  r.sense[1] = key;
  r.sense[2] = asc;
  r.sense[3] = ascq;
  r.senseLength = 8;
  return r;
}

}  // namespace

// The order of this list is part of the contract. LayoutMatchesKernel compares it item by item
// with zf_tcmu_kernel_layout, so a new item must go at the same position in both.
std::vector<unsigned long> BuildLayout() {
  return {off::kMbVersion, off::kMbFlags,    off::kMbCmdrOff, off::kMbCmdrSize, off::kMbCmdHead,
          off::kMbCmdTail, off::kLenOp,      off::kCmdId,     off::kKflags,     off::kUflags,
          off::kIovCnt,    off::kIovBidiCnt, off::kIovDifCnt, off::kCdbOff,     off::kIov,
          off::kIovSize,   off::kStatus,     off::kReadLen,   off::kSense,      off::kSenseSize,
          off::kReplyEnd,  kMailboxVersion,  kCapReadLen,     kUflagUnknownOp,  kUflagReadLen,
          kOpPad,          kOpCmd,           kOpMask};
}

bool LayoutMatchesKernel(std::string* difference) {
  const std::vector<unsigned long> ours = BuildLayout();
  // The lengths are compared first so the loop below can index both tables. `difference` may be
  // null, and only the first mismatching index is reported.
  if (ours.size() != ZF_TCMU_LAYOUT_COUNT) {
    if (difference) *difference = "layout tables of different lengths";
    return false;
  }
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != zf_tcmu_kernel_layout[i]) {
      if (difference)
        *difference = "ring layout item " + std::to_string(i) + ": kernel " +
                      std::to_string(zf_tcmu_kernel_layout[i]) + ", ours " + std::to_string(ours[i]);
      return false;
    }
  }
  return true;
}

void CommandRing::Break(const char* why) {
  // Breaking is sticky: Process stops looping and Complete returns 0 from now on. Only the first
  // reason is kept in problem_.
  broken_ = true;
  if (problem_.empty()) problem_ = why;
}

bool CommandRing::Mailbox(std::uint32_t* off, std::uint32_t* size, std::uint32_t* head, std::uint32_t* tail) {
  // Every mailbox value is checked before use because the kernel can rewrite the mapping at any
  // time.
  if (map_.size() < off::kMbSize) {
    Break("mapping smaller than the mailbox");
    return false;
  }
  std::atomic_thread_fence(std::memory_order_acquire);  // the kernel's entries before its cmd_head
  const std::uint8_t* m = map_.data();
  *off = Get32(m + off::kMbCmdrOff);
  *size = Get32(m + off::kMbCmdrSize);
  *head = Get32(m + off::kMbCmdHead);
  *tail = Get32(m + off::kMbCmdTail);
  // `off <= map_.size()` is tested before `map_.size() - off`, so the subtraction cannot wrap. For
  // example, with a 1 MiB mapping and off at 4096, a size of 1 MiB is rejected because it would
  // end 4096 bytes past the mapping.
  if (*size == 0 || *off < off::kMbSize || *off > map_.size() || *size > map_.size() - *off) {
    Break("command ring outside the mapping");
    return false;
  }
  // Entries are 8-byte aligned, so a misaligned or out-of-ring head or tail means the ring cannot
  // be walked.
  if (*head >= *size || *tail >= *size || *head % 8 != 0 || *tail % 8 != 0) {
    Break("ring head or tail outside the ring");
    return false;
  }
  return true;
}

void CommandRing::Retire(std::uint32_t length) {
  std::uint8_t* m = map_.data();
  // Size and tail are read again here rather than passed in from Mailbox, because the kernel may
  // have changed them while the handler ran.
  const std::uint32_t size = Get32(m + off::kMbCmdrSize);
  const std::uint32_t tail = Get32(m + off::kMbCmdTail);
  // The mailbox is shared: a size changed since the entry was read (zero
  // included) is a broken ring, not a division.
  if (size == 0 || tail >= size) {
    Break("ring size or tail changed under the handler");
    return;
  }
  // The reply is in place before the kernel sees the new tail.
  std::atomic_thread_fence(std::memory_order_release);
  // The sum is taken in 64 bits so tail + length cannot wrap before the modulo. For example, tail
  // 0xFF8, length 8 and size 0x1000 give a new tail of 0.
  Put32(m + off::kMbCmdTail, static_cast<std::uint32_t>((static_cast<std::uint64_t>(tail) + length) % size));
}

void CommandRing::Scatter(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& iovs,
                          std::span<const std::uint8_t> data, std::uint32_t count) {
  std::size_t at = 0;
  // At most `count` bytes are copied, and never more than `data` holds, filling the iovecs in
  // order. For example, with two 512-byte iovecs and count 700, the first takes 512 bytes and the
  // second 188. The iovecs were bounds-checked by Process.
  std::size_t left = std::min<std::size_t>(count, data.size());
  for (const auto& [base, length] : iovs) {
    if (left == 0) break;
    const std::size_t n = std::min<std::size_t>(left, length);
    std::memcpy(map_.data() + base, data.data() + at, n);
    at += n;
    left -= n;
  }
}

void CommandRing::WriteReply(std::size_t entry, const Reply& reply, std::uint64_t dataBytes) {
  std::uint8_t* e = map_.data() + entry;
  // The residual flag is set only when the kernel advertises kCapReadLen in the mailbox flags.
  const bool readLength = (Get16(map_.data() + off::kMbFlags) & kCapReadLen) != 0;
  e[off::kStatus] = reply.status;
  e[off::kStatus + 1] = 0;
  e[off::kStatus + 2] = 0;
  e[off::kStatus + 3] = 0;
  // The read length is clamped to the bytes the entry's iovecs actually hold. It is 0 for
  // non-data-in replies and for entries answered without reading them.
  const std::uint32_t moved =
      reply.dataIn ? static_cast<std::uint32_t>(std::min<std::uint64_t>(reply.transferred, dataBytes)) : 0;
  Put32(e + off::kReadLen, moved);
  // The whole sense area is cleared first so stale bytes never follow a shorter sense, which is
  // then copied truncated to kSenseSize.
  std::memset(e + off::kSense, 0, off::kSenseSize);
  std::memcpy(e + off::kSense, reply.sense.data(), std::min<std::size_t>(reply.senseLength, off::kSenseSize));
  // A data-in command that moved less than asked says so: the residual
  // reaches the caller.
  if (readLength && reply.dataIn) e[off::kUflags] |= kUflagReadLen;
}

// Walks entries from tail to head until the ring is empty, broken, or the handler holds a command.
// Pads and unknown ops are retired with no reply, while commands are parsed, gathered, handled,
// answered in place and retired.
std::size_t CommandRing::Process(const Handler& handler) {
  std::size_t retired = 0;
  while (!broken_ && !holding_) {
    std::uint32_t cmdrOff = 0, size = 0, head = 0, tail = 0;
    if (!Mailbox(&cmdrOff, &size, &head, &tail)) break;
    if (tail == head) break;
    const std::size_t entry = static_cast<std::size_t>(cmdrOff) + tail;
    // At least the 8-byte entry header must fit before the ring's end.
    if (size - tail < 8) {
      Break("entry header past the end of the ring");
      break;
    }
    const std::uint8_t* e = map_.data() + entry;
    const std::uint32_t lenOp = Get32(e + off::kLenOp);
    const std::uint32_t op = lenOp & kOpMask;
    const std::uint32_t length = lenOp & ~kOpMask;
    // An entry never reaches past the ring's end nor past the head: one
    // that did would send the tail round the ring for ever.
    const std::uint32_t pending =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(head) + size - tail) % size);
    if (length < 8 || length > size - tail || length > pending) {
      Break("entry length outside the ring");
      break;
    }
    if (op == kOpPad) {
      ++stats_.pads;
      Retire(length);
      ++retired;
      continue;
    }
    if (op != kOpCmd) {
      // Unknown ops are flagged back to the kernel through uflags and skipped rather than breaking
      // the ring.
      map_[entry + off::kUflags] |= kUflagUnknownOp;
      ++stats_.unknown;
      Retire(length);
      ++retired;
      continue;
    }
    // The entry must be long enough to hold the status, read length and sense that WriteReply
    // writes into it.
    if (length < off::kReplyEnd) {
      Break("command entry too short for its reply");
      break;
    }
    // Everything the request holds is read before the reply overwrites it.
    const std::uint64_t iovCount = Get32(e + off::kIovCnt);
    const std::uint32_t bidi = Get32(e + off::kIovBidiCnt);
    const std::uint32_t dif = Get32(e + off::kIovDifCnt);
    const std::uint64_t cdbOff = Get64(e + off::kCdbOff);
    Reply reply;
    bool answered = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> iovs;
    std::vector<std::uint8_t> cdb;
    std::uint64_t total = 0;
    // The iovec counts are summed in 64 bits so the product cannot wrap. An array longer than the
    // entry is answered with hardware error / internal target failure rather than breaking the
    // ring.
    if (off::kIov + (iovCount + bidi + static_cast<std::uint64_t>(dif)) * off::kIovSize > length) {
      reply = ErrorReply(0x04, 0x44, 0x00);
      answered = true;
      ++stats_.malformed;
    } else if (bidi != 0 || dif != 0) {
      reply = ErrorReply(0x05, 0x24, 0x00);  // bidirectional or protection data: not served
      answered = true;
    } else {
      bool bad = cdbOff >= map_.size();
      if (!bad) {
        const std::uint8_t opcode = map_[cdbOff];
        std::size_t cdbLength = detail::ScsiCdbLength(opcode);
        if (opcode == 0x7F) {
          // Opcode 0x7F is a variable-length CDB: 8 bytes plus the additional length in byte 7.
          // For example, a byte 7 of 0x18 gives 32 bytes. If byte 7 is outside the mapping, 8 is
          // used, and the bounds check below still applies.
          cdbLength = cdbOff + 8 <= map_.size() ? 8u + map_[cdbOff + 7] : 8u;
        } else if (cdbLength == 0) {
          cdbLength = 16;  // vendor groups: what the kernel copies at most for them
        }
        bad = cdbLength > map_.size() - cdbOff;
        if (!bad) cdb.assign(map_.begin() + cdbOff, map_.begin() + cdbOff + cdbLength);
      }
      for (std::uint64_t i = 0; i < iovCount && !bad; ++i) {
        const std::uint8_t* v = e + off::kIov + i * off::kIovSize;
        const std::uint64_t base = Get64(v + off::kIovBase);
        const std::uint64_t len = Get64(v + off::kIovLen);
        // Each iovec must lie inside the mapping. The running total is also bounded by the mapping
        // size, so it cannot overflow and `data.reserve(total)` stays bounded. Zero-length iovecs
        // are dropped.
        bad = base > map_.size() || len > map_.size() - base || len > map_.size() - total;
        if (!bad) {
          total += len;
          if (len) iovs.emplace_back(base, len);
        }
      }
      if (bad) {
        reply = ErrorReply(0x04, 0x44, 0x00);
        answered = true;
        ++stats_.malformed;
      }
    }
    std::vector<std::uint8_t> data;
    if (!answered) {
      data.reserve(total);
      // The handler works on a contiguous copy of the data, not on the shared mapping.
      for (const auto& [base, len] : iovs)
        data.insert(data.end(), map_.begin() + base, map_.begin() + base + len);
      std::optional<Reply> r = handler(cdb, data);
      // A null reply holds the command: it is not retired, so the tail stays on it and the kernel
      // cannot reuse it. Its entry, length, iovecs and data are kept for Complete, and Process
      // stops until then.
      if (!r) {
        holding_ = true;
        heldEntry_ = entry;
        heldLength_ = length;
        heldIovs_ = std::move(iovs);
        heldData_ = std::move(data);
        break;
      }
      reply = *r;
      if (reply.dataIn) Scatter(iovs, data, reply.transferred);
    }
    // An entry answered without reading it reports 0 data bytes, so its read length is 0.
    WriteReply(entry, reply, answered ? 0 : total);
    Retire(length);
    ++stats_.commands;
    ++retired;
  }
  return retired;
}

std::size_t CommandRing::Complete(const Reply& reply, const Handler& handler) {
  // Completing the held command answers the entry saved by Process and counts it, then resumes
  // processing the ring. The return value includes the held command.
  if (!holding_ || broken_) return 0;
  holding_ = false;
  if (reply.dataIn) Scatter(heldIovs_, heldData_, reply.transferred);
  WriteReply(heldEntry_, reply, heldData_.size());
  Retire(heldLength_);
  ++stats_.commands;
  heldIovs_.clear();
  heldData_.clear();
  return 1 + Process(handler);
}

// ---------------------------------------------------------------------------
// The served disk
// ---------------------------------------------------------------------------

ServedScsiDisk::ServedScsiDisk(Simulator& simulator, Drive& drive, std::uint64_t ramBytes)
    : sim_(simulator), drive_(drive) {
  // The RAM disk is sized down to whole blocks, with any remainder dropped, and starts
  // zero-filled.
  disk_.blocks.assign(ramBytes / detail::ScsiBlockDevice::kBlockSize * detail::ScsiBlockDevice::kBlockSize,
                      0);
}

ServedScsiDisk::Outcome ServedScsiDisk::Execute(std::span<const std::uint8_t> cdb,
                                                std::span<std::uint8_t> data) {
  Outcome out;
  // Once a dropping fault has fired, every later command is also dropped, without reaching the
  // drive.
  if (dropping_) {
    out.drop = true;
    return out;
  }
  const bool bridge = drive_.IsNvme() && drive_.Offers(Transport::kBridge);
  const std::uint8_t dataIn = detail::ScsiDataDirection(cdb, bridge);
  // The data-out bytes are copied before the buffer is zeroed or executed, so the trace shows what
  // the host sent.
  const std::vector<std::uint8_t> dataOut = dataIn == detail::kScsiDataOut
                                                ? std::vector<std::uint8_t>(data.begin(), data.end())
                                                : std::vector<std::uint8_t>{};
  // For data-in and no-data commands the buffer is zeroed first, so bytes the command does not
  // write go back as zeros.
  if (dataIn != detail::kScsiDataOut) std::fill(data.begin(), data.end(), 0);
  std::vector<std::uint8_t> noBuffer;
  detail::IoctlContext ctx(sim_, &drive_, -1, 0, noBuffer, 0, 0);
  const bool housekeeping = !cdb.empty() && detail::IsBlockDeviceHousekeeping(cdb[0]);
  detail::ScsiProfile profile{detail::SenseFormat::kDescriptor, &disk_};
  detail::ScsiResult r;
  const std::uint64_t before = sim_.NowMs();
  detail::ExecuteScsiCommand(ctx, profile, cdb, dataIn, data, r);
  const Fault* late = ctx.after ? ctx.after : ctx.afterFail;
  // The hold time is however far the simulator clock moved while the command ran.
  out.holdMs = sim_.NowMs() - before;
  // A drop from either the fired fault or a late fault leaves the reply unset.
  if ((ctx.fired && ctx.fired->drop) || (late && late->drop)) {
    out.drop = true;
    dropping_ = true;
    ctx.dc.note = "injected fault: the command is never answered";
  }
  Reply& reply = out.reply;
  reply.dataIn = dataIn == detail::kScsiDataIn;
  // An error, or a late fault that is not a drop, is answered with hardware error / internal
  // target failure. The data direction is restored after the reply is replaced.
  if (!out.drop && (ctx.error || late)) {
    // A Windows error, or an effect a SCSI answer cannot carry.
    reply = ErrorReply(0x04, 0x44, 0x00);
    reply.dataIn = dataIn == detail::kScsiDataIn;
    ctx.dc.success = false;
  } else if (!out.drop) {
    reply.status = r.status;
    reply.senseLength = std::min<std::uint8_t>(r.senseLength, static_cast<std::uint8_t>(reply.sense.size()));
    std::copy(r.sense.begin(), r.sense.begin() + reply.senseLength, reply.sense.begin());
    // Only a good status reports a transfer count, so a failed data-in command moves no data.
    reply.transferred = r.status == detail::kScsiStatusGood ? r.transferred : 0;
  }
  ctx.dc.scsiStatus = reply.status;
  if (reply.status != detail::kScsiStatusGood) {
    // These are descriptor-format offsets: the key is the low nibble of byte 1, with ASC and ASCQ
    // in bytes 2 and 3.
    ctx.dc.senseKey = reply.sense[1] & 0x0F;
    ctx.dc.asc = reply.sense[2];
    ctx.dc.ascq = reply.sense[3];
    ctx.dc.success = false;
  }
  std::ostringstream fields;
  // The trace event is a JSON fragment. It records data-in bytes only up to the reported transfer,
  // and hold_ms only when it is non-zero.
  fields << "\"drive\":" << drive_.Number() << ",\"cdb\":\"" << HexString(cdb) << "\"";
  if (!dataOut.empty()) fields << ",\"out\":\"" << HexString(dataOut) << "\"";
  if (reply.dataIn && reply.transferred)
    fields << ",\"in\":\"" << HexString(data.first(std::min<std::size_t>(reply.transferred, data.size())))
           << "\"";
  if (out.drop) {
    fields << ",\"drop\":true";
  } else {
    fields << ",\"status\":" << static_cast<int>(reply.status);
    if (reply.senseLength)
      fields << ",\"sense\":\"" << HexString(std::span(reply.sense).first(reply.senseLength)) << "\"";
    fields << ",\"ret\":" << reply.transferred;
  }
  if (out.holdMs) fields << ",\"hold_ms\":" << out.holdMs;
  // The trace sequence number ties the drive's command log entry to this trace event.
  ctx.dc.seq = sim_.TraceEvent("scsi", fields.str());
  ctx.dc.ioctlOk = !out.drop;
  // The kernel's own block traffic (capacity, partition table) is not part
  // of the drive's command log: the in-process disk never sees it.
  if (!housekeeping) sim_.Record(&drive_, ctx.dc);
  return out;
}

}  // namespace sim::tcmu
