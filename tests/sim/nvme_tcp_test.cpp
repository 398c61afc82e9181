// The NVMe/TCP front end, driven over a socket pair by a host written here
// from the transport binding (no kernel): bring-up as the Linux host does
// it, firmware download through R2T / H2CData into the drive model, the
// controller reset, the RAM namespace, faults, and hostile peers.
#include "sim/frontends/nvme_tcp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "sim/sim.h"
#include "tests/sim/sim_test_util.h"

namespace {

using simtest::Bytes;
using simtest::R16;
using simtest::R32;
using simtest::W16;
using simtest::W32;
using simtest::W64;

// The subsystem NQN the controller serves; a Connect naming another subsystem is refused with
// 0x0182 in ConnectAndSequenceChecks.
const std::string kNqn = "nqn.2026-01.zentrafw.sim:drive1";

// Zero-filled header of hlen bytes with the common fields: type, flags, header length, data offset
// and the 32-bit total length at byte 4. Callers append the rest, and plen must count every byte,
// because the receiving side splits the stream by that field.
Bytes Header(std::uint8_t type, std::uint8_t flags, std::uint8_t hlen, std::uint8_t pdo, std::uint32_t plen) {
  Bytes p(hlen, 0);
  p[0] = type;
  p[1] = flags;
  p[2] = hlen;
  p[3] = pdo;
  W32(&p[4], plen);
  return p;
}

// A bare ICReq: 128 bytes of header and no data; everything past the common header stays zero
// except the field the existing note names.
Bytes IcReq() {
  Bytes p = Header(0x00, 0, 128, 0, 128);
  W32(&p[12], 0);  // MAXR2T 1
  return p;
}

// A 64-byte submission queue entry built by chained setters. The constructor sets the opcode, the
// 0x40 flag byte and the command identifier at bytes 2-3, which the capsule response echoes back
// (Pdu::Cid).
struct Sqe {
  std::array<std::uint8_t, 64> b{};
  Sqe(std::uint8_t opcode, std::uint16_t cid) {
    b[0] = opcode;
    b[1] = 0x40;  // SGL
    W16(&b[2], cid);
  }
  // Dword `index` starts at byte 4*index, so Dw(10, x) writes bytes 40-43.
  Sqe& Dw(int index, std::uint32_t v) {
    W32(&b[4 * index], v);
    return *this;
  }
  Sqe& Nsid(std::uint32_t n) { return Dw(1, n); }
  // SGL: transport data block of `length` bytes, or in-capsule at offset 0.
  Sqe& Transport(std::uint32_t length) {
    W32(&b[32], length);
    b[39] = 0x5A;
    return *this;
  }
  // The same number of bytes must then be passed to Capsule, because plen and pdo are computed
  // from the data given there, not from this length.
  Sqe& InCapsule(std::uint32_t length) {
    W32(&b[32], length);
    b[39] = 0x01;
    return *this;
  }
};

// 8 header bytes plus the 64-byte SQE make hlen 72. The data offset is 72 only when data follows
// and 0 otherwise. For example, 1024 bytes of in-capsule data give plen 1096.
Bytes Capsule(const Sqe& sqe, const Bytes& inCapsule = {}) {
  const std::uint32_t plen = 72 + static_cast<std::uint32_t>(inCapsule.size());
  Bytes p = Header(0x04, 0, 72, inCapsule.empty() ? 0 : 72, plen);
  std::copy(sqe.b.begin(), sqe.b.end(), p.begin() + 8);
  p.insert(p.end(), inCapsule.begin(), inCapsule.end());
  return p;
}

// 1024 bytes of Connect data: controller ID at 16, subsystem NQN at 256, host NQN at 512. The zero
// fill ends both strings.
Bytes ConnectData(const std::string& nqn, std::uint16_t cntlid) {
  Bytes d(1024, 0);
  W16(&d[16], cntlid);
  std::copy(nqn.begin(), nqn.end(), d.begin() + 256);
  const std::string host = "nqn.2014-08.org.example:host";
  std::copy(host.begin(), host.end(), d.begin() + 512);
  return d;
}

// Connect uses fabrics opcode 0x7F with type byte 0x01, plus queue ID and queue size. Queue 0 is
// the admin queue. BringUp passes cntlid 0xFFFF, and the I/O queue passes 1, the ID the admin
// Connect returned.
Bytes Connect(std::uint16_t cid, std::uint16_t qid, std::uint16_t sqsize, const std::string& nqn,
              std::uint16_t cntlid) {
  Sqe s(0x7F, cid);
  s.b[4] = 0x01;
  W16(&s.b[42], qid);
  W16(&s.b[44], sqsize);
  W32(&s.b[48], 15000);
  s.InCapsule(1024);
  return Capsule(s, ConnectData(nqn, cntlid));
}

// Property Get (type 0x04): byte 40 selects an 8-byte read, used for the register at 0x00. The
// value comes back split over Dw0 and Dw1 of the response.
Bytes PropertyGet(std::uint16_t cid, std::uint32_t offset, bool eight) {
  Sqe s(0x7F, cid);
  s.b[4] = 0x04;
  s.b[40] = eight ? 1 : 0;
  W32(&s.b[44], offset);
  s.Transport(0);
  return Capsule(s);
}

// The property value slot is 64-bit, but the argument is 32-bit, so the upper half is always
// written as zero. The tests use offset 0x14 as CC, bit 0 being EN.
Bytes PropertySet(std::uint16_t cid, std::uint32_t offset, std::uint32_t value) {
  Sqe s(0x7F, cid);
  s.b[4] = 0x00;
  W32(&s.b[44], offset);
  W64(&s.b[48], value);
  s.Transport(0);
  return Capsule(s);
}

// The 24-byte header is followed directly by the data. Flag 0x04 marks the last chunk of a
// transfer. cid and tag must match the R2T, and offset counts from the start of the command's
// data.
Bytes H2CData(std::uint16_t cid, std::uint16_t tag, std::uint32_t offset, const Bytes& data, bool last) {
  Bytes p = Header(0x06, last ? 0x04 : 0, 24, 24, 24 + static_cast<std::uint32_t>(data.size()));
  W16(&p[8], cid);
  W16(&p[10], tag);
  W32(&p[12], offset);
  W32(&p[16], static_cast<std::uint32_t>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// One received PDU, kept whole. The default type 0xFF is what Response returns when no capsule
// response arrived.
struct Pdu {
  std::uint8_t type = 0xFF;
  Bytes bytes;
  std::uint16_t Cid() const { return R16(&bytes[20]); }          // capsule response
  // Bit 0 of the status field is dropped, so the codes compared in the tests, such as 0x107, are
  // the remaining bits.
  std::uint16_t Status() const { return R16(&bytes[22]) >> 1; }  // capsule response
  std::uint32_t Dw0() const { return R32(&bytes[8]); }
  std::uint32_t Dw1() const { return R32(&bytes[12]); }
  // The payload starts at the PDU's own data offset, byte 3.
  std::span<const std::uint8_t> Data() const {
    return std::span<const std::uint8_t>(bytes).subspan(bytes[3]);
  }
};

// A host on one end of a socket pair, the controller on the other.
class Host {
 public:
  // Everything runs on the test thread: the controller adopts the other socket end and is driven
  // only by Send, Tick or direct HandleReadable calls.
  Host(sim::NvmeTcpController& controller) : controller_(controller) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fd_ = fds[0];
    controller_.Adopt(fds[1]);
    controllerFd_ = fds[1];
  }
  ~Host() { close(fd_); }

  // Writes to the socket; the controller reads until it has taken it all.
  void Send(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // poll with timeout 0 never blocks. The loop stops once nothing is left to read on the
    // controller's end or that descriptor is no longer valid, for example after the controller has
    // closed it.
    for (;;) {
      pollfd p{controllerFd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN) || (p.revents & POLLNVAL)) break;
      controller_.HandleReadable(controllerFd_);
    }
  }
  // Every PDU the controller has sent so far.
  std::vector<Pdu> Take() {
    // Reads without blocking until the socket is empty. It then splits complete PDUs off by their
    // length field; a partial PDU stays in in_ until a later call completes it.
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      in_.insert(in_.end(), buffer, buffer + n);
    }
    std::vector<Pdu> pdus;
    while (in_.size() >= 8 && in_.size() >= R32(&in_[4])) {
      const std::uint32_t plen = R32(&in_[4]);
      Pdu p;
      p.type = in_[0];
      p.bytes.assign(in_.begin(), in_.begin() + plen);
      in_.erase(in_.begin(), in_.begin() + plen);
      pdus.push_back(std::move(p));
    }
    return pdus;
  }
  // The one capsule response (and the data PDUs before it) to what was sent.
  Pdu Response(Bytes* data = nullptr) {
    std::optional<Pdu> response;
    for (Pdu& p : Take()) {
      // C2HData payloads (type 0x07) are appended in arrival order. If more than one capsule
      // response (0x05) arrived, the last is kept. With none, the expectation fails and an empty
      // Pdu is returned.
      if (p.type == 0x07 && data) data->insert(data->end(), p.Data().begin(), p.Data().end());
      if (p.type == 0x05) response = p;
    }
    EXPECT_TRUE(response.has_value());
    return response.value_or(Pdu{});
  }
  // Discards any pending bytes, a termination request included. It returns true only on an orderly
  // close (recv returns 0), and false as soon as a read would block.
  bool PeerClosed() {
    std::uint8_t b;
    for (;;) {
      const ssize_t n = recv(fd_, &b, 1, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  // ICReq, admin Connect, CC.EN = 1.
  void BringUp() {
    Send(IcReq());
    // The answer to ICReq must be an ICResp, type 0x01.
    ASSERT_EQ(Take().at(0).type, 0x01);
    Send(Connect(1, 0, 31, kNqn, 0xFFFF));
    Pdu r = Response();
    ASSERT_EQ(r.Status(), 0);
    // The low 16 bits of Dw0 carry the controller ID, which the I/O-queue Connect later passes
    // back as 1.
    ASSERT_EQ(r.Dw0() & 0xFFFF, 1u);
    Send(PropertySet(2, 0x14, 0x00460001));
    ASSERT_EQ(Response().Status(), 0);
  }

  // Public so that tests can shut down the host end or call HandleReadable on the controller's end
  // directly.
  int fd_ = -1;
  int controllerFd_ = -1;

 private:
  sim::NvmeTcpController& controller_;
  Bytes in_;
};

// One NVMe drive on the storage transport whose activation waits for a reset, and which reports
// NEWREV01 once updated. The controller's clock returns now_, so tests move time by changing now_
// and calling Tick.
class NvmeTcpTest : public ::testing::Test {
 protected:
  NvmeTcpTest() {
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.serial = "SERVED0000000001";
    c.bus = sim::Bus::kNvme;
    c.number = 1;
    c.transports = {sim::Transport::kStorage};
    c.nvme.activationWithoutReset = false;
    c.revisionAfterUpdate = "NEWREV01";
    drive_ = &sim_.AddDrive(c);
    controller_ = sim::MakeNvmeTcpController(sim_, {drive_}, [this] { return now_; });
  }

  sim::Simulator sim_;
  sim::Drive* drive_ = nullptr;
  std::uint64_t now_ = 1000;
  std::unique_ptr<sim::NvmeTcpController> controller_;
};

TEST_F(NvmeTcpTest, BringUpAsTheLinuxHostDoesIt) {
  Host h(*controller_);
  h.Send(IcReq());
  std::vector<Pdu> ic = h.Take();
  ASSERT_EQ(ic.size(), 1u);
  EXPECT_EQ(ic[0].type, 0x01);
  EXPECT_EQ(ic[0].bytes.size(), 128u);
  EXPECT_EQ(ic[0].bytes[11], 0);            // no digests
  EXPECT_GE(R32(&ic[0].bytes[12]), 4096u);  // MAXH2CDATA

  h.Send(Connect(1, 0, 31, kNqn, 0xFFFF));
  Pdu r = h.Response();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Dw0(), 1u);  // controller ID, no authentication
  EXPECT_EQ(r.Cid(), 1);

  h.Send(PropertyGet(2, 0x00, true));
  r = h.Response();
  // CAP comes from an 8-byte read: Dw0 is the low half and Dw1 the high half.
  const std::uint64_t cap = r.Dw0() | (static_cast<std::uint64_t>(r.Dw1()) << 32);
  EXPECT_EQ(cap & 0xFFFF, 127u);     // MQES
  EXPECT_TRUE(cap & (1ull << 37));   // NVM command set
  EXPECT_EQ((cap >> 48) & 0xF, 0u);  // MPSMIN 4 KiB
  h.Send(PropertyGet(3, 0x1C, false));
  EXPECT_EQ(h.Response().Dw0() & 1, 0u);  // not ready before enabling
  h.Send(PropertySet(4, 0x14, 0x00460001));
  EXPECT_EQ(h.Response().Status(), 0);
  h.Send(PropertyGet(5, 0x1C, false));
  EXPECT_EQ(h.Response().Dw0() & 1, 1u);
  h.Send(PropertyGet(6, 0x08, false));
  EXPECT_EQ(h.Response().Dw0(), 0x00010400u);

  // Identify Controller: the drive model's identity with the fabrics fields.
  h.Send(Capsule(Sqe(0x06, 7).Dw(10, 1).Transport(4096)));
  Bytes id;
  EXPECT_EQ(h.Response(&id).Status(), 0);
  ASSERT_EQ(id.size(), 4096u);
  EXPECT_EQ(std::string(id.begin() + 24, id.begin() + 33), "QRN4T256B");
  EXPECT_EQ(std::string(id.begin() + 4, id.begin() + 20), "SERVED0000000001");
  EXPECT_EQ(R16(&id[78]), 1);    // CNTLID as in Connect
  EXPECT_EQ(id[76], 0);          // CMIC
  EXPECT_EQ(id[261] & 0x02, 0);  // no effects log
  EXPECT_NE(R16(&id[320]), 0);   // KAS
  EXPECT_NE(R16(&id[514]), 0);   // MAXCMD
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[768])), kNqn);
  EXPECT_GE(R32(&id[1792]), 4u);  // IOCCSZ
  EXPECT_EQ(R16(&id[1800]), 0);   // ICDOFF
  EXPECT_EQ(id[1803], 1);         // MSDBD

  // Identify the namespace list, the descriptors, the namespace.
  h.Send(Capsule(Sqe(0x06, 8).Dw(10, 2).Transport(4096)));
  Bytes list;
  EXPECT_EQ(h.Response(&list).Status(), 0);
  EXPECT_EQ(R32(&list[0]), 1u);
  EXPECT_EQ(R32(&list[4]), 0u);
  // CNS 3 and, next, CNS 6 are answered by the front end itself. Of the five Identify commands
  // sent, only three reach the drive.
  h.Send(Capsule(Sqe(0x06, 9).Nsid(1).Dw(10, 3).Transport(4096)));
  Bytes descriptors;
  EXPECT_EQ(h.Response(&descriptors).Status(), 0);
  EXPECT_EQ(descriptors[0], 2);  // NGUID
  EXPECT_EQ(descriptors[1], 16);
  h.Send(Capsule(Sqe(0x06, 10).Dw(10, 6).Transport(4096)));
  EXPECT_EQ(h.Response().Status(), 0);
  h.Send(Capsule(Sqe(0x06, 11).Nsid(1).Dw(10, 0).Transport(4096)));
  Bytes ns;
  EXPECT_EQ(h.Response(&ns).Status(), 0);
  EXPECT_EQ(R32(&ns[0]), static_cast<std::uint32_t>(drive_->Config().nvme.namespaceBlocks));  // NSZE

  // Features, keep alive, the held event request.
  h.Send(Capsule(Sqe(0x09, 12).Dw(10, 0x07).Dw(11, 0x00030003).Transport(0)));
  r = h.Response();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Dw0(), 0u);  // one I/O queue pair
  h.Send(Capsule(Sqe(0x09, 13).Dw(10, 0x0B).Dw(11, 0x900).Transport(0)));
  EXPECT_EQ(h.Response().Status(), 0);
  h.Send(Capsule(Sqe(0x0A, 14).Dw(10, 0x0B).Transport(0)));
  // Get Features 0x0B returns the value the preceding Set Features stored.
  EXPECT_EQ(h.Response().Dw0(), 0x900u);
  h.Send(Capsule(Sqe(0x0C, 15).Transport(0)));
  // The event request is held rather than answered, so nothing comes back yet.
  EXPECT_TRUE(h.Take().empty());
  h.Send(Capsule(Sqe(0x18, 16).Transport(0)));
  EXPECT_EQ(h.Response().Cid(), 16);
  h.Send(Capsule(Sqe(0x08, 17).Dw(10, 15).Transport(0)));
  // Command 15 is the held event request; bit 0 of Dw0 is set.
  EXPECT_EQ(h.Response().Dw0() & 1, 1u);  // not aborted

  // The commands the front end answers itself never reach the drive; the
  // Identify commands the model answers are in its log.
  for (const sim::DecodedCommand& c : drive_->Commands()) {
    EXPECT_EQ(c.NvmeOpcode(), 0x06);
    EXPECT_EQ(c.transport, sim::Transport::kStorage);
  }
  EXPECT_EQ(drive_->Commands().size(), 3u);  // CNS 1, 2, 0
}

