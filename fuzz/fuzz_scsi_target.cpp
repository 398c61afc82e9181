// libFuzzer target: the SCSI target front end's command framing, as a
// hostile or broken kernel could hand it over. A heap buffer stands for the
// uio mapping; the input supplies the ring's entries (lengths, operations,
// iovec counts and offsets, CDB offsets, CDBs) and, with the first byte's
// bit 0 set, the mailbox too (ring offset and size, head and tail). The
// commands run on a served ATA drive or a USB-bridge drive (bit 1), through
// the disk's whole SCSI command set.
//
// Checked: no crash or out-of-bounds access (sanitizers), the tail always
// inside the ring, never more entries retired than the ring can hold
// between head and tail, a broken ring never touched again.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/frontends/scsi_ring.h"
#include "sim/sim.h"

namespace {

namespace off = sim::tcmu::off;

constexpr std::uint32_t kMapSize = 32 * 1024;
constexpr std::uint32_t kRingOff = 128;
constexpr std::uint32_t kRingSize = 8192;

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

sim::DriveConfig Drive(bool bridge) {
  sim::DriveConfig c;
  c.model = "QRN4T256B";
  c.number = 1;
  if (bridge) {
    c.bus = sim::Bus::kNvme;
    c.family = "TK1202";
    c.transports = {sim::Transport::kBridge};
  } else {
    c.bus = sim::Bus::kAta;
    c.family = "DM1120";
    c.transports = {sim::Transport::kSat};
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<std::uint8_t> map(kMapSize, 0);
  Put32(&map[off::kMbVersion], sim::tcmu::kMailboxVersion);
  map[off::kMbFlags] = sim::tcmu::kCapReadLen;
  Put32(&map[off::kMbCmdrOff], kRingOff);
  Put32(&map[off::kMbCmdrSize], kRingSize);
  if ((mode & 1) && size >= 16) {
    // The mailbox from the input: anything goes.
    std::memcpy(&map[off::kMbCmdrOff], data, 12);
    std::memcpy(&map[off::kMbCmdTail], data + 12, 4);
    data += 16;
    size -= 16;
  } else {
    // Well-formed mailbox: the entries start at the tail, the head after them.
    const std::uint32_t head = static_cast<std::uint32_t>(std::min<std::size_t>(size, kRingSize - 8)) & ~7u;
    Put32(&map[off::kMbCmdHead], head);
  }
  // The ring's bytes, then the data area (the same bytes on and on, so that
  // offsets land on something).
  const std::size_t n = std::min<std::size_t>(size, kRingSize);
  std::memcpy(&map[kRingOff], data, n);
  for (std::size_t at = kRingOff + kRingSize; size && at < kMapSize; at += size)
    std::memcpy(&map[at], data, std::min<std::size_t>(size, kMapSize - at));

  sim::Simulator simulator;
  sim::Drive& drive = simulator.AddDrive(Drive(mode & 2));
  sim::tcmu::ServedScsiDisk disk(simulator, drive, 64 * 1024);
  sim::tcmu::CommandRing ring(map);
  int held = 0;
  const sim::tcmu::Handler handler = [&](std::span<const std::uint8_t> cdb,
                                         std::span<std::uint8_t> buffer) -> std::optional<sim::tcmu::Reply> {
    auto o = disk.Execute(cdb, buffer);
    // Every fourth command is held once and answered later, as for a delay.
    if (!o.drop && (mode & 4) && held++ % 4 == 3) return std::nullopt;
    if (o.drop) return std::nullopt;
    return o.reply;
  };
  const std::uint32_t size0 = Get32(&map[off::kMbCmdrSize]);
  for (int round = 0; round < 8; ++round) {
    std::size_t retired = ring.Process(handler);
    if (ring.Holding()) retired += ring.Complete(sim::tcmu::Reply{}, handler);
    if (ring.Broken()) {
      const std::vector<std::uint8_t> snapshot = map;
      if (ring.Process(handler) != 0 || map != snapshot) __builtin_trap();
      break;
    }
    if (retired == 0) break;
    // The tail stays in the ring (the mailbox was valid, or the ring broke).
    if (size0 != 0 && Get32(&map[off::kMbCmdTail]) >= size0) __builtin_trap();
    if (retired > size0 / 8 + 1) __builtin_trap();
  }
  return 0;
}
