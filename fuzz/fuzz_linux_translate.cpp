// libFuzzer target: the Linux back end's translation of every Windows request
// (platform::linux_io::Translate) against a kernel whose every answer comes
// from the input: the SG_IO header's status, sense length and bytes,
// residual, host and driver status and data; the NVMe ioctl's value,
// completion dword and data; failures with any errno, INT_MIN and values no
// errno has.
//
// Input: byte 0 picks the request code, byte 1 the shape (NVMe or SCSI disk,
// one buffer in place or two, the request's identifying fields made right,
// no data buffer, no input pointer), two 16-bit sizes for input and output,
// then the input bytes, the direct forms' data, and the kernel's answers in
// the order the translation asks for them. The caller's buffers are heap
// blocks of exactly the sizes given, so that AddressSanitizer sees a byte
// past them.
//
// Findings, besides a crash or sanitizer report: a command the kernel is
// handed in a form no translation builds; a success after the kernel failed,
// answered a status no NVMe completion has or a residual below zero; a SCSI
// success with a status other than GOOD and no sense to read; an ATA success
// on CHECK CONDITION without the registers' sense; data sent from outside the
// request's input or landing outside its output; an answer claiming more
// than the caller's buffer holds; a failure that changed the caller's buffer.
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux_backend.h"
#include "platform/windows_layouts.h"

namespace {

using platform::linux_io::Kernel;
using Bytes = std::vector<std::uint8_t>;

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// The input, read front to back; zeros once it runs out.
class Stream {
 public:
  Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() { return U16() | static_cast<std::uint32_t>(U16()) << 16; }
  void Fill(std::uint8_t* to, std::size_t n) {
    if (n == 0) return;
    const std::size_t take = std::min(n, size_ - at_);
    if (take != 0) std::memcpy(to, data_ + at_, take);
    std::memset(to + take, 0, n - take);
    at_ += take;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A heap block of exactly `size` bytes (none for 0).
struct Block {
  explicit Block(std::size_t n) : size(n), bytes(n ? new std::uint8_t[n] : nullptr) {}
  std::uint8_t* data() const { return bytes.get(); }
  Bytes Copy() const { return Bytes(bytes.get(), bytes.get() + size); }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> bytes;
};

constexpr int kErrnos[] = {EIO,   EINVAL,    ENOTTY, EPERM, EACCES, ENODEV,
                           ENXIO, ETIMEDOUT, EBUSY,  EINTR, ENOMEM, 4095};

// A value for an ioctl that may fail: 0 mostly, else -errno, INT_MIN, a
// value below every errno, or one from the input.
int IoctlValue(Stream& in, int success) {
  const std::uint8_t kind = in.Byte();
  switch (kind % 16) {
    case 12:
      return -kErrnos[in.Byte() % std::size(kErrnos)];
    case 13:
      return INT_MIN;
    case 14:
      return -4096;
    case 15:
      return static_cast<int>(in.U32());
    default:
      return success;
  }
}

struct SgSeen {
  int value = 0;
  unsigned status = 0, hostStatus = 0, driverStatus = 0;
  int resid = 0;
  unsigned senseWritten = 0;
  int direction = SG_DXFER_NONE;
  Bytes dataOut, dataIn;
};

struct NvmeSeen {
  int value = 0;
  std::uint8_t opcode = 0;
  Bytes dataOut;
};

class FuzzKernel : public Kernel {
 public:
  explicit FuzzKernel(Stream& in) : in_(in) {}
  int Open(const std::string&, int) override { __builtin_trap(); }
  void Close(int) override { __builtin_trap(); }
  bool IsBlockDevice(int) override { __builtin_trap(); }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    FUZZ_CHECK(fd == kFd && argument != nullptr);
    if (request == SG_IO) return Sg(*static_cast<sg_io_hdr_t*>(argument));
    FUZZ_CHECK(request == NVME_IOCTL_ADMIN_CMD || request == NVME_IOCTL_IO_CMD);
    return Nvme(*static_cast<nvme_passthru_cmd*>(argument));
  }

  static constexpr int kFd = 7;
  std::vector<SgSeen> sg;
  std::vector<NvmeSeen> nvme;

 private:
  int Sg(sg_io_hdr_t& io) {
    // What every translation hands the kernel.
    FUZZ_CHECK(io.interface_id == 'S' && io.cmdp != nullptr && io.cmd_len >= 1 && io.cmd_len <= 16);
    FUZZ_CHECK(io.iovec_count == 0 && io.flags == 0);
    FUZZ_CHECK((io.dxfer_direction == SG_DXFER_NONE) == (io.dxfer_len == 0));
    FUZZ_CHECK(io.dxfer_direction == SG_DXFER_NONE || io.dxfer_direction == SG_DXFER_TO_DEV ||
               io.dxfer_direction == SG_DXFER_FROM_DEV);
    FUZZ_CHECK(io.dxfer_len == 0 || io.dxferp != nullptr);
    FUZZ_CHECK(io.mx_sb_len == 0 || io.sbp != nullptr);
    SgSeen seen;
    seen.direction = io.dxfer_direction;
    volatile std::uint8_t touch = 0;
    for (unsigned i = 0; i < io.cmd_len; ++i) touch = touch + io.cmdp[i];
    auto* data = static_cast<std::uint8_t*>(io.dxferp);
    if (io.dxfer_direction == SG_DXFER_TO_DEV) seen.dataOut.assign(data, data + io.dxfer_len);
    if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
      in_.Fill(data, io.dxfer_len);
      seen.dataIn.assign(data, data + io.dxfer_len);
    }
    seen.value = IoctlValue(in_, 0);
    if (seen.value >= 0) {
      io.status = in_.Byte();
      const std::uint8_t senseLength = in_.Byte();  // may claim more than the room
      seen.senseWritten = std::min<unsigned>(senseLength, io.mx_sb_len);
      in_.Fill(io.sbp, seen.senseWritten);
      io.sb_len_wr = senseLength;
      const std::uint8_t odd = in_.Byte();
      io.resid = odd & 0x01 ? static_cast<int>(in_.U32()) : 0;
      io.host_status = odd & 0x02 ? in_.U16() : 0;
      io.driver_status = odd & 0x04 ? in_.U16() : 0;
      seen.status = io.status;
      seen.resid = io.resid;
      seen.hostStatus = io.host_status;
      seen.driverStatus = io.driver_status;
    }
    sg.push_back(std::move(seen));
    return sg.back().value;
  }