// A second connection joins the admin controller as I/O queue 1, using controller ID 1 from the
// admin Connect.
TEST_F(NvmeTcpTest, IoQueueReadsAndWritesTheRamNamespace) {
  Host admin(*controller_);
  admin.BringUp();
  Host io(*controller_);
  io.Send(IcReq());
  io.Take();
  io.Send(Connect(1, 1, 127, kNqn, 1));
  EXPECT_EQ(io.Response().Status(), 0);

  Bytes zeros;
  // Dw12 is a zero-based block count: 7 means 8 blocks of 512 bytes, 4096 in all. Blocks never
  // written read back as zeros.
  io.Send(Capsule(Sqe(0x02, 2).Nsid(1).Dw(10, 0).Dw(12, 7).Transport(4096)));
  EXPECT_EQ(io.Response(&zeros).Status(), 0);
  EXPECT_EQ(zeros, Bytes(4096, 0));

  Bytes small(1024);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 7);
  // Two 512-byte blocks at LBA 3, carried in the capsule itself, so no R2T is needed.
  io.Send(Capsule(Sqe(0x01, 3).Nsid(1).Dw(10, 3).Dw(12, 1).InCapsule(1024), small));
  EXPECT_EQ(io.Response().Status(), 0);
  Bytes large(65536 + 4096);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // 69632 bytes, or 136 blocks, at LBA 100. A single R2T asks for the whole length, and the host
  // answers it in two H2CData chunks.
  io.Send(Capsule(Sqe(0x01, 4).Nsid(1).Dw(10, 100).Dw(12, large.size() / 512 - 1).Transport(large.size())));
  std::vector<Pdu> r2t = io.Take();
  ASSERT_EQ(r2t.size(), 1u);
  ASSERT_EQ(r2t[0].type, 0x09);
  const std::uint16_t tag = R16(&r2t[0].bytes[10]);
  EXPECT_EQ(R32(&r2t[0].bytes[16]), large.size());
  io.Send(H2CData(4, tag, 0, Bytes(large.begin(), large.begin() + 65536), false));
  // A non-final chunk produces no answer; the capsule response follows only the chunk flagged
  // last.
  EXPECT_TRUE(io.Take().empty());
  io.Send(H2CData(4, tag, 65536, Bytes(large.begin() + 65536, large.end()), true));
  EXPECT_EQ(io.Response().Status(), 0);

  Bytes back;
  io.Send(Capsule(Sqe(0x02, 5).Nsid(1).Dw(10, 3).Dw(12, 1).Transport(1024)));
  EXPECT_EQ(io.Response(&back).Status(), 0);
  EXPECT_EQ(back, small);
  back.clear();
  io.Send(Capsule(Sqe(0x02, 6).Nsid(1).Dw(10, 100).Dw(12, large.size() / 512 - 1).Transport(large.size())));
  EXPECT_EQ(io.Response(&back).Status(), 0);
  EXPECT_EQ(back, large);

  struct Case {
    const char* what;
    Sqe sqe;
    std::uint16_t status;
  };
  // Reading 2 blocks starting at the last LBA runs one block past the end.
  const std::uint64_t last = drive_->Config().nvme.namespaceBlocks - 1;
  const Case cases[] = {
      {"past the end",
       Sqe(0x02, 7).Nsid(1).Dw(10, static_cast<std::uint32_t>(last)).Dw(11, 0).Dw(12, 1).Transport(1024),
       0x0080},
      {"length disagrees with the blocks", Sqe(0x02, 8).Nsid(1).Dw(12, 1).Transport(4096), 0x000F},
      {"no such namespace", Sqe(0x02, 9).Nsid(2).Transport(512), 0x000B},
      {"flush", Sqe(0x00, 10).Nsid(1).Transport(0), 0x0000},
      {"unknown I/O opcode", Sqe(0x7C, 11).Nsid(1).Transport(0), 0x0001},
  };
  for (const Case& c : cases) {
    io.Send(Capsule(c.sqe));
    EXPECT_EQ(io.Response().Status(), c.status) << c.what;
  }
  // The admin and I/O connections are both still open.
  EXPECT_EQ(controller_->ConnectionCount(), 2u);
}

