// The Linux back end against a fake kernel: the SG_IO headers, CDBs and NVMe
// pass-through commands each Windows request form becomes, how the answers
// come back to the device layer, what is refused before anything is sent,
// and the disk list from a sysfs tree of the test's own.
#include "platform/linux_backend.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device/nvme_paths.h"
#include "device/passthrough.h"
#include "device/scsi_address.h"
#include "platform/windows_layouts.h"

namespace {

namespace fs = std::filesystem;
using platform::linux_io::Backend;
using platform::linux_io::Roots;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Fake kernel
// ---------------------------------------------------------------------------

struct SgCall {
  // Copy of one SG_IO header as the back end filled it in, taken before the fake answers, so a
  // test can compare what was sent even after the buffers change. cdb holds exactly cmd_len bytes
  // read from cmdp.
  Bytes cdb;
  // The raw dxfer_direction: SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV or SG_DXFER_NONE.
  int direction = 0;
  std::uint32_t length = 0;
  // The sg header counts its timeout in milliseconds, so a request given 30 seconds shows here as
  // 30000.
  std::uint32_t timeoutMs = 0;
  // mx_sb_len, the sense room the back end offered; every test that checks it expects 32.
  unsigned senseCapacity = 0;
  // Filled only for SG_DXFER_TO_DEV, with dxfer_len bytes from dxferp as they stood at the moment
  // of the call.
  Bytes dataOut;
};

// The fake's reply to one SG_IO. Left at its defaults it is a clean completion: status 0 (GOOD),
// no sense, no residual, no host or driver status and no data.
struct SgAnswer {
  // Nonzero makes the ioctl return the negation and leaves the header untouched.
  int error = 0;  // errno of the ioctl itself
  // Written to io->status; the tables use 2 for CHECK CONDITION, 0x08 for BUSY and 0x18 for
  // RESERVATION CONFLICT.
  std::uint8_t status = 0;
  // Copied into sbp, clipped to mx_sb_len; sb_len_wr then reports the clipped length.
  Bytes sense{};
  // Signed like sg's own resid, so a table can hand the back end a negative residual or one larger
  // than the transfer.
  int resid = 0;
  // Linux host_status; the tables use 3 for a host timeout and 7 for a host error.
  std::uint16_t hostStatus = 0;
  // Linux driver_status; 0x08 marks that sense was written and 0x06 a driver timeout.
  std::uint16_t driverStatus = 0;
  // Written to dxferp only for SG_DXFER_FROM_DEV and clipped to dxfer_len; a shorter answer leaves
  // the rest of the buffer as it was.
  Bytes dataIn{};
};

// Record of one NVMe pass-through ioctl: the request number, which tells the admin queue from the
// I/O queue, a copy of the whole command, and the bytes the command carried to the drive.
struct NvmeCall {
  // NVME_IOCTL_ADMIN_CMD or NVME_IOCTL_IO_CMD, showing which queue the back end chose.
  unsigned long request = 0;
  nvme_passthru_cmd cmd{};
  // Captured only when the opcode's low bit marks a host-to-drive transfer and data_len is
  // nonzero.
  Bytes dataOut;
};

// The fake's reply to one NVMe ioctl; the defaults are a successful completion with DW0 zero and
// no data.
struct NvmeAnswer {
  // Nonzero makes the ioctl return the negation; result and data are then left untouched.
  int error = 0;
  // Because it is returned whole, a table can hand back values with bits above the NVMe status
  // field (0x8000, 0x10000, INT_MAX) to see them rejected.
  int status = 0;  // the ioctl's non-negative value, kept whole
  // Copied into cmd->result, the completion's DW0.
  std::uint32_t result = 0;
  // Copied to cmd->addr only for transfers from the drive, clipped to data_len.
  Bytes dataIn{};
};

// Stands in for the system calls behind the back end. It records every open, close and ioctl, and
// answers commands through sgAnswer and nvmeAnswer, which each test sets; with no callback set
// every command completes cleanly with nothing to report.
class FakeKernel : public platform::linux_io::Kernel {
 public:
  // -errno; INT_MIN stands for itself, the one value a broken seam can
  // answer that has no negation.
  static int Negated(int error) { return error == INT_MIN ? INT_MIN : -error; }
  // Records path and flags; success hands out successive descriptors from nextFd, while a set
  // openError fails the call with its -errno.
  int Open(const std::string& path, int flags) override {
    opened.push_back(path);
    openFlags = flags;
    return openError ? Negated(openError) : nextFd++;
  }
  // Only counted, so tests can see that a node that is not a block device gets its descriptor
  // closed and that a double close reaches the kernel once.
  void Close(int) override { ++closes; }
  // Lets a case make the opened node look like something other than a block device.
  bool IsBlockDevice(int) override { return blockDevice; }
  // Any request other than SG_IO is taken as an NVMe pass-through, so the argument's type follows
  // from the request number.
  int Ioctl(int, unsigned long request, void* argument) override {
    if (request == SG_IO) {
      auto* io = static_cast<sg_io_hdr_t*>(argument);
      SgCall call;
      // The CDB is copied out before answering, since the back end's header and CDB buffers need
      // not outlive the call.
      call.cdb.assign(io->cmdp, io->cmdp + io->cmd_len);
      call.direction = io->dxfer_direction;
      call.length = io->dxfer_len;
      call.timeoutMs = io->timeout;
      call.senseCapacity = io->mx_sb_len;
      // Outgoing data is captured before the answer is computed, so an answer callback could look
      // at it.
      if (io->dxfer_direction == SG_DXFER_TO_DEV)
        call.dataOut.assign(static_cast<std::uint8_t*>(io->dxferp),
                            static_cast<std::uint8_t*>(io->dxferp) + io->dxfer_len);
      // Recorded before the answer is known, so a command the kernel fails still counts as sent;
      // the refusal tests rely on this to prove nothing went out.
      sg.push_back(call);
      const SgAnswer a = sgAnswer ? sgAnswer(call) : SgAnswer{};
      // An errno answer returns before the header is touched: status, sense and residual keep
      // whatever the back end put there.
      if (a.error) return Negated(a.error);
      // Data goes back only for reads, clipped to dxfer_len so a longer canned answer cannot run
      // past the back end's buffer.
      if (io->dxfer_direction == SG_DXFER_FROM_DEV && !a.dataIn.empty())
        std::memcpy(io->dxferp, a.dataIn.data(), std::min<std::size_t>(a.dataIn.size(), io->dxfer_len));
      io->status = a.status;
      // Reports the sense actually written, never more than mx_sb_len: 22 bytes of descriptor
      // sense into 32 bytes of room give sb_len_wr 22.
      io->sb_len_wr = static_cast<unsigned char>(std::min<std::size_t>(a.sense.size(), io->mx_sb_len));
      if (io->sb_len_wr != 0) std::memcpy(io->sbp, a.sense.data(), io->sb_len_wr);
      io->resid = a.resid;
      io->host_status = a.hostStatus;
      io->driver_status = a.driverStatus;
      // Zero means only that the ioctl ran; whether the command worked is read from status,
      // host_status, driver_status and resid.
      return 0;
    }
    // The kernel's NVMe command structure is both input and output: DW0 comes back in its result
    // field.
    auto* cmd = static_cast<nvme_passthru_cmd*>(argument);
    NvmeCall call;
    call.request = request;
    call.cmd = *cmd;
    // NVMe opcodes carry the transfer direction in their low two bits, bit 0 meaning host to
    // controller: 0x11 and 0xC1 send data, 0x06, 0x02 and 0xC2 receive it.
    const bool toDevice = cmd->opcode & 1;
    // addr is a 64-bit integer holding the buffer's address, so it is turned back into a pointer
    // here.
    auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(cmd->addr));
    // Exactly data_len bytes are taken, so tests see the length the back end asked the kernel to
    // move.
    if (toDevice && cmd->data_len) call.dataOut.assign(data, data + cmd->data_len);
    nvme.push_back(call);
    const NvmeAnswer a = nvmeAnswer ? nvmeAnswer(call) : NvmeAnswer{};
    if (a.error) return Negated(a.error);
    // Reads get at most data_len bytes; a 512-byte answer to a 4096-byte read leaves the other
    // 3584 bytes alone.
    if (!toDevice && cmd->data_len && !a.dataIn.empty())
      std::memcpy(data, a.dataIn.data(), std::min<std::size_t>(a.dataIn.size(), cmd->data_len));
    // Set only on the success path, so a failing ioctl leaves result as the back end set it.
    cmd->result = a.result;
    // A positive return is the NVMe status itself, as with 0x4001 or 0x010B in the tables.
    return a.status;
  }

  // Per-test answer hooks; a test that leaves them empty gets default answers.
  std::function<SgAnswer(const SgCall&)> sgAnswer;
  std::function<NvmeAnswer(const NvmeCall&)> nvmeAnswer;
  // Every SG_IO and NVMe call in order, indexed by the tests to compare commands.
  std::vector<SgCall> sg;
  std::vector<NvmeCall> nvme;
  // Device node paths as opened, under the test's own /dev root.
  std::vector<std::string> opened;
  int openFlags = 0;
  // errno to fail Open with; zero lets every open succeed.
  int openError = 0;
  // What IsBlockDevice answers for every descriptor.
  bool blockDevice = true;
  // First descriptor handed out; successive opens get 40, 41 and so on.
  int nextFd = 40;
  int closes = 0;
};

// ---------------------------------------------------------------------------
// A sysfs tree of the test's own
// ---------------------------------------------------------------------------

class SysfsTree {
 public:
  // Builds a throwaway root with sys/block and dev below it; mkdtemp replaces the X's with a
  // unique suffix, so tests running side by side get separate trees.
  SysfsTree() {
    char pattern[] = "/tmp/zf-sysfs-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ + "/sys/block");
    fs::create_directories(root_ + "/dev");
  }
  // Removes the whole tree, files and links included, when the test ends.
  ~SysfsTree() { fs::remove_all(root_); }
  // The back end's two roots, the fake sysfs and the fake /dev. No device nodes are created under
  // dev: opens in these tests go through FakeKernel, which never looks at the path.
  Roots roots() const { return Roots{root_ + "/sys", root_ + "/dev"}; }

  // A disk whose device is `devicePath` under /sys/devices, with files in it.
  void AddDisk(const std::string& name, const std::string& devicePath,
               const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The device directory is where the disk's vendor, model and vpd_pg89 files are written.
    const std::string device = root_ + "/sys/devices/" + devicePath;
    fs::create_directories(device);
    // Binary mode keeps the bytes exactly as given, embedded NULs and carriage returns included,
    // which the model-text tests need.
    for (const auto& [file, content] : files) std::ofstream(device + "/" + file, std::ios::binary) << content;
    const std::string block = root_ + "/sys/block/" + name;
    fs::create_directories(block);
    // The relative target climbs from sys/block/<name> to sys, so the link resolves to
    // sys/devices/<devicePath> inside the test root, the same shape real sysfs uses.
    fs::create_directory_symlink("../../devices/" + devicePath, block + "/device");
  }
  // A block device without a device behind it (loop, zram, dm ...).
  void AddVirtual(const std::string& name) { fs::create_directories(root_ + "/sys/block/" + name); }