  int Nvme(nvme_passthru_cmd& cmd) {
    FUZZ_CHECK(cmd.flags == 0 && cmd.rsvd1 == 0 && cmd.metadata == 0 && cmd.metadata_len == 0);
    FUZZ_CHECK(cmd.data_len == 0 || cmd.addr != 0);
    NvmeSeen seen;
    seen.opcode = cmd.opcode;
    auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd.addr));
    // The driver moves data the way the opcode's bit 0 says.
    if (cmd.data_len != 0 && (cmd.opcode & 0x01)) seen.dataOut.assign(data, data + cmd.data_len);
    if (cmd.data_len != 0 && !(cmd.opcode & 0x01)) in_.Fill(data, cmd.data_len);
    const std::uint8_t kind = in_.Byte();
    seen.value = kind % 4 == 3 ? IoctlValue(in_, in_.U16()) : 0;  // a status, or a failure
    if (seen.value >= 0) cmd.result = in_.U32();
    nvme.push_back(std::move(seen));
    return nvme.back().value;
  }

  Stream& in_;
};

constexpr std::uint32_t kCodes[] = {
    winio::kIoctlScsiGetAddress,          winio::kIoctlScsiPassThroughDirect,
    winio::kIoctlAtaPassThroughDirect,    winio::kIoctlAtaPassThrough,
    winio::kIoctlStorageProtocolCommand,  winio::kIoctlStorageQueryProperty,
    winio::kIoctlStorageFirmwareGetInfo,  winio::kIoctlStorageFirmwareDownload,
    winio::kIoctlStorageFirmwareActivate, winio::kIoctlScsiMiniport};