// The standard update the Linux host carries: Firmware Image Download in
// chunks through R2T / H2CData, Firmware Commit (waits for a reset), the
// controller reset through CC.EN 1 -> 0 -> 1.
TEST_F(NvmeTcpTest, FirmwareDownloadCommitAndControllerReset) {
  Host h(*controller_);
  h.BringUp();
  Bytes image(3 * 32768);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  std::uint16_t cid = 10;
  // Three 32768-byte chunks: Dw10 is the dword count minus one (8191), and Dw11 the dword offset
  // (0, 8192, 16384). cids run 10, 11, 12.
  for (std::size_t at = 0; at < image.size(); at += 32768, ++cid) {
    h.Send(Capsule(Sqe(0x11, cid).Dw(10, 32768 / 4 - 1).Dw(11, at / 4).Transport(32768)));
    std::vector<Pdu> r2t = h.Take();
    ASSERT_EQ(r2t.size(), 1u);
    ASSERT_EQ(r2t[0].type, 0x09);
    EXPECT_EQ(R16(&r2t[0].bytes[8]), cid);
    // Each chunk fits in one H2CData, so the first one is also flagged last.
    h.Send(H2CData(cid, R16(&r2t[0].bytes[10]), 0,
                   Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(at + 32768)),
                   true));
    ASSERT_EQ(h.Response().Status(), 0);
  }
  EXPECT_EQ(drive_->StagedImage(), image);
  // Slot 2 is in the low bits, matching the firmware log later showing slot 2 active. The image
  // waits rather than running.
  h.Send(Capsule(Sqe(0x10, 20).Dw(10, 2 | (3 << 3)).Transport(0)));
  EXPECT_EQ(h.Response().Status(), 0x010B);  // activation needs a reset
  EXPECT_NE(drive_->RunningImage(), image);
  EXPECT_EQ(drive_->WaitingImage(), image);

  // Clearing EN is the controller reset: the waiting image starts running with its new revision.
  h.Send(PropertySet(21, 0x14, 0x00460000));
  EXPECT_EQ(h.Response().Status(), 0);
  h.Send(PropertyGet(22, 0x1C, false));
  EXPECT_EQ(h.Response().Dw0() & 1, 0u);
  EXPECT_EQ(drive_->RunningImage(), image);
  EXPECT_EQ(drive_->FirmwareRevision(), "NEWREV01");
  h.Send(PropertySet(23, 0x14, 0x00460001));
  EXPECT_EQ(h.Response().Status(), 0);
  // Get Log Page on the admin queue: the low byte of Dw10 selects log 0x03, and the upper half is
  // the dword count minus one (127), i.e. 512 bytes.
  h.Send(Capsule(Sqe(0x02, 24).Dw(10, 0x03 | ((512 / 4 - 1) << 16)).Nsid(0xFFFFFFFF).Transport(512)));
  Bytes log;
  EXPECT_EQ(h.Response(&log).Status(), 0);
  EXPECT_EQ(log[0] & 7, 2);  // slot 2 active
  EXPECT_EQ(std::string(log.begin() + 16, log.begin() + 24), "NEWREV01");
  // A shutdown notification completes at once and is not a reset.
  const int activations = drive_->ActivationCount();
  h.Send(PropertySet(25, 0x14, 0x00464001));
  EXPECT_EQ(h.Response().Status(), 0);
  h.Send(PropertyGet(26, 0x1C, false));
  EXPECT_EQ(h.Response().Dw0() & 0xC, 0x8u);
  EXPECT_EQ(drive_->ActivationCount(), activations);

  // Each download reached the drive as an admin command carrying exactly its own 32768-byte chunk.
  int downloads = 0;
  for (const sim::DecodedCommand& c : drive_->Commands())
    if (c.NvmeOpcode() == 0x11) {
      ++downloads;
      EXPECT_EQ(c.kind, sim::CommandKind::kNvmeAdmin);
      EXPECT_EQ(c.dataToDevice.size(), 32768u);
    }
  EXPECT_EQ(downloads, 3);
}