 private:
  std::string root_;
};

// The ATA Information VPD page with a model in IDENTIFY words 27-46.
std::string VpdPage89(const std::string& model) {
  // 572 bytes: the 60 bytes of the page before its IDENTIFY DEVICE data plus the 512 bytes of that
  // data; everything not set below stays zero.
  std::string page(572, '\0');
  // Byte 1 holds the page code.
  page[1] = static_cast<char>(0x89);
  std::string padded = model;
  // The IDENTIFY model field is 40 bytes padded with spaces; a longer model would be cut to 40.
  padded.resize(40, ' ');
  // ATA strings store two characters per little-endian 16-bit word with the first character in the
  // high byte, so each pair is swapped: "AB" is stored as 'B','A'. Byte 60 + 54 is word 27 of the
  // IDENTIFY data inside the page.
  for (std::size_t i = 0; i < 40; i += 2) {
    page[60 + 54 + i] = padded[i + 1];
    page[60 + 54 + i + 1] = padded[i];
  }
  return page;
}

// Drains a LineReader into strings; each line keeps its newline, as the expectations below show.
std::vector<std::string> ReadAll(platform::LineReader& reader) {
  std::vector<std::string> lines;
  char buffer[4096];
  while (reader.ReadLine(buffer, sizeof buffer)) lines.emplace_back(buffer);
  return lines;
}

// The exact command text for the drive paths; AnswerDriveQuery answers it from the sysfs tree.
constexpr const char* kDeviceIdQuery =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "DeviceID\"";
// The model list; its lines pair with the device-ID lines by position.
constexpr const char* kModelQuery =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "Model\"";

TEST(LinuxDisks, WholeDisksInTheirDocumentedOrderWithTheirModels) {
  SysfsTree tree;
  // sdb, sdaa and sda are added out of order, so only the back end's ordering can give the
  // expected list.
  tree.AddDisk("sdb", "pci0/ata2/host1/target1:0:0/1:0:0:0",
               {{"vendor", "ATA     \n"}, {"model", "QRN4T256B       \n"}});
  // A vendor other than "ATA" stays as a prefix: "Bridge  " and "NVMe Enclosure  " give "Bridge
  // NVMe Enclosure", with trailing spaces and newlines trimmed.
  tree.AddDisk("sdaa", "usb1/host7/target7:0:0/7:0:0:0",
               {{"vendor", "Bridge  \n"}, {"model", "NVMe Enclosure  \n"}});
  // sda's model file is cut short; the 40-byte model from the VPD page wins, giving "Long SATA
  // Model Name 512GB".
  tree.AddDisk("sda", "pci0/ata1/host0/target0:0:0/0:0:0:0",
               {{"vendor", "ATA     \n"},
                {"model", "Long SATA Model \n"},
                {"vpd_pg89", VpdPage89("Long SATA Model Name 512GB")}});
  // nvme0n10 and nvme0n2 must compare by number, 2 before 10, where a plain string compare would
  // put "10" first.
  tree.AddDisk("nvme0n10", "pci0/nvme/nvme0", {{"model", "QEMU NVMe Ctrl                          \n"}});
  tree.AddDisk("nvme0n2", "pci0/nvme/nvme0", {{"model", "QEMU NVMe Ctrl                          \n"}});
  tree.AddDisk("nvme1n1", "pci1/nvme/nvme1", {{"model", "Other NVMe\n"}});
  // A controller path node (c0 between controller and namespace) with a model file of its own,
  // still left out of the expected list.
  tree.AddDisk("nvme0c0n1", "pci0/nvme/nvme0c0", {{"model", "hidden path\n"}});
  // sr0 and vda both have device links and model data, yet neither appears in the expected list.
  tree.AddDisk("sr0", "pci0/ata3/host2/target2:0:0/2:0:0:0", {{"model", "DVD\n"}});
  tree.AddDisk("vda", "virtio0", {});
  // With no vendor and no model file the disk's name stands in for its model.
  tree.AddDisk("sdc", "pci0/ata4/host3/target3:0:0/3:0:0:0", {});  // no model files
  // None of these has a device link, so none is listed; sdd shows that a disk-like name alone is
  // not enough.
  for (const char* v : {"loop0", "ram0", "zram0", "dm-0", "md0", "sdd"}) tree.AddVirtual(v);

  const auto disks = platform::linux_io::ListWholeDisks(tree.roots());
  std::vector<std::string> names, models;
  for (const auto& d : disks) {
    names.push_back(d.name);
    models.push_back(d.model);
  }
  // NVMe namespaces come first, then the sd disks, the shorter name before the longer, so sdaa
  // follows sdc.
  EXPECT_THAT(names, testing::ElementsAre("nvme0n2", "nvme0n10", "nvme1n1", "sda", "sdb", "sdc", "sdaa"));
  EXPECT_THAT(models, testing::ElementsAre("QEMU NVMe Ctrl", "QEMU NVMe Ctrl", "Other NVMe",
                                           "Long SATA Model Name 512GB", "QRN4T256B", "sdc",
                                           "Bridge NVMe Enclosure"));

  // Both queries read the same tree, so line i of one answer belongs with line i of the other.
  auto ids = platform::linux_io::AnswerDriveQuery(kDeviceIdQuery, tree.roots());
  auto names2 = platform::linux_io::AnswerDriveQuery(kModelQuery, tree.roots());
  ASSERT_TRUE(ids && names2);
  // One path per listed disk, numbered from 0 in listing order; each line reads \\.\PHYSICALDRIVEn
  // once the C++ escaping is undone.
  EXPECT_THAT(ReadAll(*ids), testing::ElementsAre("\\\\.\\PHYSICALDRIVE0\n", "\\\\.\\PHYSICALDRIVE1\n",
                                                  "\\\\.\\PHYSICALDRIVE2\n", "\\\\.\\PHYSICALDRIVE3\n",
                                                  "\\\\.\\PHYSICALDRIVE4\n", "\\\\.\\PHYSICALDRIVE5\n",
                                                  "\\\\.\\PHYSICALDRIVE6\n"));
  // Index 4 is sdb, the fifth disk in the listing.
  EXPECT_EQ(ReadAll(*names2)[4], "QRN4T256B\n");
  // Any other command text gets no reader at all.
  EXPECT_EQ(platform::linux_io::AnswerDriveQuery("echo hello", tree.roots()), nullptr);
}

// ---------------------------------------------------------------------------
// Opening drives
// ---------------------------------------------------------------------------

class LinuxBackendTest : public testing::Test {
 protected:
  // Members are built in declaration order, tree, kernel, backend, so tree.roots() and kernel
  // exist when backend is built; reordering them would break this. The disks are added after the
  // back end exists, so the tests depend on the listing being read when asked.
  LinuxBackendTest() : backend(kernel, tree.roots()) {
    tree.AddDisk("sda", "pci0/ata1/host2/target2:0:1/2:0:1:0",
                 {{"vendor", "ATA\n"}, {"model", "QRN4T256B\n"}});
    tree.AddDisk("nvme0n1", "pci0/nvme/nvme3", {{"model", "QEMU NVMe Ctrl\n"}});
    // Routes the platform:: device calls to this back end; the destructor removes it before the
    // members it points at are destroyed.
    platform::InstallDeviceBackend(&backend);
  }
  ~LinuxBackendTest() override { platform::InstallDeviceBackend(nullptr); }

  // A context on sda (0, PHYSICALDRIVE1) or nvme0n1 (1, PHYSICALDRIVE0).
  DriveContext Open(int drive, std::uint8_t kind) {
    // nvme0n1 lists before sda, so nvme0n1 is PHYSICALDRIVE0 and sda PHYSICALDRIVE1.
    DriveContext ctx;
    ctx.deviceHandle = platform::OpenDevice(drive == 0 ? "\\\\.\\PHYSICALDRIVE1" : "\\\\.\\PHYSICALDRIVE0");
    ctx.ownerHandle = ctx.deviceHandle;
    ctx.interfaceKind = kind;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_NE(ctx.deviceHandle, platform::kInvalidHandle);
    return ctx;
  }

  SysfsTree tree;
  FakeKernel kernel;
  Backend backend;
};

// One row of the open table: what the kernel answers, what node is opened and which Windows and
// errno codes come back.
struct OpenCase {
  const char* path;
  int kernelError;  // what open(2) says
  bool blockDevice;
  const char* node;  // opened node, "" for none
  // The Windows code LastError must give; 0 marks a successful open.
  std::uint32_t lastError;
  // The errno a failing OpenDevice must leave behind.
  int errnoValue;
};

class LinuxOpen : public LinuxBackendTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(LinuxOpen, PathsMapToWholeDisksOrFailWithTheirCause) {
  const OpenCase& c = GetParam();
  kernel.openError = c.kernelError;
  kernel.blockDevice = c.blockDevice;
  // stderr is captured to check that the hint to run as root appears for EACCES and for no other
  // failure.
  testing::internal::CaptureStderr();
  // Cleared first, so a stale errno cannot match the expected one by chance.
  errno = 0;
  const platform::Handle h = platform::OpenDevice(c.path);
  // Saved before GetCapturedStderr, which may itself change errno.
  const int savedErrno = errno;
  const std::string stderrText = testing::internal::GetCapturedStderr();
  if (*c.node == '\0') {
    EXPECT_TRUE(kernel.opened.empty());
  } else {
    ASSERT_EQ(kernel.opened.size(), 1u);
    EXPECT_TRUE(kernel.opened[0].ends_with(c.node)) << kernel.opened[0];
    // Every open that reaches the kernel asks for read-write, non-blocking and close-on-exec.
    EXPECT_EQ(kernel.openFlags, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  if (c.lastError == 0) {
    EXPECT_NE(h, platform::kInvalidHandle);
    // A successful open is closed again, and CloseDevice must accept the handle.
    EXPECT_TRUE(platform::CloseDevice(h));
    return;
  }
  EXPECT_EQ(h, platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), c.lastError);
  EXPECT_EQ(savedErrno, c.errnoValue);
  // The hint appears exactly when the failure was EACCES.
  EXPECT_EQ(stderrText.find("run zentrafw as root") != std::string::npos, c.errnoValue == EACCES);
  // A node that opens but is not a block device is closed once; failed opens never had a
  // descriptor to close.
  EXPECT_EQ(kernel.closes, c.blockDevice ? 0 : 1);
}

// Only \\.\PHYSICALDRIVE followed by digits naming a listed disk reaches open: index 2 with two
// disks, a trailing x, a missing number, a drive letter and a Linux path all fail with 2 and
// ENOENT first; a SCSI port path fails with 50 and EOPNOTSUPP. Kernel failures map to 5 for EACCES
// and 170 for EBUSY, and a node that is not a block device gives 55 and ENODEV.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxOpen,
    testing::Values(OpenCase{"\\\\.\\PHYSICALDRIVE0", 0, true, "/dev/nvme0n1", 0, 0},
                    OpenCase{"\\\\.\\PHYSICALDRIVE1", 0, true, "/dev/sda", 0, 0},
                    OpenCase{"\\\\.\\PHYSICALDRIVE2", 0, true, "", 2, ENOENT},
                    OpenCase{"\\\\.\\PHYSICALDRIVE0x", 0, true, "", 2, ENOENT},
                    OpenCase{"\\\\.\\PHYSICALDRIVE", 0, true, "", 2, ENOENT},
                    OpenCase{"\\\\.\\E:", 0, true, "", 2, ENOENT},
                    OpenCase{"/dev/sda", 0, true, "", 2, ENOENT},
                    OpenCase{"\\\\.\\Scsi2:", 0, true, "", 50, EOPNOTSUPP},
                    OpenCase{"\\\\.\\PHYSICALDRIVE1", EACCES, true, "/dev/sda", 5, EACCES},
                    OpenCase{"\\\\.\\PHYSICALDRIVE1", EBUSY, true, "/dev/sda", 170, EBUSY},
                    OpenCase{"\\\\.\\PHYSICALDRIVE1", 0, false, "/dev/sda", 55, ENODEV}));