enum Shape : std::uint8_t {
  kNvmeDisk = 0x01,
  kInPlace = 0x02,
  kWellFormed = 0x04,  // the identifying fields (lengths, versions, types) made right
  kNoDataBuffer = 0x08,
  kNoInput = 0x10,
};

constexpr std::size_t kSizeMask = 0x3FFF;      // buffers up to 16 KiB
constexpr std::uint32_t kDirectLimit = 65536;  // direct data up to 64 KiB

void Put32(Block& b, std::size_t at, std::uint32_t v) {
  if (at + 4 <= b.size) winio::PutLe32(b.data() + at, v);
}

// Makes the fields right that a random input seldom gets right, where the
// input holds them.
void MakeWellFormed(std::uint32_t code, Block& b) {
  using Sptd = winio::SCSI_PASS_THROUGH_DIRECT;
  using Aptd = winio::ATA_PASS_THROUGH_DIRECT;
  using Apte = winio::ATA_PASS_THROUGH_EX;
  if (code == winio::kIoctlScsiPassThroughDirect && b.size >= 2) {
    winio::PutLe16(b.data(), sizeof(Sptd));
  } else if ((code == winio::kIoctlAtaPassThroughDirect || code == winio::kIoctlAtaPassThrough) &&
             b.size >= 2) {
    winio::PutLe16(b.data(), code == winio::kIoctlAtaPassThrough ? sizeof(Apte) : sizeof(Aptd));
  } else if (code == winio::kIoctlStorageProtocolCommand) {
    Put32(b, winio::spc::kVersion, 1);
    Put32(b, winio::spc::kLength, winio::spc::kStructLength);
    Put32(b, winio::spc::kProtocolType, winio::spc::kProtocolTypeNvme);
    Put32(b, winio::spc::kCommandLength, 64);
  } else if (code == winio::kIoctlStorageQueryProperty) {
    Put32(b, winio::spq::kPropertyId, winio::spq::kPropertyAdapterProtocolSpecific);
    Put32(b, winio::spq::kQueryType, winio::spq::kPropertyStandardQuery);
    Put32(b, winio::spq::kProtocolData + winio::spq::kProtocolType, winio::spc::kProtocolTypeNvme);
  } else if (code == winio::kIoctlStorageFirmwareGetInfo || code == winio::kIoctlStorageFirmwareActivate) {
    Put32(b, 0, 16);
    Put32(b, 4, 16);
  } else if (code == winio::kIoctlStorageFirmwareDownload) {
    Put32(b, 0, 40);
    Put32(b, 4, static_cast<std::uint32_t>(b.size));
  }
}

struct Direct {
  std::unique_ptr<Block> data;
  std::uint32_t length = 0;  // as asked
};

// The direct forms' data buffer: an exact block of the length the request
// names (capped), its address written into the request.
template <typename Layout>
Direct AttachData(Block& request, Stream& in, bool none) {
  Direct d;
  if (request.size < sizeof(Layout)) return d;
  Layout layout;
  std::memcpy(&layout, request.data(), sizeof layout);
  if (layout.DataTransferLength > kDirectLimit) layout.DataTransferLength %= kDirectLimit + 1;
  d.length = layout.DataTransferLength;
  d.data = std::make_unique<Block>(d.length);
  in.Fill(d.data->data(), d.length);
  layout.DataBuffer = none ? 0 : reinterpret_cast<std::uintptr_t>(d.data->data());
  std::memcpy(request.data(), &layout, sizeof layout);
  return d;
}

bool ValidSense(const std::uint8_t* sense, std::size_t length) {
  if (length < 2) return false;
  const std::uint8_t code = sense[0] & 0x7F;
  return (code == 0x72 || code == 0x73) || ((code == 0x70 || code == 0x71) && length >= 3);
}