// Faults reach served commands as they reach in-process ones; the delay is
// held back in (here: test) real time and `drop` closes the connection.
TEST_F(NvmeTcpTest, FaultsOnServedCommands) {
  // The downloads here use cids 1, 2, 4 and 6, which are the 1st, 2nd, 3rd and 4th 0x11 commands
  // the faults count with nth.
  std::string error;
  ASSERT_TRUE(sim_.AddFault("nvme=0x11,nth=2,nvme_status=0x107", &error)) << error;
  ASSERT_TRUE(sim_.AddFault("nvme=0xC2,after,nvme_status=0x6", &error)) << error;
  ASSERT_TRUE(sim_.AddFault("nvme=0x11,nth=3,delay=30000", &error)) << error;
  ASSERT_TRUE(sim_.AddFault("nvme=0x11,nth=4,drop", &error)) << error;
  Host h(*controller_);
  h.BringUp();
  const Bytes chunk(4096, 0x5A);
  auto download = [&](std::uint16_t cid, std::uint32_t dwordOffset) {
    // Dw10 1023 means 1024 dwords, 4096 bytes, sent in the capsule; dwordOffset 1024 is byte 4096.
    h.Send(Capsule(Sqe(0x11, cid).Dw(10, 1023).Dw(11, dwordOffset).InCapsule(4096), chunk));
  };
  download(1, 0);
  EXPECT_EQ(h.Response().Status(), 0);
  download(2, 1024);
  EXPECT_EQ(h.Response().Status(), 0x107);
  EXPECT_EQ(drive_->StagedImage().size(), 4096u);  // the refused chunk never reached the drive

  // A vendor command the drive carries out, then answered with an error.
  h.Send(Capsule(Sqe(0xC2, 3).Transport(0)));
  EXPECT_EQ(h.Response().Status(), 0x6);

  download(4, 1024);
  h.Send(Capsule(Sqe(0x18, 5).Transport(0)));  // keep alive is answered meanwhile
  std::vector<Pdu> early = h.Take();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].Cid(), 5);
  // The delay is measured on the controller's clock, now_: 29999 later the answer is still held,
  // and one more unit releases it.
  now_ += 29999;
  controller_->Tick(0);
  EXPECT_TRUE(h.Take().empty());
  now_ += 1;
  controller_->Tick(0);
  Pdu late = h.Response();
  EXPECT_EQ(late.Cid(), 4);
  EXPECT_EQ(late.Status(), 0);
  // The refused second chunk never staged, so the delayed one at offset 4096 makes 8192 bytes.
  EXPECT_EQ(drive_->StagedImage().size(), 8192u);

  download(6, 2048);
  EXPECT_TRUE(h.PeerClosed());
  EXPECT_EQ(controller_->ConnectionCount(), 0u);
  EXPECT_EQ(drive_->StagedImage().size(), 8192u);
  EXPECT_EQ(drive_->Commands().back().note, "injected fault: connection dropped");
}