// 12345 was never handed out, so the request fails with the invalid-handle code before any command
// is built.
TEST_F(LinuxBackendTest, UnknownHandlesAndClosedHandlesAreRefused) {
  std::uint8_t buffer[8];
  std::uint32_t returned = 0;
  EXPECT_FALSE(
      platform::DeviceIoControl(12345, winio::kIoctlScsiGetAddress, nullptr, 0, buffer, 8, &returned));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  DriveContext ctx = Open(0, IF_ATA);
  // After a close the handle is unknown: the second close fails and the kernel sees only one
  // close.
  EXPECT_TRUE(platform::CloseDevice(ctx.deviceHandle));
  EXPECT_FALSE(platform::CloseDevice(ctx.deviceHandle));
  EXPECT_EQ(kernel.closes, 1);
}

// The SCSI address of sda comes from its sysfs device path ending in 2:0:1:0, giving port 2, path
// 0, target 1 and LUN 0; the NVMe namespace's path has no such part and gives all zeros.
TEST_F(LinuxBackendTest, ScsiAddressComesFromSysfs) {
  DriveContext sata = Open(0, IF_SAT);
  DriveContext nvme = Open(1, IF_NVME_STORAGE);
  ScsiAddress a, b;
  ASSERT_TRUE(GetScsiAddress(&sata, &a));
  EXPECT_EQ((std::array<int, 4>{a.portNumber, a.pathId, a.targetId, a.lun}),
            (std::array<int, 4>{2, 0, 1, 0}));
  ASSERT_TRUE(GetScsiAddress(&nvme, &b));
  EXPECT_EQ((std::array<int, 4>{b.portNumber, b.pathId, b.targetId, b.lun}),
            (std::array<int, 4>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// SCSI pass-through
// ---------------------------------------------------------------------------

TEST_F(LinuxBackendTest, ScsiPassThroughKeepsCdbDirectionLengthAndTimeout) {
  DriveContext ctx = Open(0, IF_SAT);
  // Only the bytes are compared; the CDB lengths given, 16 and 12, reach cmd_len unchanged.
  const std::uint8_t cdbIn[16] = {0xA1, 0x82, 0, 0, 0x02, 0};
  const std::uint8_t cdbOut[12] = {0xA1, 0x0A, 0x06, 0x03, 0xC8};
  Bytes data(512, 0x5A);
  // Every answer carries 512 bytes of 0xA5, but only the data-in call copies them out.
  kernel.sgAnswer = [](const SgCall&) { return SgAnswer{.dataIn = Bytes(512, 0xA5)}; };
  // The last argument is seconds: 30 reaches the header as 30000 ms.
  EXPECT_TRUE(ScsiCommandIn(&ctx, cdbIn, 16, data.data(), 512, 30));
  EXPECT_EQ(data, Bytes(512, 0xA5));
  // data now holds the 0xA5 bytes from the read, which is what the write must send.
  EXPECT_TRUE(ScsiCommandOut(&ctx, cdbOut, 12, data.data(), 512, 10));
  // No buffer and no length give SG_DXFER_NONE with length 0.
  EXPECT_TRUE(ScsiCommandIn(&ctx, cdbIn, 16, nullptr, 0, 10));
  ASSERT_EQ(kernel.sg.size(), 3u);
  EXPECT_EQ(kernel.sg[0].cdb, Bytes(cdbIn, cdbIn + 16));
  EXPECT_EQ(kernel.sg[0].direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(kernel.sg[0].length, 512u);
  EXPECT_EQ(kernel.sg[0].timeoutMs, 30000u);
  // The sense room offered is 32 bytes.
  EXPECT_EQ(kernel.sg[0].senseCapacity, 32u);
  EXPECT_EQ(kernel.sg[1].cdb, Bytes(cdbOut, cdbOut + 12));
  EXPECT_EQ(kernel.sg[1].direction, SG_DXFER_TO_DEV);
  EXPECT_EQ(kernel.sg[1].dataOut, Bytes(512, 0xA5));
  EXPECT_EQ(kernel.sg[2].direction, SG_DXFER_NONE);
  EXPECT_EQ(kernel.sg[2].length, 0u);
}

// What the SCSI status, sense, residual and host report become in the
// structure the caller reads.
struct ScsiAnswerCase {
  // Row name, also the test's suffix once non-alphanumerics become underscores.
  const char* name;
  SgAnswer answer;
  // Whether DeviceIoControl reports success; when it does not, only lastError is checked.
  bool ioctlOk = true;
  std::uint32_t lastError = 0;
  std::uint8_t scsiStatus = 0;
  // SenseInfoLength after the call, the count of sense bytes written back.
  std::uint8_t senseLength = 0;
  // DataTransferLength after the call: the requested 512 less the residual, down to 0 when the
  // residual is larger.
  std::uint32_t transferred = 0;
};

class LinuxScsiAnswer : public LinuxBackendTest, public testing::WithParamInterface<ScsiAnswerCase> {};

TEST_P(LinuxScsiAnswer, ReportedAsWindowsReportsIt) {
  const ScsiAnswerCase& c = GetParam();
  DriveContext ctx = Open(0, IF_SAT);
  kernel.sgAnswer = [&](const SgCall&) { return c.answer; };
  // A SCSI_PASS_THROUGH_DIRECT with its sense buffer right behind it, passed as both input and
  // output in the way Windows callers do.
  winio::SCSI_PASS_THROUGH_DIRECT_WITH_SENSE request{};
  Bytes data(512);
  request.sptd.Length = sizeof(winio::SCSI_PASS_THROUGH_DIRECT);
  request.sptd.CdbLength = 16;
  // 32 bytes of room; after the call the field holds how many bytes were filled.
  request.sptd.SenseInfoLength = 32;
  request.sptd.DataIn = winio::kScsiIoctlDataIn;
  request.sptd.DataTransferLength = 512;
  request.sptd.TimeOutValue = 10;
  request.sptd.DataBuffer = reinterpret_cast<std::uintptr_t>(data.data());
  // The offset is counted from the start of the structure, so sense lands in request.sense.
  request.sptd.SenseInfoOffset = offsetof(winio::SCSI_PASS_THROUGH_DIRECT_WITH_SENSE, sense);
  // 0x85 is the ATA PASS-THROUGH (16) opcode; the fake answers the same whatever the CDB.
  request.sptd.Cdb[0] = 0x85;
  std::uint32_t returned = 0;
  const bool ok = platform::DeviceIoControl(ctx.deviceHandle, winio::kIoctlScsiPassThroughDirect, &request,
                                            sizeof request, &request, sizeof request, &returned);
  ASSERT_EQ(ok, c.ioctlOk);
  if (!ok) {
    EXPECT_EQ(platform::LastError(), c.lastError);
    return;
  }
  EXPECT_EQ(request.sptd.ScsiStatus, c.scsiStatus);
  EXPECT_EQ(request.sptd.SenseInfoLength, c.senseLength);
  EXPECT_EQ(request.sptd.DataTransferLength, c.transferred);
  // Only the first senseLength bytes are compared; the rest of the sense buffer is not checked.
  EXPECT_EQ(Bytes(request.sense, request.sense + c.senseLength),
            Bytes(c.answer.sense.begin(), c.answer.sense.begin() + c.senseLength));
}

// 14 bytes of fixed-format sense (0x70) with sense key 0x0B (ABORTED COMMAND) and additional
// length 10, so a SenseInfoLength of 14 comes back.
const Bytes kFixedSenseAbort = {0x70, 0, 0x0B, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x00, 0x00};

// Success needs a working ioctl, no host or driver failure, a residual from 0 up, and GOOD status
// or CHECK CONDITION with readable sense. "short": 512 - 12 = 500 bytes moved. "check": the 14
// sense bytes come back with status 2. BUSY, RESERVATION CONFLICT, timeouts and unreadable sense
// fail.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxScsiAnswer,
    testing::Values(
        ScsiAnswerCase{"good", SgAnswer{}, true, 0, 0, 0, 512},
        ScsiAnswerCase{"short", SgAnswer{.resid = 12}, true, 0, 0, 0, 500},
        ScsiAnswerCase{"check", SgAnswer{.status = 2, .sense = kFixedSenseAbort, .driverStatus = 0x08}, true,
                       0, 2, 14, 512},
        ScsiAnswerCase{"ioctl", SgAnswer{.error = EIO}, false, 1117},
        ScsiAnswerCase{"no rights", SgAnswer{.error = EPERM}, false, 5},
        ScsiAnswerCase{"host timeout", SgAnswer{.hostStatus = 3}, false, 121},
        ScsiAnswerCase{"host error", SgAnswer{.hostStatus = 7}, false, 1117},
        ScsiAnswerCase{"driver timeout", SgAnswer{.driverStatus = 0x06}, false, 121},
        // A status other than GOOD with no sense to read: the caller reads the
        // sense, so only a failure can tell it.
        ScsiAnswerCase{"check without sense", SgAnswer{.status = 2, .driverStatus = 0x08}, false, 1117},
        ScsiAnswerCase{"check with two bytes of sense",
                       SgAnswer{.status = 2, .sense = {0x70, 0}, .driverStatus = 0x08}, false, 1117},
        ScsiAnswerCase{"check with vendor sense",
                       SgAnswer{.status = 2, .sense = Bytes(18, 0x7F), .driverStatus = 0x08}, false, 1117},
        ScsiAnswerCase{"busy", SgAnswer{.status = 0x08}, false, 1117},
        ScsiAnswerCase{"reservation conflict", SgAnswer{.status = 0x18}, false, 1117},
        // A residual is what did not move; below zero it is no count at all.
        ScsiAnswerCase{"negative residual", SgAnswer{.resid = -4}, false, 1117},
        ScsiAnswerCase{"residual beyond the length", SgAnswer{.resid = 4096}, true, 0, 0, 0, 0},
        ScsiAnswerCase{"ioctl INT_MIN", SgAnswer{.error = INT_MIN}, false, 1117}),
    [](const auto& info) {
      // gtest names allow only letters, digits and underscores, so "host timeout" becomes
      // host_timeout.
      std::string name = info.param.name;
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// ---------------------------------------------------------------------------
// ATA pass-through -> ATA PASS-THROUGH (16)
// ---------------------------------------------------------------------------

// Descriptor-format sense with the ATA Status Return descriptor.
SgAnswer AtaReturn(std::uint8_t error, std::uint8_t status, bool extend = false, std::uint8_t key = 0x01) {
  // A SAT answer to ATA pass-through: CHECK CONDITION with the sense flag, descriptor-format sense
  // (0x72) with the key given (0x01, RECOVERED ERROR, by default), ASC/ASCQ 00h/1Dh (ATA
  // pass-through information available) and one ATA Status Return descriptor, code 0x09 and length
  // 0x0C.
  SgAnswer a;
  a.status = 2;
  a.driverStatus = 0x08;
  // Byte 7 gives 14 more bytes, 22 in all. Sense byte 10 holds EXTEND, then error, count 15:8 and
  // 7:0, LBA low 15:8 and 7:0, mid, high, device and status. The distinct filler bytes 0x12 to
  // 0xF0 show which byte went to which register.
  a.sense = {
      0x72,  key,  0x00, 0x1D, 0,    0,    0,    14,   0x09, 0x0C, static_cast<std::uint8_t>(extend ? 1 : 0),
      error, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0xE0, status};
  return a;
}

struct AtaFormCase {
  const char* name;
  std::function<bool(const DriveContext*, Bytes&)> issue;  // through the device layer
  Bytes cdb;                                               // ATA PASS-THROUGH (16) sent
  // The SG direction the form must use.
  int direction;
  // The transfer length expected, also the size of the test's data buffer.
  std::uint32_t length;
};

class LinuxAtaForm : public LinuxBackendTest, public testing::WithParamInterface<AtaFormCase> {};

TEST_P(LinuxAtaForm, BecomesAtaPassThrough16) {
  const AtaFormCase& c = GetParam();
  DriveContext ctx = Open(0, IF_ATA);
  // Every form gets a clean register answer, error 0 and status 0x50.
  kernel.sgAnswer = [](const SgCall&) { return AtaReturn(0x00, 0x50); };
  Bytes data(c.length, 0x3C);
  EXPECT_TRUE(c.issue(&ctx, data));
  ASSERT_EQ(kernel.sg.size(), 1u);
  EXPECT_EQ(kernel.sg[0].cdb, c.cdb);
  EXPECT_EQ(kernel.sg[0].direction, c.direction);
  EXPECT_EQ(kernel.sg[0].length, c.length);
  // 10000 ms for every form, whether it passed 10 seconds or took no timeout argument.
  EXPECT_EQ(kernel.sg[0].timeoutMs, 10000u);
  if (c.direction == SG_DXFER_TO_DEV) {
    EXPECT_EQ(kernel.sg[0].dataOut, Bytes(c.length, 0x3C));
  }
}

// CDB layout: byte 0 opcode 0x85; byte 1 protocol shifted left one, plus EXTEND; byte 2 flags
// (0x20 CK_COND, 0x08 T_DIR, 0x04 BYT_BLOK, low bits T_LENGTH); byte 4 features; byte 6 count;
// bytes 8, 10 and 12 LBA 7:0, 15:8 and 23:16; bytes 7, 9 and 11 LBA 31:24, 39:32 and 47:40; byte
// 13 device; byte 14 command.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxAtaForm,
    testing::Values(
        // IDENTIFY DEVICE: 28-bit PIO data-in (protocol 4), T_DIR, BYT_BLOK, T_LENGTH 2.
        AtaFormCase{"identify_pio_in",
                    [](const DriveContext* ctx, Bytes& d) {
                      // One sector is 512 bytes; byte 1 0x08 is protocol 4 without EXTEND, and
                      // byte 2 0x0E asks for a transfer to the host counted in blocks of the count
                      // field.
                      return AtaTaskfileCommand(
                          ctx, AtaVendorCommand{
                                   .command = 0xEC, .buffer = d.data(), .sectors = 1, .features = 0xD0});
                    },
                    {0x85, 0x08, 0x0E, 0, 0xD0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0},
                    SG_DXFER_FROM_DEV,
                    512},
        // Vendor write FDh: 48-bit PIO data-out, the sub-code in LBA 47:32.
        AtaFormCase{"vendor_48bit_pio_out",
                    [](const DriveContext* ctx, Bytes& d) {
                      // Offset 0x01020304 under sub-code 0x00A5 makes LBA 0x00A501020304: bytes 8,
                      // 10 and 12 hold 04, 03 and 02, bytes 7, 9 and 11 hold 01, A5 and 00. Eight
                      // sectors are 4096 bytes; byte 1 0x0B is protocol 5 with EXTEND, and byte 2
                      // 0x06 drops T_DIR for host to device.
                      return AtaTaskfileCommand(ctx, AtaVendorCommand{.command = 0xFD,
                                                                      .subCode = 0x00A5,
                                                                      .offset = 0x01020304,
                                                                      .buffer = d.data(),
                                                                      .sectors = 8,
                                                                      .direction = 1,
                                                                      .features = 0xD0});
                    },
                    {0x85, 0x0B, 0x06, 0, 0xD0, 0, 0x08, 0x01, 0x04, 0xA5, 0x03, 0, 0x02, 0xE0, 0xFD, 0},
                    SG_DXFER_TO_DEV,
                    4096},
        // READ DMA EXT class: 48-bit DMA data-in (protocol 6).
        AtaFormCase{"dma_48bit_in",
                    [](const DriveContext* ctx, Bytes& d) {
                      // Byte 1 0x0D is protocol 6 with EXTEND; no features are given, so byte 4
                      // stays 0.
                      return AtaTaskfileCommand(
                          ctx, AtaVendorCommand{.command = 0x25, .buffer = d.data(), .sectors = 1});
                    },
                    {0x85, 0x0D, 0x0E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0xE0, 0x25, 0},
                    SG_DXFER_FROM_DEV,
                    512},
        // The buffered form without data: non-data (protocol 3), no transfer length,
        // CK_COND for the registers.
        AtaFormCase{"buffered_non_data",
                    [](const DriveContext* ctx, Bytes&) {
                      // Byte 2 0x20 is CK_COND alone, T_LENGTH 0; features 0x0F lands in byte 4.
                      AtaTaskfile tf{.features = 0x0F, .device = 0xE0, .command = 0x92};
                      return AtaPassThroughOut(ctx, &tf, nullptr, 0, 10) == DeviceOutcome::kDone;
                    },
                    {0x85, 0x06, 0x20, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x92, 0},
                    SG_DXFER_NONE,
                    0},
        // DOWNLOAD MICROCODE segment, buffered: 28-bit PIO data-out (protocol 5).
        AtaFormCase{
            "buffered_download_pio_out",
            [](const DriveContext* ctx, Bytes& d) {
              // Count 2 means 1024 bytes; lbaMid 0x10 lands in byte 10, and byte 1 0x0A is
              // protocol 5 without EXTEND.
              AtaTaskfile tf{
                  .features = 0x03, .sectorCount = 0x02, .lbaMid = 0x10, .device = 0xE0, .command = 0x92};
              return AtaPassThroughOut(ctx, &tf, d.data(), 1024, 10) == DeviceOutcome::kDone;
            },
            {0x85, 0x0A, 0x06, 0, 0x03, 0, 0x02, 0, 0, 0, 0x10, 0, 0, 0xE0, 0x92, 0},
            SG_DXFER_TO_DEV,
            1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxBackendTest, BufferedAtaReadLandsBehindTheStructure) {
  DriveContext ctx = Open(0, IF_ATA);
  Bytes identify(512);
  // Each byte holds its own index mod 256, so a shift or a cut in the copy would show.
  for (std::size_t i = 0; i < identify.size(); ++i) identify[i] = static_cast<std::uint8_t>(i);
  kernel.sgAnswer = [&](const SgCall&) {
    SgAnswer a = AtaReturn(0x00, 0x50);
    a.dataIn = identify;
    return a;
  };
  // IDENTIFY DEVICE through the buffered form; the 512 bytes the kernel wrote must end up in the
  // caller's buffer unchanged.
  AtaTaskfile tf{.command = 0xEC};
  Bytes data(512, 0);
  EXPECT_EQ(AtaPassThroughIn(&ctx, &tf, data.data(), 512, 10), DeviceOutcome::kDone);
  EXPECT_EQ(data, identify);
  EXPECT_EQ(kernel.sg[0].cdb[1], 0x08);  // PIO data-in, 28-bit
}

// The registers the drive returned, as the device layer reads them.
struct AtaReturnCase {
  const char* name;
  SgAnswer answer;
  DeviceOutcome result;     // AtaPassThroughIn: kDone ERR clear, kDeviceError ERR set
  std::uint8_t status;      // Command byte of the returned task file
  std::uint8_t error;       // Features byte
  std::uint32_t lastError;  // when it failed
};

class LinuxAtaReturn : public LinuxBackendTest, public testing::WithParamInterface<AtaReturnCase> {};

TEST_P(LinuxAtaReturn, RegistersComeBackFromTheSense) {
  const AtaReturnCase& c = GetParam();
  DriveContext ctx = Open(0, IF_ATA);
  kernel.sgAnswer = [&](const SgCall&) { return c.answer; };
  // The task file goes in and comes out: on return command holds the status register and features
  // the error register.
  AtaTaskfile tf{.features = 0xD0, .sectorCount = 1, .device = 0xE0, .command = 0xFD};
  Bytes data(512);
  EXPECT_EQ(AtaPassThroughIn(&ctx, &tf, data.data(), 512, 10), c.result);
  // kNotSent means no registers came back; only the error code is checked then.
  if (c.result == DeviceOutcome::kNotSent) {
    EXPECT_EQ(platform::LastError(), c.lastError);
    return;
  }
  EXPECT_EQ(tf.command, c.status);
  EXPECT_EQ(tf.features, c.error);
}

// Fixed-format (0x70) sense with the registers where SAT puts them: error in byte 3, status 4,
// device 5, count 6; the sense key sits in byte 2 and ASC/ASCQ in bytes 12 and 13.
SgAnswer FixedAtaReturn(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint8_t error,
                        std::uint8_t status) {
  SgAnswer a;
  a.status = 2;
  a.driverStatus = 0x08;
  a.sense = {0x70, 0, key, error, status, 0xE0, 0x01, 10, 0, 0, 0, 0, asc, ascq};
  return a;
}

// The same registers eight bytes further on, error at 8, status at 9, device at 10 and count at
// 11, in 18 bytes in all.
SgAnswer ShiftedFixedAtaReturn(std::uint8_t error, std::uint8_t status) {
  SgAnswer a;
  a.status = 2;
  a.driverStatus = 0x08;
  a.sense = {0x70, 0, 0x0B, 0, 0, 0, 0, 10, error, status, 0xE0, 0x01, 0, 0, 0, 0, 0, 0};  // 18 bytes
  return a;
}

// descriptor_aborted: key 0x0B, error 0x04 and status 0x51 with its ERR bit (0x01) set give
// kDeviceError with those registers. aborted_without_err: the same key but status 0x50, ERR clear,
// fails with 1117. A refused CDB (key 0x05, ASC 0x24) fails with 87, a medium error without
// registers with 1117.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxAtaReturn,
    testing::Values(
        AtaReturnCase{"descriptor_ok", AtaReturn(0x00, 0x50), DeviceOutcome::kDone, 0x50, 0x00, 0},
        AtaReturnCase{"descriptor_aborted", AtaReturn(0x04, 0x51, false, 0x0B), DeviceOutcome::kDeviceError,
                      0x51, 0x04, 0},
        AtaReturnCase{"fixed_information_available", FixedAtaReturn(0x01, 0x00, 0x1D, 0x00, 0x50),
                      DeviceOutcome::kDone, 0x50, 0x00, 0},
        AtaReturnCase{"fixed_aborted", FixedAtaReturn(0x0B, 0x00, 0x00, 0x04, 0x51),
                      DeviceOutcome::kDeviceError, 0x51, 0x04, 0},
        // A SATL that refused the CDB returns no registers: not a device answer.
        AtaReturnCase{"fixed_invalid_field", FixedAtaReturn(0x05, 0x24, 0x00, 0x00, 0x00),
                      DeviceOutcome::kNotSent, 0, 0, 87},
        AtaReturnCase{"medium_error_no_registers", FixedAtaReturn(0x03, 0x11, 0x00, 0x00, 0x00),
                      DeviceOutcome::kNotSent, 0, 0, 1117},
        // Registers where kernel 6.1 writes them in fixed format (bytes 8-11).
        AtaReturnCase{"fixed_shifted_aborted", ShiftedFixedAtaReturn(0x04, 0x51), DeviceOutcome::kDeviceError,
                      0x51, 0x04, 0},
        // A failure whose registers show no error is a failed request, not a success.
        AtaReturnCase{"aborted_without_err", AtaReturn(0x00, 0x50, false, 0x0B), DeviceOutcome::kNotSent, 0,
                      0, 1117},
        AtaReturnCase{"busy", SgAnswer{.status = 0x08}, DeviceOutcome::kNotSent, 0, 0, 1117},
        // Completed with GOOD status and no sense: ran without error.
        AtaReturnCase{"good_without_sense", SgAnswer{}, DeviceOutcome::kDone, 0x50, 0x00, 0},
        AtaReturnCase{"ioctl_failed", SgAnswer{.error = ENOTTY}, DeviceOutcome::kNotSent, 0, 0, 1},
        AtaReturnCase{"ioctl_int_min", SgAnswer{.error = INT_MIN}, DeviceOutcome::kNotSent, 0, 0, 1117},
        // CHECK CONDITION is a failure, or the registers' answer: without
        // registers it never reads as a success (cheap bridges send no sense).
        AtaReturnCase{"check_without_sense", SgAnswer{.status = 2, .driverStatus = 0x08},
                      DeviceOutcome::kNotSent, 0, 0, 1117},
        AtaReturnCase{"check_with_two_bytes_of_fixed_sense",
                      SgAnswer{.status = 2, .sense = {0x70, 0}, .driverStatus = 0x08},
                      DeviceOutcome::kNotSent, 0, 0, 1117},
        AtaReturnCase{"check_with_vendor_sense",
                      SgAnswer{.status = 2, .sense = Bytes(18, 0x7F), .driverStatus = 8},
                      DeviceOutcome::kNotSent, 0, 0, 1117},
        AtaReturnCase{"check_no_sense_key_without_registers", FixedAtaReturn(0x00, 0x00, 0x00, 0x00, 0x00),
                      DeviceOutcome::kNotSent, 0, 0, 1117},
        AtaReturnCase{"check_recovered_without_registers", FixedAtaReturn(0x01, 0x00, 0x1D, 0x00, 0x00),
                      DeviceOutcome::kNotSent, 0, 0, 1117},
        // Registers that come back with GOOD status are read all the same.
        AtaReturnCase{"good_with_registers",
                      [] {
                        // Descriptor registers with GOOD status are still read: ERR set in 0x51
                        // gives kDeviceError.
                        SgAnswer a = AtaReturn(0x04, 0x51);
                        a.status = 0;
                        return a;
                      }(),
                      DeviceOutcome::kDeviceError, 0x51, 0x04, 0},
        AtaReturnCase{"negative_residual", SgAnswer{.resid = -1}, DeviceOutcome::kNotSent, 0, 0, 1117}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxBackendTest, Extended48BitRegistersComeBackIntoThePreviousTaskFile) {
  DriveContext ctx = Open(0, IF_ATA);
  kernel.sgAnswer = [](const SgCall&) { return AtaReturn(0x00, 0x50, true); };
  winio::ATA_PASS_THROUGH_DIRECT request{};
  Bytes data(512);
  request.Length = sizeof request;
  // A 48-bit data-in request, so the EXTEND byte in the answer matters.
  request.AtaFlags = winio::kAtaFlagsDataIn | winio::kAtaFlags48BitCommand;
  request.DataTransferLength = 512;
  request.TimeOutValue = 10;
  request.DataBuffer = reinterpret_cast<std::uintptr_t>(data.data());
  // Index 6 of the task file is the command byte.
  request.CurrentTaskFile[6] = 0xFC;
  std::uint32_t returned = 0;
  ASSERT_TRUE(platform::DeviceIoControl(ctx.deviceHandle, winio::kIoctlAtaPassThroughDirect, &request,
                                        sizeof request, &request, sizeof request, &returned));
  // CurrentTaskFile gets the low halves, error 0x00, count 0x34, LBA 0x78, 0xBC and 0xF0, device
  // 0xE0 and status 0x50; PreviousTaskFile gets the high halves 0x12, 0x56, 0x9A and 0xDE at the
  // same positions, with zeros elsewhere.
  EXPECT_EQ(Bytes(request.CurrentTaskFile, request.CurrentTaskFile + 8),
            (Bytes{0x00, 0x34, 0x78, 0xBC, 0xF0, 0xE0, 0x50, 0x00}));
  EXPECT_EQ(Bytes(request.PreviousTaskFile, request.PreviousTaskFile + 8),
            (Bytes{0x00, 0x12, 0x56, 0x9A, 0xDE, 0x00, 0x00, 0x00}));
}

// ---------------------------------------------------------------------------
// NVMe
// ---------------------------------------------------------------------------

Bytes IdentifyController(std::uint8_t frmw, std::uint16_t oacs, const std::string& revision) {
  // A 4096-byte Identify Controller with only three fields set: the firmware revision in bytes
  // 64-71, OACS little-endian in 256-257 and FRMW in 260.
  Bytes id(4096, 0);
  std::memcpy(&id[64], revision.data(), std::min<std::size_t>(revision.size(), 8));
  // OACS bit 2 (0x0004) announces firmware download and commit.
  id[256] = static_cast<std::uint8_t>(oacs);
  id[257] = static_cast<std::uint8_t>(oacs >> 8);
  id[260] = frmw;
  return id;
}

TEST_F(LinuxBackendTest, StorageProtocolCommandBecomesAnAdminCommand) {
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [](const NvmeCall&) {
    return NvmeAnswer{.result = 0xCAFE, .dataIn = Bytes(4096, 0x77)};
  };
  // 0xC2 has direction bits 10, a read; nsid 1 and CDW10-15 go out as given.
  NvmeCommand read = MakeNvmeCommand(0xC2, 1, 0x400, 0x11, 0x22, 0x33, 0x44, 0x55);
  Bytes data(100);
  // A 100-byte buffer, yet the command moves 4096 bytes and only the first 100 reach the caller.
  EXPECT_EQ(SendStorageCommand(
                &ctx, NvmeExchange{CopyNvmeCommand(read.data(), 64), data.data(), 100, kNvmeFromDrive}),
            1);
  EXPECT_EQ(data, Bytes(100, 0x77));
  const NvmeCommand write = MakeNvmeCommand(0xC1, 0, 0x400);
  Bytes payload(8192, 0x42);
  // The exchange's queue selector of 1 sends this write on the I/O queue; the 7 arrives as 7000
  // ms.
  EXPECT_EQ(
      SendStorageCommandChecked(
          &ctx, NvmeExchange{CopyNvmeCommand(write.data(), 64), payload.data(), 8192, kNvmeToDrive, 1}, 7, 1),
      1);
  ASSERT_EQ(kernel.nvme.size(), 2u);
  const nvme_passthru_cmd& r = kernel.nvme[0].cmd;
  // No queue selector means the admin queue.
  EXPECT_EQ(kernel.nvme[0].request, static_cast<unsigned long>(NVME_IOCTL_ADMIN_CMD));
  EXPECT_EQ(r.opcode, 0xC2);
  EXPECT_EQ(r.nsid, 1u);
  EXPECT_EQ((std::array<std::uint32_t, 6>{r.cdw10, r.cdw11, r.cdw12, r.cdw13, r.cdw14, r.cdw15}),
            (std::array<std::uint32_t, 6>{0x400, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(r.data_len, 4096u);  // short reads transfer 4,096 bytes
  EXPECT_EQ(r.timeout_ms, 10000u);
  EXPECT_EQ(kernel.nvme[1].request, static_cast<unsigned long>(NVME_IOCTL_IO_CMD));  // queue selector set
  EXPECT_EQ(kernel.nvme[1].cmd.data_len, 8192u);
  EXPECT_EQ(kernel.nvme[1].dataOut, payload);
  EXPECT_EQ(kernel.nvme[1].cmd.timeout_ms, 7000u);
}

TEST_F(LinuxBackendTest, NvmeStatusReachesReturnStatusAndErrorCode) {
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [](const NvmeCall&) {
    return NvmeAnswer{.status = 0x4001, .result = 7};
  };  // DNR, invalid opcode
  // A 144-byte area for the Windows header and command, then a 4096-byte data area; the data
  // offset points at 144.
  Bytes request(144 + 4096, 0);
  winio::PutLe32(&request[winio::spc::kVersion], 1);
  winio::PutLe32(&request[winio::spc::kLength], 84);
  winio::PutLe32(&request[winio::spc::kProtocolType], 3);
  winio::PutLe32(&request[winio::spc::kCommandLength], 64);
  winio::PutLe32(&request[winio::spc::kDataFromDeviceTransferLength], 4096);
  winio::PutLe32(&request[winio::spc::kDataFromDeviceBufferOffset], 144);
  winio::PutLe32(&request[winio::spc::kTimeOutValue], 10);
  winio::PutLe32(&request[winio::spc::kCommandSpecific], 1);
  // Direction bits 10: a read from the drive.
  request[winio::spc::kCommand] = 0xC6;
  std::uint32_t returned = 0;
  ASSERT_TRUE(platform::DeviceIoControl(ctx.deviceHandle, winio::kIoctlStorageProtocolCommand, request.data(),
                                        request.size(), request.data(), request.size(), &returned));
  // A nonzero NVMe status gives ReturnStatus 2 with the whole status in ErrorCode, and the
  // completion's DW0, 7, lands at byte 64 of the request.
  EXPECT_EQ(winio::GetLe32(&request[winio::spc::kReturnStatus]), 2u);
  EXPECT_EQ(winio::GetLe32(&request[winio::spc::kErrorCode]), 0x4001u);
  EXPECT_EQ(winio::GetLe32(&request[64]), 7u);
}

TEST_F(LinuxBackendTest, IdentifyAndLogPagesThroughTheStorageQuery) {
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [](const NvmeCall& call) {
    // Told apart by opcode: 0x06 is Identify, anything else the log page.
    if (call.cmd.opcode == 0x06) return NvmeAnswer{.dataIn = IdentifyController(0x02, 0x0004, "1.0")};
    return NvmeAnswer{.dataIn = Bytes(4096, 0xC1)};
  };
  Bytes id(4096);
  ASSERT_EQ(IdentifyDevice(&ctx, id.data(), 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[64]), 3), "1.0");
  Bytes log(4096);
  ASSERT_EQ(NvmeGetLogPage(&ctx, log.data(), 4096, 0xC1, 0, 0, 0, nullptr), 1);
  EXPECT_EQ(log, Bytes(4096, 0xC1));
  ASSERT_EQ(kernel.nvme.size(), 2u);
  EXPECT_EQ(kernel.nvme[0].cmd.opcode, 0x06);
  // CNS 1 asks for the controller structure, sent with nsid 0.
  EXPECT_EQ(kernel.nvme[0].cmd.cdw10, 1u);
  EXPECT_EQ(kernel.nvme[0].cmd.nsid, 0u);
  EXPECT_EQ(kernel.nvme[0].cmd.data_len, 4096u);
  EXPECT_EQ(kernel.nvme[1].cmd.opcode, 0x02);
  // All namespaces.
  EXPECT_EQ(kernel.nvme[1].cmd.nsid, 0xFFFFFFFFu);
  // CDW10 holds the dword count less one above the log id: 4096 bytes are 1024 dwords, so 0x3FF <<
  // 16 | 0xC1 = 0x03FF00C1.
  EXPECT_EQ(kernel.nvme[1].cmd.cdw10, 0x03FF00C1u);
  EXPECT_EQ(kernel.nvme[1].cmd.data_len, 4096u);
}

TEST_F(LinuxBackendTest, FirmwareInformationFromIdentifyAndTheSlotLog) {
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [](const NvmeCall& call) {
    // FRMW 0x07: bit 0 marks slot 1 read-only and bits 3:1 give three slots, matching slotCount 3
    // and readOnly {1, 0, 0}.
    if (call.cmd.opcode == 0x06) return NvmeAnswer{.dataIn = IdentifyController(0x07, 0x0004, "1.0")};
    Bytes slots(512, 0);
    slots[0] = 0x12;  // running slot 2, slot 1 after the next reset
    // Revisions are 8 bytes each from byte 8, slot 1 at 8 and slot 2 at 16.
    std::memcpy(&slots[8], "REV1", 4);
    std::memcpy(&slots[16], "REV2", 4);
    return NvmeAnswer{.dataIn = slots};
  };
  FirmwareSlotInfo info;
  ASSERT_EQ(StorageFwGetInfo(&ctx, &info), 1);
  EXPECT_EQ(info.upgradeSupport, 1);
  EXPECT_EQ(info.slotCount, 3);
  EXPECT_EQ(info.entryCount, 3);
  EXPECT_EQ(
      (std::array<int, 3>{info.slots[0].slotNumber, info.slots[1].slotNumber, info.slots[2].slotNumber}),
      (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ((std::array<int, 3>{info.slots[0].readOnly, info.slots[1].readOnly, info.slots[2].readOnly}),
            (std::array<int, 3>{1, 0, 0}));
  ASSERT_EQ(kernel.nvme.size(), 2u);
  // 512 bytes are 128 dwords: 127 << 16 | 3.
  EXPECT_EQ(kernel.nvme[1].cmd.cdw10, 0x007F0003u);  // firmware slot log, 512 bytes
}

TEST_F(LinuxBackendTest, FirmwareDownloadSendsImageDownloadInDwords) {
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  Bytes chunk(37856, 0x6B);
  // 37856 bytes are 9464 dwords, so CDW10 holds 9463 = 0x24F7; offset 262144 bytes is 65536
  // dwords, 0x10000 in CDW11.
  ASSERT_EQ(StorageFwDownloadChunk(&ctx, 1, 262144, chunk.data(), 37856), 1);
  ASSERT_EQ(kernel.nvme.size(), 1u);
  EXPECT_EQ(kernel.nvme[0].cmd.opcode, 0x11);
  EXPECT_EQ(kernel.nvme[0].cmd.cdw10, 0x24F7u);
  EXPECT_EQ(kernel.nvme[0].cmd.cdw11, 0x10000u);
  EXPECT_EQ(kernel.nvme[0].dataOut, chunk);
  kernel.nvmeAnswer = [](const NvmeCall&) { return NvmeAnswer{.status = 0x0107}; };  // overlapping range
  // Any nonzero status fails the chunk with kErrorIoDevice.
  EXPECT_EQ(StorageFwDownloadChunk(&ctx, 1, 0, chunk.data(), 4096), 0);
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
}

struct CommitCase {
  const char* name;
  std::uint32_t cdw10;  // what the caller means
  std::uint8_t frmw;    // Identify Controller FRMW
  int commitStatus;     // the drive's answer
  // The CDW10 the commit must carry.
  std::uint32_t sentCdw10;
  // StorageFwActivate's return: 1 success, 0 failure.
  int result;
};

class LinuxCommit : public LinuxBackendTest, public testing::WithParamInterface<CommitCase> {};

// CDW10 bits 2:0 are the slot and 5:3 the commit action: 9 is slot 1 with action 1, 0x19 slot 1
// with action 3. The table shows FRMW bit 4 (0x10) choosing between them: with 0x12 the caller's 9
// goes out as 0x19, with 0x02 even 25 goes out as 9.
TEST_P(LinuxCommit, ActivationBecomesTheCommitItMeans) {
  const CommitCase& c = GetParam();
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [&](const NvmeCall& call) {
    // Identify comes first, so nvme[1] is the commit.
    if (call.cmd.opcode == 0x06) return NvmeAnswer{.dataIn = IdentifyController(c.frmw, 0x0004, "1.0")};
    return NvmeAnswer{.status = c.commitStatus};
  };
  EXPECT_EQ(StorageFwActivate(&ctx, c.cdw10, nullptr), c.result);
  ASSERT_EQ(kernel.nvme.size(), 2u);
  EXPECT_EQ(kernel.nvme[1].cmd.opcode, 0x10);
  EXPECT_EQ(kernel.nvme[1].cmd.cdw10, c.sentCdw10);
}

// 0x010B and 0x4111 still count as success, the image taking effect after a reset; 0x0107 and
// 0x4106 fail. 0x1010B and 0x810B match 0x010B in their low bits but carry bits above the 15-bit
// field, so they fail.
INSTANTIATE_TEST_SUITE_P(Table, LinuxCommit,
                         testing::Values(CommitCase{"replace_at_reset", 9, 0x02, 0, 0x09, 1},
                                         // The device layer never asks for the image already in
                                         // the slot after a download: 25 on a drive that needs a
                                         // reset is a replace at the next reset.
                                         CommitCase{"now_value_needing_reset", 25, 0x02, 0, 0x09, 1},
                                         CommitCase{"without_reset", 9, 0x12, 0, 0x19, 1},
                                         CommitCase{"needs_conventional_reset", 9, 0x02, 0x010B, 0x09, 1},
                                         CommitCase{"needs_reset_with_dnr", 9, 0x02, 0x4111, 0x09, 1},
                                         CommitCase{"invalid_image", 9, 0x02, 0x0107, 0x09, 0},
                                         CommitCase{"invalid_slot", 9, 0x02, 0x4106, 0x09, 0},
                                         // No status field holds more than 15 bits: a larger
                                         // answer is not "needs a reset".
                                         CommitCase{"status_beyond_the_field", 9, 0x02, 0x1010B, 0x09, 0},
                                         CommitCase{"status_bit_15", 9, 0x02, 0x810B, 0x09, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refused before anything reaches the drive
// ---------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  int drive;  // 0 sda, 1 nvme0n1
  std::uint32_t code;
  std::function<Bytes(std::uint8_t* data)> request;
  // The Windows code LastError must give.
  std::uint32_t lastError;
  std::uint32_t inCut = 0;  // the input is this much shorter than the request
  bool noOutput = false;    // no output buffer at all
};

class LinuxRefusal : public LinuxBackendTest, public testing::WithParamInterface<RefusalCase> {};

// Each row builds a Windows request the back end must reject with lastError before any SG_IO or
// NVMe ioctl is made.
TEST_P(LinuxRefusal, NothingIsSent) {
  const RefusalCase& c = GetParam();
  // Drive 0 is sda opened as ATA, drive 1 nvme0n1 opened as NVMe.
  DriveContext ctx = Open(c.drive, c.drive == 0 ? IF_ATA : IF_NVME_STORAGE);
  // Direct-form rows point DataBuffer here, a real 4096-byte buffer, so only the request's own
  // fields can cause the refusal.
  std::array<std::uint8_t, 4096> data{};
  Bytes request = c.request(data.data());
  std::uint32_t returned = 0;
  const auto size = static_cast<std::uint32_t>(request.size());
  // One vector serves as input and output: inCut shortens only the input, and noOutput gives 0
  // output bytes.
  EXPECT_FALSE(platform::DeviceIoControl(ctx.deviceHandle, c.code, request.data(), size - c.inCut,
                                         request.data(), c.noOutput ? 0 : size, &returned));
  EXPECT_EQ(platform::LastError(), c.lastError);
  EXPECT_TRUE(kernel.sg.empty());
  EXPECT_TRUE(kernel.nvme.empty());
}

template <typename T>
Bytes AsBytes(const T& value, std::size_t extra = 0) {
  // The structure's bytes followed by extra zero bytes, room for sense or buffered data.
  Bytes b(sizeof value + extra, 0);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

// A direct ATA request that looks valid, IDENTIFY DEVICE (0xEC) in the command byte and a 10 s
// timeout, with flags and length as given; each row breaks one field.
winio::ATA_PASS_THROUGH_DIRECT Aptd(std::uint16_t flags, std::uint32_t length, std::uint8_t* data) {
  winio::ATA_PASS_THROUGH_DIRECT a{};
  a.Length = sizeof a;
  a.AtaFlags = flags;
  a.DataTransferLength = length;
  a.TimeOutValue = 10;
  a.DataBuffer = reinterpret_cast<std::uintptr_t>(data);
  a.CurrentTaskFile[6] = 0xEC;
  return a;
}

// An NVMe protocol command: 144 bytes of header and command, then 4096 bytes of data, both data
// offsets at 144; byte1 sets the command's second byte, which holds the FUSE and PSDT bits.
Bytes ProtocolCommand(std::uint8_t opcode, std::uint32_t toLength, std::uint32_t fromLength,
                      std::uint8_t byte1 = 0) {
  Bytes r(144 + 4096, 0);
  winio::PutLe32(&r[winio::spc::kVersion], 1);
  winio::PutLe32(&r[winio::spc::kLength], 84);
  winio::PutLe32(&r[winio::spc::kProtocolType], 3);
  winio::PutLe32(&r[winio::spc::kCommandLength], 64);
  winio::PutLe32(&r[winio::spc::kDataToDeviceTransferLength], toLength);
  winio::PutLe32(&r[winio::spc::kDataFromDeviceTransferLength], fromLength);
  winio::PutLe32(&r[winio::spc::kDataToDeviceBufferOffset], 144);
  winio::PutLe32(&r[winio::spc::kDataFromDeviceBufferOffset], 144);
  winio::PutLe32(&r[winio::spc::kTimeOutValue], 10);
  winio::PutLe32(&r[winio::spc::kCommandSpecific], 1);
  r[winio::spc::kCommand] = opcode;
  r[winio::spc::kCommand + 1] = byte1;
  return r;
}

// A firmware download request: a 40-byte header giving 40 at 0, the total size at 4, 1 at 8 and
// the 64-bit offset and length at 16 and 24, with 4096 bytes of image behind it.
Bytes FirmwareDownload(std::uint64_t offset, std::uint64_t length) {
  Bytes r(40 + 4096, 0);
  winio::PutLe32(&r[0], 40);
  winio::PutLe32(&r[4], static_cast<std::uint32_t>(r.size()));
  winio::PutLe32(&r[8], 1);
  winio::PutLe64(&r[16], offset);
  winio::PutLe64(&r[24], length);
  return r;
}

// ATA flags: 0x02 data in, 0x04 data out; 0x06 both, 0x00 with a length, 0x02 with length 0 and
// 0x42 with an unknown bit are refused, as is a Length 8 bytes short. Each gets 87.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxRefusal,
    testing::Values(RefusalCase{"ata_in_and_out", 0, winio::kIoctlAtaPassThroughDirect,
                                [](std::uint8_t* d) { return AsBytes(Aptd(0x06, 512, d)); }, 87},
                    RefusalCase{"ata_data_without_direction", 0, winio::kIoctlAtaPassThroughDirect,
                                [](std::uint8_t* d) { return AsBytes(Aptd(0x00, 512, d)); }, 87},
                    RefusalCase{"ata_direction_without_data", 0, winio::kIoctlAtaPassThroughDirect,
                                [](std::uint8_t* d) { return AsBytes(Aptd(0x02, 0, d)); }, 87},
                    RefusalCase{"ata_unknown_flag", 0, winio::kIoctlAtaPassThroughDirect,
                                [](std::uint8_t* d) { return AsBytes(Aptd(0x42, 512, d)); }, 87},
                    RefusalCase{"ata_wrong_length_field", 0, winio::kIoctlAtaPassThroughDirect,
                                [](std::uint8_t* d) {
                                  auto a = Aptd(0x02, 512, d);
                                  a.Length = sizeof a - 8;  // the other width's layout
                                  return AsBytes(a);
                                },
                                87},
                    RefusalCase{"ata_buffered_data_outside", 0, winio::kIoctlAtaPassThrough,
                                [](std::uint8_t*) {
                                  // 512 bytes asked for, but only 256 bytes lie behind the
                                  // structure.
                                  winio::ATA_PASS_THROUGH_EX a{};
                                  a.Length = sizeof a;
                                  a.AtaFlags = winio::kAtaFlagsDataIn;
                                  a.DataTransferLength = 512;
                                  a.DataBufferOffset = sizeof a;
                                  return AsBytes(a, 256);
                                },
                                87},
                    RefusalCase{"scsi_cdb_too_long", 0, winio::kIoctlScsiPassThroughDirect,
                                [](std::uint8_t*) {
                                  winio::SCSI_PASS_THROUGH_DIRECT s{};
                                  s.Length = sizeof s;
                                  // The Windows structure holds at most 16 CDB bytes.
                                  s.CdbLength = 17;
                                  return AsBytes(s, 36);
                                },
                                87},
                    RefusalCase{"scsi_data_unspecified", 0, winio::kIoctlScsiPassThroughDirect,
                                [](std::uint8_t* d) {
                                  winio::SCSI_PASS_THROUGH_DIRECT s{};
                                  s.Length = sizeof s;
                                  s.CdbLength = 16;
                                  // 2 is neither data in (1) nor data out (0).
                                  s.DataIn = 2;
                                  s.DataTransferLength = 512;
                                  s.DataBuffer = reinterpret_cast<std::uintptr_t>(d);
                                  return AsBytes(s, 36);
                                },
                                87},
                    RefusalCase{"scsi_sense_outside", 0, winio::kIoctlScsiPassThroughDirect,
                                [](std::uint8_t*) {
                                  winio::SCSI_PASS_THROUGH_DIRECT s{};
                                  s.Length = sizeof s;
                                  s.CdbLength = 16;
                                  s.SenseInfoLength = 32;
                                  // 32 bytes of sense at sizeof s + 8 reach sizeof s + 40, beyond
                                  // the 36 bytes that follow the structure.
                                  s.SenseInfoOffset = sizeof s + 8;
                                  return AsBytes(s, 36);
                                },
                                87},
                    RefusalCase{"nvme_request_on_sata_disk", 0, winio::kIoctlStorageProtocolCommand,
                                [](std::uint8_t*) { return ProtocolCommand(0xC2, 0, 4096); }, 50},
                    RefusalCase{"scsi_request_on_nvme_disk", 1, winio::kIoctlScsiPassThroughDirect,
                                [](std::uint8_t*) {
                                  winio::SCSI_PASS_THROUGH_DIRECT s{};
                                  s.Length = sizeof s;
                                  s.CdbLength = 16;
                                  return AsBytes(s, 36);
                                },
                                50},
                    RefusalCase{"miniport_request", 1, winio::kIoctlScsiMiniport,
                                [](std::uint8_t*) { return Bytes(200, 0); }, 50},
                    RefusalCase{"read_with_a_write_opcode", 1, winio::kIoctlStorageProtocolCommand,
                                [](std::uint8_t*) { return ProtocolCommand(0xC1, 0, 4096); }, 87},
                    RefusalCase{"write_with_a_read_opcode", 1, winio::kIoctlStorageProtocolCommand,
                                [](std::uint8_t*) { return ProtocolCommand(0xC2, 4096, 0); }, 87},
                    RefusalCase{"data_both_ways", 1, winio::kIoctlStorageProtocolCommand,
                                [](std::uint8_t*) { return ProtocolCommand(0xC3, 4096, 4096); }, 87},
                    RefusalCase{"fused_or_sgl_bits", 1, winio::kIoctlStorageProtocolCommand,
                                [](std::uint8_t*) { return ProtocolCommand(0xC2, 0, 4096, 0x40); }, 87},
                    RefusalCase{"download_not_in_dwords", 1, winio::kIoctlStorageFirmwareDownload,
                                [](std::uint8_t*) { return FirmwareDownload(0, 4094); }, 87},
                    RefusalCase{"download_offset_not_in_dwords", 1, winio::kIoctlStorageFirmwareDownload,
                                [](std::uint8_t*) { return FirmwareDownload(2, 4096); }, 87},
                    RefusalCase{"download_beyond_the_request", 1, winio::kIoctlStorageFirmwareDownload,
                                [](std::uint8_t*) { return FirmwareDownload(0, 8192); }, 87},
                    // An offset that wraps past the end of the address space lands
                    // before the request: the room behind the offset is what counts.
                    RefusalCase{"ata_buffered_offset_wraps", 0, winio::kIoctlAtaPassThrough,
                                [](std::uint8_t*) {
                                  winio::ATA_PASS_THROUGH_EX a{};
                                  a.Length = sizeof a;
                                  a.AtaFlags = winio::kAtaFlagsDataIn;
                                  a.DataTransferLength = 512;
                                  // offset + 412 wraps to 0, so offset + 512 wraps to 100, a place
                                  // inside the request; an end check made by adding would let it
                                  // pass.
                                  a.DataBufferOffset = std::numeric_limits<std::uintptr_t>::max() - 411;
                                  a.CurrentTaskFile[6] = 0xEC;
                                  return AsBytes(a, 256);
                                },
                                87},
                    RefusalCase{"ata_buffered_length_past_the_end", 0, winio::kIoctlAtaPassThrough,
                                [](std::uint8_t*) {
                                  winio::ATA_PASS_THROUGH_EX a{};
                                  a.Length = sizeof a;
                                  a.AtaFlags = winio::kAtaFlagsDataOut;
                                  // 0xFFFFFFFF bytes asked for behind the structure, with only 256
                                  // there.
                                  a.DataTransferLength = 0xFFFFFFFF;
                                  a.DataBufferOffset = sizeof a;
                                  a.CurrentTaskFile[6] = 0xEC;
                                  return AsBytes(a, 256);
                                },
                                87},
                    // The structure must be in the input: the output's size says nothing
                    // about what the caller wrote.
                    RefusalCase{"scsi_input_shorter_than_its_structure", 0,
                                winio::kIoctlScsiPassThroughDirect,
                                [](std::uint8_t*) {
                                  winio::SCSI_PASS_THROUGH_DIRECT s{};
                                  s.Length = sizeof s;
                                  // A valid 6-byte CDB, so only the short input can fail it; with
                                  // 36 extra bytes and a cut of 44 the input ends 8 bytes short of
                                  // the structure.
                                  s.CdbLength = 6;
                                  return AsBytes(s, 36);
                                },
                                87, 36 + 8},
                    RefusalCase{"ata_input_shorter_than_its_structure", 0, winio::kIoctlAtaPassThroughDirect,
                                [](std::uint8_t* d) { return AsBytes(Aptd(0x02, 512, d), 16); }, 87, 16 + 8},
                    // No room for the SCSI status: a CHECK CONDITION could not be told.
                    RefusalCase{"scsi_without_output", 0, winio::kIoctlScsiPassThroughDirect,
                                [](std::uint8_t*) {
                                  winio::SCSI_PASS_THROUGH_DIRECT s{};
                                  s.Length = sizeof s;
                                  // A valid request with no output room at all.
                                  s.CdbLength = 6;
                                  return AsBytes(s, 36);
                                },
                                87, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinuxErrors, ErrnoValuesNameTheirWindowsCodes) {
  // errno values beside the Windows codes LastError reports for them.
  const std::pair<int, std::uint32_t> table[] = {
      {EACCES, 5},    {EPERM, 5},  {ENOENT, 2},      {ENODEV, 55}, {ENXIO, 55},      {EINVAL, 87},
      {ENOTTY, 1},    {EIO, 1117}, {ETIMEDOUT, 121}, {EBUSY, 170}, {EOPNOTSUPP, 50}, {EBADF, 6},
      {ENOBUFS, 122}, {ENOMEM, 8}, {EINTR, 995},     {EROFS, 19},  {ENOMEDIUM, 21},  {EXDEV, 31}};
  // The errno is printed on a mismatch, so a failing row names itself.
  for (const auto& [e, code] : table) EXPECT_EQ(platform::linux_io::WindowsErrorFor(e), code) << e;
}

// ---------------------------------------------------------------------------
// Answers no NVMe driver gives
// ---------------------------------------------------------------------------

struct NvmeOddAnswerCase {
  const char* name;
  NvmeAnswer answer;
  std::uint32_t lastError;
};

class LinuxNvmeOddAnswer : public LinuxBackendTest, public testing::WithParamInterface<NvmeOddAnswerCase> {};

// For each odd answer, IdentifyDevice must fail with 1117, and the protocol command must fail or
// report a ReturnStatus other than success.
TEST_P(LinuxNvmeOddAnswer, IsAFailedRequestNeverASuccess) {
  const NvmeOddAnswerCase& c = GetParam();
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [&](const NvmeCall&) { return c.answer; };
  Bytes id(4096);
  EXPECT_EQ(IdentifyDevice(&ctx, id.data(), 1), 0);
  EXPECT_EQ(platform::LastError(), c.lastError);
  Bytes request = ProtocolCommand(0xC2, 0, 4096);
  std::uint32_t returned = 0;
  const auto size = static_cast<std::uint32_t>(request.size());
  const bool ok = platform::DeviceIoControl(ctx.deviceHandle, winio::kIoctlStorageProtocolCommand,
                                            request.data(), size, request.data(), size, &returned);
  EXPECT_TRUE(!ok || winio::GetLe32(&request[winio::spc::kReturnStatus]) != winio::spc::kStatusSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinuxNvmeOddAnswer,
    testing::Values(NvmeOddAnswerCase{"status_above_16_bits", NvmeAnswer{.status = 0x10000}, 1117},
                    NvmeOddAnswerCase{"status_above_the_field", NvmeAnswer{.status = 0x8000}, 1117},
                    NvmeOddAnswerCase{"int_max", NvmeAnswer{.status = INT_MAX}, 1117},
                    NvmeOddAnswerCase{"int_min", NvmeAnswer{.error = INT_MIN}, 1117},
                    NvmeOddAnswerCase{"errno_out_of_range", NvmeAnswer{.error = 100000}, 1117}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxBackendTest, OpenAnsweredWithInt_minFailsAsAnIoError) {
  // The value the seam cannot negate, answered by open.
  kernel.openError = INT_MIN;
  EXPECT_EQ(platform::OpenDevice("\\\\.\\PHYSICALDRIVE1"), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
}

// The firmware information claims no more slots than the answer holds.
struct FirmwareInfoRoomCase {
  std::uint32_t outSize;
  std::uint8_t slotCount;   // byte 9
  std::uint32_t sizeField;  // bytes 4-7
  std::uint32_t returned;
};

class LinuxFirmwareInfoRoom : public LinuxBackendTest,
                              public testing::WithParamInterface<FirmwareInfoRoomCase> {};

// The answer is a 24-byte header plus 32 bytes per slot; the slot count at byte 9 and the size at
// bytes 4-7 must stay within what was returned.
TEST_P(LinuxFirmwareInfoRoom, SlotsCountedAreSlotsHeld) {
  const FirmwareInfoRoomCase& c = GetParam();
  DriveContext ctx = Open(1, IF_NVME_STORAGE);
  kernel.nvmeAnswer = [](const NvmeCall& call) {
    // FRMW 0x0E: bits 3:1 give seven slots, bit 0 clear.
    if (call.cmd.opcode == 0x06) return NvmeAnswer{.dataIn = IdentifyController(0x0E, 0x0004, "1.0")};
    return NvmeAnswer{.dataIn = Bytes(512, 0)};
  };  // seven slots
  // A 16-byte query holding 16 at 0 and 4 and 1 at 8.
  Bytes query(16, 0);
  winio::PutLe32(&query[0], 16);
  winio::PutLe32(&query[4], 16);
  winio::PutLe32(&query[8], 1);
  // Filled with 0xEE, so bytes that were not written stand apart from written zeros.
  Bytes answer(c.outSize, 0xEE);
  std::uint32_t returned = 0;
  ASSERT_TRUE(platform::DeviceIoControl(ctx.deviceHandle, winio::kIoctlStorageFirmwareGetInfo, query.data(),
                                        16, answer.data(), c.outSize, &returned));
  EXPECT_EQ(returned, c.returned);
  EXPECT_EQ(answer[9], c.slotCount);
  EXPECT_EQ(winio::GetLe32(&answer[4]), c.sizeField);
  // Never more slots than the returned bytes hold.
  EXPECT_LE(24 + 32 * std::size_t{answer[9]}, returned);
}

// 24 bytes hold no slot; 55 bytes fall short of 24 + 32 = 56, so still none; 88 = 24 + 2 * 32
// holds two; 248 holds all seven, and 300 bytes of room still return 248.
INSTANTIATE_TEST_SUITE_P(Table, LinuxFirmwareInfoRoom,
                         testing::Values(FirmwareInfoRoomCase{24, 0, 24, 24},
                                         FirmwareInfoRoomCase{55, 0, 24, 24},
                                         FirmwareInfoRoomCase{88, 2, 88, 88},
                                         FirmwareInfoRoomCase{248, 7, 248, 248},
                                         FirmwareInfoRoomCase{300, 7, 248, 248}));

// ---------------------------------------------------------------------------
// Listings from odd and crafted sysfs trees
// ---------------------------------------------------------------------------

// The model line each disk gets: one line per drive, whatever its strings
// hold, so that the drive numbers and the models pair up.
struct ModelTextCase {
  const char* name;
  // Written into sdb's device directory.
  std::vector<std::pair<std::string, std::string>> files;  // of sdb's device
  // The model line expected for sdb, without its newline.
  std::string model;
};

class LinuxModelText : public testing::TestWithParam<ModelTextCase> {};

// sda and sdc sit around the odd sdb: three IDs and the neighbours' lines in place show the odd
// text split no line.
TEST_P(LinuxModelText, OneLineAPairedDrive) {
  const ModelTextCase& c = GetParam();
  SysfsTree tree;
  tree.AddDisk("sda", "pci0/ata1/host0/target0:0:0/0:0:0:0", {{"vendor", "ATA\n"}, {"model", "First\n"}});
  tree.AddDisk("sdb", "pci0/ata2/host1/target1:0:0/1:0:0:0", c.files);
  tree.AddDisk("sdc", "pci0/ata3/host2/target2:0:0/2:0:0:0", {{"vendor", "ATA\n"}, {"model", "Third\n"}});
  auto ids = platform::linux_io::AnswerDriveQuery(kDeviceIdQuery, tree.roots());
  auto models = platform::linux_io::AnswerDriveQuery(kModelQuery, tree.roots());
  ASSERT_TRUE(ids && models);
  EXPECT_EQ(ReadAll(*ids).size(), 3u);
  EXPECT_THAT(ReadAll(*models), testing::ElementsAre("First\n", c.model + "\n", "Third\n"));
}

// Controls and newlines never survive: "Evil\nFirst" gives "Evil First", "A\rB\x1b[2JC\x7f" gives
// "A B [2JC", a NUL gives a space, a model of controls only falls back to "sdb", and 300 M's are
// cut to 64.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxModelText,
    testing::Values(
        ModelTextCase{"newline_in_model", {{"vendor", "ATA\n"}, {"model", "Evil\nFirst\n"}}, "Evil First"},
        ModelTextCase{"newline_in_vendor", {{"vendor", "Br\nidge\n"}, {"model", "Box\n"}}, "Br idge Box"},
        ModelTextCase{
            "carriage_return_and_escape", {{"vendor", "ATA\n"}, {"model", "A\rB\x1b[2JC\x7f\n"}}, "A B [2JC"},
        ModelTextCase{"nul_inside", {{"vendor", "ATA\n"}, {"model", std::string("Ab\0cd\n", 6)}}, "Ab cd"},
        ModelTextCase{"vpd_model_with_newline", {{"vpd_pg89", VpdPage89("Long\nModel")}}, "Long Model"},
        ModelTextCase{"control_characters_only", {{"vendor", "ATA\n"}, {"model", "\n\r\t\x01\n"}}, "sdb"},
        // Longer than any drive's model: cut, still one line.
        ModelTextCase{"over_long_model",
                      {{"vendor", "ATA\n"}, {"model", std::string(300, 'M') + "\n"}},
                      std::string(64, 'M')}),
    [](const auto& info) { return std::string(info.param.name); });

// What a disk being removed, a crafted tree or an odd node answers: the
// listing goes on with the disk's name for a model, never stops, never
// throws, never blocks.
struct OddAttributeCase {
  const char* name;
  std::function<void(const std::string& modelPath)> make;
};

class LinuxOddAttribute : public testing::TestWithParam<OddAttributeCase> {};

TEST_P(LinuxOddAttribute, ModelFallsBackToTheName) {
  SysfsTree tree;
  tree.AddDisk("nvme0n1", "pci0/nvme/nvme0", {});
  tree.AddDisk("sda", "pci0/ata1/host0/target0:0:0/0:0:0:0", {{"vendor", "ATA\n"}});
  // The same odd node replaces each disk's model file; nvme0n1 had none, and sda only a vendor of
  // "ATA".
  GetParam().make(tree.roots().sys + "/devices/pci0/nvme/nvme0/model");
  GetParam().make(tree.roots().sys + "/devices/pci0/ata1/host0/target0:0:0/0:0:0:0/model");
  const auto disks = platform::linux_io::ListWholeDisks(tree.roots());
  ASSERT_EQ(disks.size(), 2u);
  // nvme0n1 is listed first, sda second.
  EXPECT_EQ(disks[0].model, "nvme0n1");
  EXPECT_EQ(disks[1].model, "sda");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinuxOddAttribute,
    testing::Values(
        OddAttributeCase{"directory", [](const std::string& p) { fs::create_directories(p); }},
        OddAttributeCase{"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        OddAttributeCase{"endless_device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
        OddAttributeCase{"dangling_link", [](const std::string& p) { fs::create_symlink(p + ".gone", p); }},
        OddAttributeCase{"unreadable",
                         [](const std::string& p) {
                           // Written first so the path exists as a file with content before its
                           // permissions are taken away.
                           std::ofstream(p) << "Secret\n";
                           fs::permissions(p, fs::perms::none);
                           if (::access(p.c_str(), R_OK) == 0) fs::remove(p);  // root reads anyway
                         }},
        OddAttributeCase{"larger_than_any_attribute",
                         [](const std::string& p) { std::ofstream(p) << std::string(1 << 20, 'M'); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinuxDisks, NamesWithNumbersBeyondTheirRangeAreNotDisks) {
  SysfsTree tree;
  // Controller and namespace numbers must be digits that fit in 32 bits, with nothing after them:
  // 4294967296 is 2^32, one past the range, while 4294967295 in nvme1n4294967295 is still
  // accepted.
  for (const char* name : {"nvme0n99999999999999999999", "nvme99999999999999999999n1", "nvme0n4294967296",
                           "nvme4294967296n1", "nvme0n", "nvmen1", "nvme0n1x"})
    tree.AddDisk(name, std::string("pci0/odd/") + name, {{"model", "Odd\n"}});
  tree.AddDisk("nvme1n4294967295", "pci0/nvme/nvme1", {{"model", "Last namespace\n"}});
  tree.AddDisk("sda", "pci0/ata1/host0/target0:0:0/0:0:0:0", {{"vendor", "ATA\n"}, {"model", "Disk\n"}});
  const auto disks = platform::linux_io::ListWholeDisks(tree.roots());
  std::vector<std::string> names;
  for (const auto& d : disks) names.push_back(d.name);
  // Of all the NVMe names only the one at the top of the range lists, before sda.
  EXPECT_THAT(names, testing::ElementsAre("nvme1n4294967295", "sda"));
}

}  // namespace
