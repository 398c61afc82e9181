// libFuzzer target: the NVMe/TCP front end of zentrafw-sim --serve on
// arbitrary byte streams from a host (PDU framing, capsules, R2T / H2CData
// flow, Fabrics and admin commands, the RAM namespace, the drive model
// behind it). When the first byte is odd, the stream is preceded by a
// correct bring-up (ICReq, admin Connect, CC.EN = 1), so that the commands
// of an enabled controller are reached; every input runs on a fresh
// controller and drive. The answers are checked for framing: each PDU the
// controller sends is whole and of a type it may send.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sim/frontends/nvme_tcp.h"
#include "sim/sim.h"

namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> BringUp(const std::string& nqn) {
  std::vector<std::uint8_t> s(128, 0);  // ICReq
  s[2] = 128;
  Put32(&s[4], 128);
  std::vector<std::uint8_t> connect(72 + 1024, 0);
  connect[0] = 0x04;
  connect[2] = 72;
  connect[3] = 72;
  Put32(&connect[4], 72 + 1024);
  std::uint8_t* sqe = &connect[8];
  sqe[0] = 0x7F;
  sqe[4] = 0x01;
  Put16(sqe + 44, 31);
  Put32(sqe + 32, 1024);
  sqe[39] = 0x01;
  Put16(&connect[72 + 16], 0xFFFF);
  for (std::size_t i = 0; i < nqn.size(); ++i) connect[72 + 256 + i] = static_cast<std::uint8_t>(nqn[i]);
  s.insert(s.end(), connect.begin(), connect.end());
  std::vector<std::uint8_t> set(72, 0);  // Property Set CC.EN
  set[0] = 0x04;
  set[2] = 72;
  Put32(&set[4], 72);
  set[8] = 0x7F;
  Put16(&set[10], 2);
  set[8 + 44] = 0x14;
  Put32(&set[8 + 48], 0x00460001);
  set[8 + 39] = 0x5A;
  s.insert(s.end(), set.begin(), set.end());
  return s;
}

bool AnswerFramed(const std::vector<std::uint8_t>& a) {
  std::size_t at = 0;
  while (at < a.size()) {
    if (a.size() - at < 8) return false;
    const std::uint8_t type = a[at];
    const std::uint32_t plen = a[at + 4] | (a[at + 5] << 8) | (a[at + 6] << 16) | (a[at + 7] << 24);
    if (type != 0x01 && type != 0x03 && type != 0x05 && type != 0x07 && type != 0x09) return false;
    if (plen < a[at + 2] || plen > a.size() - at) return false;
    at += plen;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Simulator simulator;
  sim::DriveConfig c = sim::DefaultDrives()[1];  // "QRN4T256B", TK1202 on the storage interface
  c.nvme.namespaceBlocks = 1 << 16;
  sim::Drive& drive = simulator.AddDrive(c);
  auto controller = sim::MakeNvmeTcpController(simulator, {&drive}, [] { return std::uint64_t{0}; });
  std::vector<std::uint8_t> stream;
  if (size && (data[0] & 1)) stream = BringUp(sim::SubsystemNqn(drive));
  if (size) stream.insert(stream.end(), data + 1, data + size);
  std::vector<std::uint8_t> answers;
  controller->FeedDetached(stream, &answers);
  if (!AnswerFramed(answers)) std::abort();
  return 0;
}