// Before the connection or controller is set up, commands are refused.
TEST_F(NvmeTcpTest, ConnectAndSequenceChecks) {
  struct Case {
    const char* what;
    Bytes pdu;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"unknown subsystem", Connect(1, 0, 31, "nqn.2026-01.zentrafw.sim:drive9", 0xFFFF), 0x0182},
      {"I/O queue before the controller is enabled", Connect(1, 1, 127, kNqn, 1), 0x0182},
      {"queue larger than MQES", Connect(1, 0, 1000, kNqn, 0xFFFF), 0x0182},
      {"command before Connect", Capsule(Sqe(0x06, 1).Dw(10, 1).Transport(4096)), 0x000C},
      {"property before Connect", PropertyGet(1, 0, true), 0x000C},
  };
  // Each case uses a fresh connection that has exchanged ICReq only.
  for (const Case& c : cases) {
    Host h(*controller_);
    h.Send(IcReq());
    h.Take();
    h.Send(c.pdu);
    EXPECT_EQ(h.Response().Status(), c.status) << c.what;
  }
  // Connected but not yet enabled: a command and a second Connect are both refused, and a property
  // at an unknown offset gets its own status.
  Host h(*controller_);
  h.Send(IcReq());
  h.Take();
  h.Send(Connect(1, 0, 31, kNqn, 0xFFFF));
  EXPECT_EQ(h.Response().Status(), 0);
  h.Send(Capsule(Sqe(0x06, 2).Dw(10, 1).Transport(4096)));
  EXPECT_EQ(h.Response().Status(), 0x000C) << "not enabled";
  h.Send(Connect(3, 0, 31, kNqn, 0xFFFF));
  EXPECT_EQ(h.Response().Status(), 0x000C) << "second Connect";
  h.Send(PropertyGet(4, 0x40, false));
  EXPECT_EQ(h.Response().Status(), 0x0002) << "no such property";
}