bool SgFailed(const SgSeen& s) {
  return s.value < 0 || s.hostStatus != 0 || (s.driverStatus & 0x07) != 0 || s.resid < 0;
}

// What a success must hold, by request.
void CheckSuccess(std::uint32_t code, const Bytes& request, std::uint32_t inSize, const Block& out,
                  std::uint32_t returned, const FuzzKernel& kernel) {
  using Sptd = winio::SCSI_PASS_THROUGH_DIRECT;
  using Aptd = winio::ATA_PASS_THROUGH_DIRECT;
  using Apte = winio::ATA_PASS_THROUGH_EX;
  FUZZ_CHECK(kernel.sg.size() <= 1);
  for (const SgSeen& s : kernel.sg) FUZZ_CHECK(!SgFailed(s));
  for (const NvmeSeen& n : kernel.nvme) FUZZ_CHECK(n.value >= 0 && n.value <= 0x7FFF);
  const std::uint8_t* o = out.data();
  if (code == winio::kIoctlScsiPassThroughDirect) {
    FUZZ_CHECK(kernel.sg.size() == 1 && returned >= sizeof(Sptd));
    Sptd asked, answer;
    std::memcpy(&asked, request.data(), sizeof asked);
    std::memcpy(&answer, o, sizeof answer);
    FUZZ_CHECK(answer.ScsiStatus == kernel.sg[0].status);
    FUZZ_CHECK(answer.DataTransferLength <= asked.DataTransferLength);
    FUZZ_CHECK(answer.SenseInfoLength <= asked.SenseInfoLength);
    if (answer.SenseInfoLength != 0) FUZZ_CHECK(answer.SenseInfoOffset + answer.SenseInfoLength <= returned);
    if (answer.ScsiStatus != 0) FUZZ_CHECK(ValidSense(o + answer.SenseInfoOffset, answer.SenseInfoLength));
  } else if (code == winio::kIoctlAtaPassThroughDirect || code == winio::kIoctlAtaPassThrough) {
    FUZZ_CHECK(kernel.sg.size() == 1);
    const SgSeen& s = kernel.sg[0];
    FUZZ_CHECK(s.status == 0x00 || (s.status == 0x02 && s.senseWritten >= 8));
    std::uint32_t askedLength = 0, answerLength = 0;
    std::memcpy(&askedLength, request.data() + offsetof(Aptd, DataTransferLength), 4);
    std::memcpy(&answerLength, o + offsetof(Aptd, DataTransferLength), 4);
    FUZZ_CHECK(answerLength <= askedLength);
    if (code == winio::kIoctlAtaPassThrough && askedLength != 0) {
      Apte asked;
      std::memcpy(&asked, request.data(), sizeof asked);
      const std::uintptr_t offset = asked.DataBufferOffset;
      if (s.direction == SG_DXFER_TO_DEV) {
        // Sent from the caller's input, from the offset on.
        FUZZ_CHECK(offset <= inSize && askedLength <= inSize - offset);
        FUZZ_CHECK(std::equal(s.dataOut.begin(), s.dataOut.end(), request.begin() + offset));
      } else {
        // Landed in the caller's output, at the offset.
        FUZZ_CHECK(s.direction == SG_DXFER_FROM_DEV && offset <= out.size &&
                   askedLength <= out.size - offset);
        FUZZ_CHECK(returned == offset + answerLength);
        FUZZ_CHECK(std::equal(o + offset, o + offset + answerLength, s.dataIn.begin()));
      }
    }
  } else if (code == winio::kIoctlStorageProtocolCommand) {
    FUZZ_CHECK(kernel.nvme.size() == 1);
    const bool succeeded = winio::GetLe32(o + winio::spc::kReturnStatus) == winio::spc::kStatusSuccess;
    FUZZ_CHECK(succeeded == (kernel.nvme[0].value == 0));
    const std::uint32_t toLength = winio::GetLe32(request.data() + winio::spc::kDataToDeviceTransferLength);
    const std::uint32_t toOffset = winio::GetLe32(request.data() + winio::spc::kDataToDeviceBufferOffset);
    if (toLength != 0) {
      FUZZ_CHECK(std::uint64_t{toOffset} + toLength <= inSize);
      FUZZ_CHECK(std::equal(kernel.nvme[0].dataOut.begin(), kernel.nvme[0].dataOut.end(),
                            request.begin() + toOffset));
    }
  } else if (code == winio::kIoctlStorageFirmwareGetInfo) {
    FUZZ_CHECK(returned >= 24 && 24 + 32u * o[9] <= returned && winio::GetLe32(o + 4) <= returned);
    for (const NvmeSeen& n : kernel.nvme) FUZZ_CHECK(n.value == 0);
  } else if (code == winio::kIoctlStorageFirmwareDownload) {
    FUZZ_CHECK(kernel.nvme.size() == 1 && kernel.nvme[0].value == 0);
    const Bytes& sent = kernel.nvme[0].dataOut;
    FUZZ_CHECK(32 + sent.size() <= inSize && std::equal(sent.begin(), sent.end(), request.begin() + 32));
  } else if (code == winio::kIoctlStorageQueryProperty) {
    for (const NvmeSeen& n : kernel.nvme) FUZZ_CHECK(n.value == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  Stream in(data, size);
  const std::uint32_t code = kCodes[in.Byte() % std::size(kCodes)];
  const std::uint8_t shape = in.Byte();
  const auto inSize = static_cast<std::uint32_t>(in.U16() & kSizeMask);
  const auto outSize = static_cast<std::uint32_t>(in.U16() & kSizeMask);

  // The caller's buffers: one block in place (the size of the larger), or
  // an input and an output block of their own sizes.
  const bool inPlace = (shape & kInPlace) != 0;
  Block first(inPlace ? std::max(inSize, outSize) : inSize);
  Block second(inPlace ? 0 : outSize);
  Block& input = first;
  Block& output = inPlace ? first : second;
  in.Fill(input.data(), inSize);
  if (!inPlace && outSize != 0) std::memset(output.data(), 0xEE, outSize);
  if (shape & kWellFormed) MakeWellFormed(code, input);
  Direct direct;
  const bool noData = (shape & kNoDataBuffer) != 0;
  if (code == winio::kIoctlScsiPassThroughDirect)
    direct = AttachData<winio::SCSI_PASS_THROUGH_DIRECT>(input, in, noData);
  if (code == winio::kIoctlAtaPassThroughDirect)
    direct = AttachData<winio::ATA_PASS_THROUGH_DIRECT>(input, in, noData);

  platform::linux_io::OpenDisk disk;
  disk.fd = FuzzKernel::kFd;
  disk.disk.nvme = (shape & kNvmeDisk) != 0;
  disk.disk.name = disk.disk.nvme ? "nvme0n1" : "sda";
  disk.nsid = 1;
  const platform::linux_io::Roots roots{"/nonexistent/sys", "/nonexistent/dev"};

  const Bytes request = input.Copy();
  const Bytes before = output.Copy();
  FuzzKernel kernel(in);
  std::uint32_t returned = 0xDEADBEEF;
  const void* inPointer = (shape & kNoInput) ? nullptr : input.data();
  const int error = platform::linux_io::Translate(kernel, roots, disk, code, inPointer, inSize, output.data(),
                                                  outSize, &returned);
  if (error != 0) {
    FUZZ_CHECK(returned == 0xDEADBEEF && output.Copy() == before);
    return 0;
  }
  FUZZ_CHECK(returned <= outSize);
  // Nothing written past what the answer claims.
  FUZZ_CHECK(std::equal(before.begin() + returned, before.begin() + outSize, output.data() + returned));
  CheckSuccess(code, request, inSize, output, returned, kernel);
  return 0;
}
