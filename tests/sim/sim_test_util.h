// Hand-built requests for the simulator's tests. Every request block is
// written byte by byte at its documented offset, independently of the
// simulator's own decoders and of the host's device code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/sim.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Stores v little-endian, low byte first: 0x1234 becomes 34 12.
inline void W16(std::uint8_t* p, std::uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
// Byte i takes bits 8i to 8i+7 of v, so 0x11223344 is stored as 44 33 22 11.
inline void W32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
// The low 32 bits go at p and the high 32 bits at p+4, which together are one 64-bit little-endian
// value.
inline void W64(std::uint8_t* p, std::uint64_t v) {
  W32(p, static_cast<std::uint32_t>(v));
  W32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint16_t R16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// p[3] is widened to 32-bit unsigned before the 24-bit shift; a promoted int would overflow for
// bytes of 0x80 and up.
inline std::uint32_t R32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Copies the pointer in host byte order and at the host pointer width, so it takes 4 bytes on
// 32-bit hosts and 8 on 64-bit ones.
inline void WPtr(std::uint8_t* p, const void* ptr) {
  const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(ptr);
  std::memcpy(p, &v, sizeof v);
}

// Pointer-size dependent layouts (32-bit offsets as documented; the 64-bit
// ones follow from the 8-byte pointer alignment).
constexpr bool k64 = sizeof(void*) == 8;
constexpr std::size_t kSptdSize = k64 ? 56 : 44;
constexpr std::size_t kSptdData = k64 ? 24 : 20;
constexpr std::size_t kSptdSenseOffset = k64 ? 32 : 24;
constexpr std::size_t kSptdCdb = k64 ? 36 : 28;
// The sense area starts at 64, which is past the 56-byte 64-bit header, and runs to kSptdBuffer:
// 96 - 64 = 32 bytes.
constexpr std::size_t kSptdSenseAt = 64;
constexpr std::size_t kSptdBuffer = 96;
// The ATA layouts keep the 32-bit offsets up to byte 20 and then shift by the wider data pointer:
// 20 becomes 24, 24 becomes 32 and 32 becomes 40.
constexpr std::size_t kAptSize = k64 ? 48 : 40;
constexpr std::size_t kAptData = k64 ? 24 : 20;
constexpr std::size_t kAptPrev = k64 ? 32 : 24;
constexpr std::size_t kAptCur = k64 ? 40 : 32;

// --- SCSI pass-through direct ---------------------------------------------

inline Bytes SptdBuffer(const Bytes& cdb, std::uint8_t dataIn, void* data, std::uint32_t length,
                        std::uint32_t timeout = 10) {
  // Any field that is not written here stays zero, including the status at byte 2 and the whole
  // sense area.
  Bytes b(kSptdBuffer, 0);
  W16(&b[0], kSptdSize);
  b[6] = static_cast<std::uint8_t>(cdb.size());
  // The sense length is 32, which is exactly the room left between kSptdSenseAt and the end of the
  // buffer.
  b[7] = 32;
  b[8] = dataIn;
  W32(&b[12], length);
  W32(&b[16], timeout);
  WPtr(&b[kSptdData], data);
  W32(&b[kSptdSenseOffset], kSptdSenseAt);
  // The CDB field spans 16 bytes, and 36 + 16 = 52 still ends inside the 56-byte 64-bit header.
  std::memcpy(&b[kSptdCdb], cdb.data(), std::min<std::size_t>(cdb.size(), 16));
  return b;
}

struct ScsiReply {
  bool ok = false;
  std::uint32_t error = 0;
  std::uint8_t status = 0;
  std::uint8_t key = 0, asc = 0, ascq = 0;
  std::uint32_t transferred = 0;
  Bytes buffer;
};

// b is taken by value and passed as both input and output, so the simulator's writes land in this
// copy and the caller's buffer stays as built.
inline ScsiReply SendSptd(platform::Handle h, Bytes b) {
  ScsiReply r;
  std::uint32_t returned = 0;
  r.ok = platform::DeviceIoControl(h, sim::kIoctlScsiPassThroughDirect, b.data(),
                                   static_cast<std::uint32_t>(b.size()), b.data(),
                                   static_cast<std::uint32_t>(b.size()), &returned);
  r.error = r.ok ? 0 : platform::LastError();
  // The reply fields are read back even when the call fails, so they then show whatever the buffer
  // held.
  r.status = b[2];
  // These are fixed-format sense offsets: the key is the low nibble of byte 2, the ASC is byte 12
  // and the ASCQ is byte 13.
  r.key = b[kSptdSenseAt + 2] & 0x0F;
  r.asc = b[kSptdSenseAt + 12];
  r.ascq = b[kSptdSenseAt + 13];
  // Byte 12 was written with the requested length, so it keeps that value unless the device
  // rewrites it.
  r.transferred = R32(&b[12]);
  r.buffer = b;
  return r;
}

inline ScsiReply Scsi(platform::Handle h, const Bytes& cdb, std::uint8_t dataIn, void* data,
                      std::uint32_t length) {
  // Sends the request with SptdBuffer's default timeout of 10.
  return SendSptd(h, SptdBuffer(cdb, dataIn, data, length));
}

// --- ATA pass-through -----------------------------------------------------

struct Taskfile {
  // device defaults to 0xE0, so a test that sets only the command still sends that device byte.
  std::uint8_t features = 0, count = 0, lbaLow = 0, lbaMid = 0, lbaHigh = 0, device = 0xE0, command = 0;
};

struct AtaReply {
  bool ok = false;
  std::uint32_t error = 0;
  Taskfile out;
  Bytes buffer;
};

// The seven registers go in the same order that GetTaskfile reads them, so the two calls
// round-trip.
inline void PutTaskfile(std::uint8_t* p, const Taskfile& t) {
  p[0] = t.features;
  p[1] = t.count;
  p[2] = t.lbaLow;
  p[3] = t.lbaMid;
  p[4] = t.lbaHigh;
  p[5] = t.device;
  p[6] = t.command;
}

inline Taskfile GetTaskfile(const std::uint8_t* p) {
  Taskfile t;
  t.features = p[0];
  t.count = p[1];
  t.lbaLow = p[2];
  t.lbaMid = p[3];
  t.lbaHigh = p[4];
  t.device = p[5];
  t.command = p[6];
  return t;
}

inline Bytes AptDirectBuffer(std::uint16_t flags, const Taskfile& cur, void* data, std::uint32_t length,
                             const Taskfile* prev = nullptr) {
  Bytes b(kAptSize, 0);
  W16(&b[0], kAptSize);
  W16(&b[2], flags);
  W32(&b[8], length);
  // This writes a fixed timeout of 10. When prev is null, the previous taskfile stays all zero.
  W32(&b[12], 10);
  WPtr(&b[kAptData], data);
  if (prev) PutTaskfile(&b[kAptPrev], *prev);
  PutTaskfile(&b[kAptCur], cur);
  return b;
}

// An outSize of 0 means the output length equals the request size. A larger outSize grows the
// zero-padded buffer so the output has room.
inline AtaReply SendApt(platform::Handle h, std::uint32_t code, Bytes b, std::uint32_t outSize = 0) {
  AtaReply r;
  std::uint32_t returned = 0;
  if (outSize == 0) outSize = static_cast<std::uint32_t>(b.size());
  b.resize(std::max<std::size_t>(b.size(), outSize));
  r.ok = platform::DeviceIoControl(h, code, b.data(), static_cast<std::uint32_t>(b.size()), b.data(), outSize,
                                   &returned);
  r.error = r.ok ? 0 : platform::LastError();
  // The returned taskfile is read only when the buffer holds the whole header; otherwise out keeps
  // its defaults.
  if (b.size() >= kAptSize) r.out = GetTaskfile(&b[kAptCur]);
  r.buffer = b;
  return r;
}

inline AtaReply AtaDirect(platform::Handle h, std::uint16_t flags, const Taskfile& cur, void* data,
                          std::uint32_t length) {
  return SendApt(h, sim::kIoctlAtaPassThroughDirect, AptDirectBuffer(flags, cur, data, length));
}

// --- NVMe commands ----------------------------------------------------------

using Command = std::array<std::uint8_t, 64>;

inline Command NvmeCmd(std::uint8_t opcode, std::uint32_t nsid = 0, std::uint32_t cdw10 = 0,
                       std::uint32_t cdw11 = 0, std::uint32_t cdw14 = 0, std::uint32_t cdw15 = 0) {
  // Command dword n sits at byte 4n, so CDW10 goes at 40, CDW11 at 44, CDW14 at 56 and CDW15 at
  // 60.
  Command c{};
  c[0] = opcode;
  W32(&c[4], nsid);
  W32(&c[40], cdw10);
  W32(&c[44], cdw11);
  W32(&c[56], cdw14);
  W32(&c[60], cdw15);
  return c;
}

// STORAGE_PROPERTY_QUERY, PropertyId 49, protocol data at 8.
inline Bytes ProtocolQuery(std::uint32_t dataType, std::uint32_t value, std::uint32_t subValue,
                           std::uint32_t length) {
  // The 48-byte request is followed by length bytes of room for the returned data.
  Bytes b(48 + length, 0);
  W32(&b[0], 49);
  W32(&b[4], 0);
  W32(&b[8], 3);
  W32(&b[12], dataType);
  W32(&b[16], value);
  W32(&b[20], subValue);
  // The data offset of 40 counts from byte 8, so the protocol data starts at 8 + 40 = 48, where
  // the buffer's extra room begins.
  W32(&b[24], 40);
  W32(&b[28], length);
  return b;
}

struct IoReply {
  bool ok = false;
  std::uint32_t error = 0;
  std::uint32_t returned = 0;
  Bytes buffer;
};

inline IoReply Io(platform::Handle h, std::uint32_t code, Bytes b, std::size_t outSize = SIZE_MAX) {
  IoReply r;
  // SIZE_MAX stands for "same as the request". A larger outSize grows the buffer, while a smaller
  // one only limits the output length passed in.
  if (outSize == SIZE_MAX) outSize = b.size();
  b.resize(std::max(b.size(), outSize));
  r.ok = platform::DeviceIoControl(h, code, b.data(), static_cast<std::uint32_t>(b.size()), b.data(),
                                   static_cast<std::uint32_t>(outSize), &r.returned);
  r.error = r.ok ? 0 : platform::LastError();
  r.buffer = b;
  return r;
}

// STORAGE_PROTOCOL_COMMAND with the data at 144.
inline Bytes ProtocolCommand(const Command& cmd, std::uint32_t toDevice, std::uint32_t fromDevice,
                             std::uint32_t specific = 1) {
  // One buffer carries both directions, sized by the larger of the two lengths.
  Bytes b(144 + std::max(toDevice, fromDevice), 0);
  W32(&b[0], 1);
  W32(&b[4], 84);
  W32(&b[8], 3);
  W32(&b[12], 0x80000000u);
  W32(&b[24], 64);
  W32(&b[32], toDevice);
  W32(&b[36], fromDevice);
  W32(&b[40], 10);
  // A data offset is set to 144 only when that direction has bytes; otherwise it stays 0. The
  // command occupies bytes 80 to 143, so the data follows it directly.
  W32(&b[48], toDevice ? 144 : 0);
  W32(&b[52], fromDevice ? 144 : 0);
  W32(&b[56], specific);
  std::memcpy(&b[80], cmd.data(), 64);
  return b;
}

inline Bytes FwGetInfoQuery() {
  Bytes b(248, 0);
  W32(&b[0], 16);
  W32(&b[4], 16);
  W32(&b[8], 1);
  return b;
}

// The request is sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD) - 1 + length bytes.
inline Bytes FwDownload(const Bytes& image, std::size_t offset, std::size_t length, std::uint8_t slot = 1) {
  // Byte 4 records the whole request size. The chunk starts at 32, and 32 + length always fits in
  // 39 + length.
  Bytes b(39 + length, 0);
  W32(&b[0], 40);
  W32(&b[4], static_cast<std::uint32_t>(length + 39));
  W32(&b[8], 1);
  b[12] = slot;
  W64(&b[16], offset);
  W64(&b[24], length);
  // The copy stops at the end of the image. With a 1000-byte image, offset 960 and length 64,
  // bytes 960 to 999 are copied and the last 24 stay zero.
  for (std::size_t i = 0; i < length && offset + i < image.size(); ++i) b[32 + i] = image[offset + i];
  return b;
}

inline Bytes FwActivate(std::uint8_t slot, std::uint32_t flags = 1) {
  Bytes b(16, 0);
  W32(&b[0], 16);
  W32(&b[4], 16);
  W32(&b[8], flags);
  b[12] = slot;
  return b;
}

// SRB_IO_CONTROL header.
inline void SrbHeader(Bytes& b, const char* signature, std::uint32_t controlCode,
                      std::uint32_t timeout = 30) {
  // The signature is copied as exactly 8 bytes, so the 8-character "IntelFw " keeps its trailing
  // space. b must be sized before the call, because byte 24 records everything after the 28-byte
  // header.
  W32(&b[0], 28);
  std::memcpy(&b[4], signature, 8);
  W32(&b[12], timeout);
  W32(&b[16], controlCode);
  // For example, IntelFwActivate builds 56 + 12 = 68 bytes, which records 40 here.
  W32(&b[24], static_cast<std::uint32_t>(b.size() - 28));
}

// "NvmeMini" request: input and output buffers are separate.
struct MiniRequest {
  Bytes in, out;
};
inline MiniRequest NvmeMini(const Command& cmd, std::uint32_t direction, const Bytes& data,
                            std::uint32_t readLength) {
  // Direction 1 carries the data in the input buffer at 152, and direction 2 gets 152 + readLength
  // bytes of output. The side that carries no data is 153 bytes.
  MiniRequest r;
  const std::uint32_t dataLength = direction == 1 ? static_cast<std::uint32_t>(data.size()) : readLength;
  r.in.assign(direction == 1 ? 152 + data.size() : 153, 0);
  r.out.assign(direction == 2 ? 152 + readLength : 153, 0);
  SrbHeader(r.in, "NvmeMini", 0xE0002000);
  std::memcpy(&r.in[52], cmd.data(), 64);
  W32(&r.in[132], direction);
  W32(&r.in[140], dataLength);
  // The input records the size of the separate output buffer so the two agree.
  W32(&r.in[148], static_cast<std::uint32_t>(r.out.size()));
  if (direction == 1) std::memcpy(&r.in[152], data.data(), data.size());
  return r;
}

// r is taken by reference, so r.out holds what the call wrote, and reply.buffer is a copy of it.
inline IoReply SendMini(platform::Handle port, MiniRequest& r) {
  IoReply reply;
  reply.ok = platform::DeviceIoControl(port, sim::kIoctlScsiMiniport, r.in.data(),
                                       static_cast<std::uint32_t>(r.in.size()), r.out.data(),
                                       static_cast<std::uint32_t>(r.out.size()), &reply.returned);
  reply.error = reply.ok ? 0 : platform::LastError();
  reply.buffer = r.out;
  return reply;
}

// "IntelNvm" request: one buffer, data at 164.
inline Bytes IntelNvm(const Command& cmd, std::uint8_t pathId, std::uint32_t dataLength,
                      const Bytes& data = {}) {
  // The data offset 164 at byte 116 matches the buffer layout: 164 bytes of header and command,
  // then dataLength bytes.
  Bytes b(164 + dataLength, 0);
  SrbHeader(b, "IntelNvm", 0xF0002808);
  b[28] = 1;
  b[29] = pathId;
  std::memcpy(&b[32], cmd.data(), 64);
  W32(&b[116], 164);
  W32(&b[120], dataLength);
  // Supplied data is cut to dataLength. Shorter data leaves the rest zero.
  if (!data.empty()) std::memcpy(&b[164], data.data(), std::min<std::size_t>(data.size(), dataLength));
  return b;
}

// "IntelFw " request block with `dataLength` bytes of function data at 56.
inline Bytes IntelFw(std::uint32_t function, std::uint8_t pathId, std::uint32_t dataLength) {
  // The function data starts at 56, the offset written at byte 48, and its length is recorded at
  // byte 52.
  Bytes b(56 + dataLength, 0);
  SrbHeader(b, "IntelFw ", 0xF0000040);
  b[28] = 1;
  b[29] = pathId;
  W32(&b[32], 1);
  W32(&b[36], 28);
  W32(&b[40], function);
  W32(&b[44], 1);
  W32(&b[48], 56);
  W32(&b[52], dataLength);
  return b;
}

inline Bytes IntelFwDownload(std::uint8_t pathId, const Bytes& image, std::size_t offset,
                             std::size_t length) {
  // Function 2 carries a 32-byte descriptor followed by the chunk. The descriptor holds the offset
  // and length as 64-bit values and the whole image size at 28.
  Bytes b = IntelFw(2, pathId, static_cast<std::uint32_t>(32 + length));
  std::uint8_t* d = &b[56];
  W32(d, 2);
  W32(d + 4, 32);
  W64(d + 8, offset);
  W64(d + 16, length);
  d[24] = 0xFF;
  W32(d + 28, static_cast<std::uint32_t>(image.size()));
  // As in FwDownload, a window that runs past the end of the image leaves its tail zero.
  for (std::size_t i = 0; i < length && offset + i < image.size(); ++i) d[32 + i] = image[offset + i];
  return b;
}

inline Bytes IntelFwActivate(std::uint8_t pathId, std::uint8_t slot) {
  // Function 3 carries 12 bytes of function data, and the slot sits at its byte 8, which is buffer
  // byte 64.
  Bytes b = IntelFw(3, pathId, 12);
  W32(&b[56], 1);
  W32(&b[60], 12);
  b[64] = slot;
  return b;
}

// Bridge CDB A1h: admin flag, phase, 24-bit big-endian length.
inline Bytes BridgeCdb(std::uint8_t phase, std::uint32_t length, bool admin = true) {
  Bytes cdb(16, 0);
  cdb[0] = 0xA1;
  // Bit 7 marks an admin command and the phase goes in the low bits. Phase 1 with admin gives
  // 0x81.
  cdb[1] = static_cast<std::uint8_t>((admin ? 0x80 : 0) | phase);
  // The length is 24-bit big-endian, so 512 becomes 00 02 00 and bits above 23 are dropped.
  cdb[3] = (length >> 16) & 0xFF;
  cdb[4] = (length >> 8) & 0xFF;
  cdb[5] = length & 0xFF;
  return cdb;
}

inline Bytes BridgeBlock(const Command& cmd) {
  Bytes block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  // The 64-byte command fills bytes 8 to 71 of the zeroed 512-byte block.
  std::memcpy(&block[8], cmd.data(), 64);
  return block;
}

// A test image with a recognisable pattern.
inline Bytes Pattern(std::size_t size, std::uint8_t salt = 0) {
  Bytes b(size);
  // Byte i is (7i + i/256 + salt) mod 256. For i = 300 and salt 0, that is 2101 mod 256 = 53.
  // Because 7·256 is 0 mod 256, the i>>8 term is what keeps each 256-byte block from repeating the
  // previous one.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) + salt) & 0xFF);
  return b;
}

// An NVMe drive / ATA drive configuration.
inline sim::DriveConfig NvmeConfig(std::set<sim::Transport> transports, int number = 1) {
  sim::DriveConfig c;
  c.model = "QRN4T256B";
  c.serial = "SN-NVME-0001";
  c.firmwareRevision = "OLDREV01";
  c.bus = sim::Bus::kNvme;
  c.number = number;
  c.transports = std::move(transports);
  c.address = sim::ScsiAddress{3, 2, 0, 0};
  // The running image is a 1000-byte pattern with salt 9, so its bytes differ from AtaConfig's
  // salt-3 pattern.
  c.runningImage = Pattern(1000, 9);
  c.revisionAfterUpdate = "NEWREV02";
  return c;
}

inline sim::DriveConfig AtaConfig(std::set<sim::Transport> transports = {sim::Transport::kSat,
                                                                         sim::Transport::kAta},
                                  int number = 0) {
  sim::DriveConfig c;
  c.model = "SIMSYS SSD 512GB";
  c.serial = "SN-ATA-0001";
  c.firmwareRevision = "ATAREV01";
  c.bus = sim::Bus::kAta;
  c.number = number;
  c.transports = std::move(transports);
  c.runningImage = Pattern(512, 3);
  c.revisionAfterUpdate = "ATAREV02";
  return c;
}

// Fixture: a simulator installed as the platform's back end and clock.
class SimFixture : public ::testing::Test {
 protected:
  // The guard lives from SetUp to TearDown, so sim_ serves the platform calls only during each
  // test.
  void SetUp() override { guard_ = std::make_unique<sim::Simulator::Guard>(sim_); }
  void TearDown() override { guard_.reset(); }
  // EXPECT rather than ASSERT lets the test go on, and the invalid handle is still returned so
  // later calls can show the failure.
  platform::Handle OpenDrive(int number) {
    const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
    platform::Handle h = platform::OpenDevice(path.c_str());
    EXPECT_NE(h, platform::kInvalidHandle) << path;
    return h;
  }
  platform::Handle OpenPort(int port) {
    // Port n opens as \\.\Scsin:, for example \\.\Scsi0: for port 0.
    const std::string path = "\\\\.\\Scsi" + std::to_string(port) + ":";
    platform::Handle h = platform::OpenDevice(path.c_str());
    EXPECT_NE(h, platform::kInvalidHandle) << path;
    return h;
  }
  // Returns the most recent command the drive recorded.
  const sim::DecodedCommand& Last(sim::Drive& d) { return d.Commands().back(); }

  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
};

}  // namespace simtest