// Hostile peers: every malformed stream ends in a termination request or a
// closed connection, never in a crash or a buffer that grows.
TEST_F(NvmeTcpTest, MalformedPdusCloseTheConnection) {
  // plen 40 is shorter than the 72-byte header it claims.
  Bytes shortPlen = Header(0x04, 0, 72, 0, 40);
  Bytes hugePlen = Header(0x04, 0, 72, 0, 0x7FFFFFFF);
  Bytes unknownType = Header(0x0E, 0, 8, 0, 8);
  // The capsule is 80 bytes long, so a data offset of 200 points past its end.
  Bytes badPdo = Capsule(Sqe(0x18, 1).InCapsule(8), Bytes(8, 0));
  badPdo[3] = 200;
  Bytes badIc = IcReq();
  W16(&badIc[8], 1);  // PFV 1
  Bytes c2h = Header(0x07, 0, 24, 24, 24);
  // No R2T was ever issued with tag 77.
  Bytes unknownTag = H2CData(1, 77, 0, Bytes(512, 0), true);
  struct Case {
    const char* what;
    bool initialize;
    Bytes pdu;
  };
  const Case cases[] = {
      {"capsule before ICReq", false, Capsule(Sqe(0x18, 1))},
      {"ICReq with another PFV", false, badIc},
      {"plen below hlen", true, shortPlen},
      {"plen beyond the limit", true, hugePlen},
      {"unknown PDU type", true, unknownType},
      {"data offset outside the PDU", true, badPdo},
      {"controller-to-host PDU from the host", true, c2h},
      {"H2CData without an R2T", true, unknownTag},
  };
  for (const Case& c : cases) {
    Host h(*controller_);
    if (c.initialize) {
      h.Send(IcReq());
      h.Take();
    }
    h.Send(c.pdu);
    std::vector<Pdu> answer = h.Take();
    // A termination request is optional. If anything arrives, though, it must end with one, and
    // the connection must close either way.
    if (!answer.empty()) {
      EXPECT_EQ(answer.back().type, 0x03) << c.what;  // C2HTermReq
    }
    EXPECT_TRUE(h.PeerClosed()) << c.what;
  }
  EXPECT_EQ(controller_->ConnectionCount(), 0u);

  // Data beyond what the R2T asked for, and a host gone mid-command.
  Host h(*controller_);
  h.BringUp();
  // The R2T asks for 4096 bytes; sending 8192 closes the connection and stages nothing.
  h.Send(Capsule(Sqe(0x11, 9).Dw(10, 1023).Transport(4096)));
  const std::uint16_t tag = R16(&h.Take().at(0).bytes[10]);
  h.Send(H2CData(9, tag, 0, Bytes(8192, 1), true));
  EXPECT_TRUE(h.PeerClosed());
  EXPECT_TRUE(drive_->StagedImage().empty());

  Host gone(*controller_);
  gone.BringUp();
  gone.Send(Capsule(Sqe(0x11, 9).Dw(10, 1023).Transport(4096)));
  // Only 100 of the 4120-byte PDU are sent. Closing the write side makes the controller see end of
  // stream mid-PDU; HandleReadable is called directly because Send has already returned.
  Bytes partial = H2CData(9, 0, 0, Bytes(4096, 1), true);
  partial.resize(100);
  gone.Send(partial);
  shutdown(gone.fd_, SHUT_WR);
  controller_->HandleReadable(gone.controllerFd_);
  EXPECT_EQ(controller_->ConnectionCount(), 0u);
  EXPECT_TRUE(drive_->StagedImage().empty());
}

// ICReq and Connect in one buffer produce the ICResp (128 bytes) and the 24-byte capsule response
// back to back, the second beginning at byte 128. An unknown PDU type makes FeedDetached return
// false, with no answer buffer given.
TEST_F(NvmeTcpTest, DetachedFeedAnswersLikeASocket) {
  Bytes stream = IcReq();
  Bytes connect = Connect(1, 0, 31, kNqn, 0xFFFF);
  stream.insert(stream.end(), connect.begin(), connect.end());
  Bytes answers;
  EXPECT_TRUE(controller_->FeedDetached(stream, &answers));
  ASSERT_EQ(answers.size(), 128u + 24u);
  EXPECT_EQ(answers[128], 0x05);
  EXPECT_FALSE(controller_->FeedDetached(Header(0x0E, 0, 8, 0, 8), nullptr));
}

// Accepted here: numeric IPv4 with a port from 1 to 65535. Rejected: a host name, a missing port,
// 0, 65536 and trailing non-digits.
TEST(NvmeTcpOptionsTest, ListenAddress) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t port;
  };
  const Case cases[] = {{"127.0.0.1:4420", true, 4420}, {"0.0.0.0:1", true, 1},
                        {"127.0.0.1", false, 0},        {"localhost:4420", false, 0},
                        {"127.0.0.1:0", false, 0},      {"127.0.0.1:65536", false, 0},
                        {"127.0.0.1:44x", false, 0}};
  for (const Case& c : cases) {
    sim::NvmeTcpOptions o;
    std::string error;
    EXPECT_EQ(sim::ParseListenAddress(c.text, &o, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.port, c.port);
    }
  }
}

}  // namespace

namespace simtest {
namespace {

// `drop` exists for served drives only: in-process, the request it hits
// fails with ERROR_IO_DEVICE and the drive never sees the command.
class DropFaultTest : public SimFixture {};

TEST_F(DropFaultTest, InProcessRequestFailsWithIoDevice) {
  sim::Drive& d = sim_.AddDrive(NvmeConfig({sim::Transport::kStorage}));
  std::string error;
  ASSERT_TRUE(sim_.AddFault("nvme=0x11,drop", &error)) << error;
  sim::Fault parsed;
  // "drop" parses as a complete fault on its own, with no command selector.
  EXPECT_TRUE(sim::ParseFault("drop", &parsed, &error)) << "drop alone is an effect";
  EXPECT_TRUE(parsed.drop);
  platform::Handle h = OpenDrive(1);
  const Bytes image(4096, 0x42);
  // The dropped download fails with kErrorIoDevice, and nothing is staged on the drive.
  IoReply r = Io(h, sim::kIoctlStorageFirmwareDownload, FwDownload(image, 0, image.size()), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, platform::kErrorIoDevice);
  EXPECT_TRUE(d.StagedImage().empty());
  platform::CloseDevice(h);
}

}  // namespace
}  // namespace simtest
