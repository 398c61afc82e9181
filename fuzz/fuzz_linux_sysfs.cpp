// libFuzzer target: the Linux drive listing (ListWholeDisks, the answers to
// the drive-selection queries, SysfsScsiAddress, opening PHYSICALDRIVE0/1) on a
// sysfs tree built from the input in a temporary directory, removed after
// each run.
//
// Input: one record per /sys/block entry - a name (a kind byte picks an sd
// name, an NVMe name with numbers of any size, a hidden path node, a
// virtual disk or the raw bytes), what "device" is (a link to a SCSI address
// directory whose numbers come from the input, a link to nowhere, a
// directory, nothing), and its model, vendor and ATA Information VPD
// attributes (absent, a file of the input's bytes, one beyond any
// attribute's size, a directory, a FIFO, a link to an endless device, a
// dangling link).
//
// Findings, besides a crash or sanitizer report: a run that blocks (the
// run's timeout); a model line holding a control character, empty, or
// split into two lines; the two query answers with different line counts;
// a listed name that is no whole disk's; NVMe disks after SCSI disks; an
// open of a listed drive that reaches another node.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux_backend.h"

namespace {

namespace fs = std::filesystem;
using platform::linux_io::Roots;

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

class Stream {
 public:
  Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Text(std::size_t limit) {
    const std::size_t n = std::min<std::size_t>(Byte() % (limit + 1), size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return text;
  }
  std::string Number() {  // a decimal number of 1 to 24 digits
    const std::uint8_t kind = Byte();
    if (kind < 200) return std::to_string(kind % 20);
    std::string digits;
    for (int i = 0; i < 1 + kind % 24; ++i) digits += static_cast<char>('0' + Byte() % 10);
    return digits;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// open(2) of a node says block device; nothing else is asked of it.
class NodeKernel : public platform::linux_io::Kernel {
 public:
  int Open(const std::string& path, int) override {
    opened = path;
    return 3;
  }
  void Close(int) override {}
  bool IsBlockDevice(int) override { return true; }
  int Ioctl(int, unsigned long, void*) override { return -ENOTTY; }
  std::string opened;
};

// A directory entry name from raw bytes: no '/', no NUL, not "." or "..".
std::string EntryName(std::string raw) {
  for (char& c : raw)
    if (c == '/' || c == '\0') c = '_';
  if (raw.empty() || raw == "." || raw == "..") raw = "x" + raw;
  return raw.substr(0, 200);
}

std::string BlockName(Stream& in) {
  switch (in.Byte() % 8) {
    case 0:
    case 1: {
      std::string name = "sd";
      const std::uint8_t letters = 1 + in.Byte() % 3;
      for (int i = 0; i < letters; ++i) name += static_cast<char>('a' + in.Byte() % 26);
      return name;
    }
    case 2:
    case 3:
      return "nvme" + in.Number() + "n" + in.Number();
    case 4:
      return "nvme" + in.Number() + "c" + in.Number() + "n" + in.Number();
    case 5: {
      static const char* const kVirtual[] = {"loop0", "ram0", "zram0", "dm-0", "md0",
                                             "sr0",   "vda",  "nvme0", "sd"};
      return kVirtual[in.Byte() % std::size(kVirtual)];
    }
    default:
      return EntryName(in.Text(24));
  }
}

void MakeAttribute(Stream& in, const fs::path& path) {
  std::error_code ec;
  switch (in.Byte() % 10) {
    case 0:
      return;  // absent
    case 1:
      fs::create_directory(path, ec);
      return;
    case 2:
      ::mkfifo(path.c_str(), 0600);
      return;
    case 3:
      fs::create_symlink("/dev/zero", path, ec);
      return;
    case 4:
      fs::create_symlink(path.string() + ".gone", path, ec);
      return;
    case 5:
      std::ofstream(path, std::ios::binary) << std::string(4097 + in.Byte(), 'M');
      return;
    case 6: {  // an ATA Information VPD page with a model from the input
      std::string page(572, ' ');
      page[0] = 0;
      page[1] = static_cast<char>(0x89);
      const std::string model = in.Text(40);
      page.replace(60 + 54, model.size(), model);
      std::ofstream(path, std::ios::binary) << page;
      return;
    }
    default:
      std::ofstream(path, std::ios::binary) << in.Text(255);
      return;
  }
}

void BuildTree(Stream& in, const fs::path& root) {
  const fs::path block = root / "sys/block";
  fs::create_directories(block);
  fs::create_directories(root / "dev");
  for (int i = 0; i < 10 && !in.Empty(); ++i) {
    const std::string name = BlockName(in);
    std::error_code ec;
    if (!fs::create_directory(block / name, ec)) continue;  // taken already
    const std::uint8_t kind = in.Byte() % 5;
    if (kind == 4) continue;  // no device behind it
    const fs::path deviceLink = block / name / "device";
    if (kind == 3) {
      fs::create_symlink("../../devices/gone", deviceLink, ec);
      continue;
    }
    fs::path device;
    if (kind == 2) {
      device = deviceLink;  // a directory of its own
    } else {
      const std::string address =
          kind == 0 ? in.Number() + ":" + in.Number() + ":" + in.Number() + ":" + in.Number()
                    : EntryName(in.Text(20));
      const std::string relative = "devices/d" + std::to_string(i) + "/" + address;
      device = root / "sys" / relative;
      fs::create_symlink("../../" + relative, deviceLink, ec);
    }
    fs::create_directories(device, ec);
    MakeAttribute(in, device / "model");
    MakeAttribute(in, device / "vendor");
    MakeAttribute(in, device / "vpd_pg89");
  }
}

std::vector<std::string> Lines(platform::LineReader& reader) {
  std::vector<std::string> lines;
  char buffer[4096];  // the drive selection's line size
  while (reader.ReadLine(buffer, sizeof buffer)) lines.emplace_back(buffer);
  return lines;
}

bool IsScsiName(const std::string& name) {
  if (name.size() < 3 || name.compare(0, 2, "sd") != 0) return false;
  for (std::size_t i = 2; i < name.size(); ++i)
    if (name[i] < 'a' || name[i] > 'z') return false;
  return true;
}

constexpr const char* kDeviceIdQuery =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "DeviceID\"";
constexpr const char* kModelQuery =
    "powershell -Command \"Get-CimInstance -ClassName Win32_DiskDrive | Select-Object -ExpandProperty "
    "Model\"";

void Check(const Roots& roots) {
  const auto disks = platform::linux_io::ListWholeDisks(roots);
  bool scsiSeen = false;
  for (const auto& disk : disks) {
    std::uint32_t controller = 0, ns = 0;
    FUZZ_CHECK(disk.nvme == platform::linux_io::ParseNvmeName(disk.name, &controller, &ns));
    FUZZ_CHECK(disk.nvme || IsScsiName(disk.name));
    FUZZ_CHECK(!(disk.nvme && scsiSeen));  // NVMe namespaces first
    scsiSeen = scsiSeen || !disk.nvme;
    FUZZ_CHECK(!disk.model.empty() && disk.model.front() != ' ' && disk.model.back() != ' ');
    for (unsigned char c : disk.model) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    std::uint8_t address[4];
    platform::linux_io::SysfsScsiAddress(roots, disk, address);
  }
  const auto ids = platform::linux_io::AnswerDriveQuery(kDeviceIdQuery, roots);
  const auto models = platform::linux_io::AnswerDriveQuery(kModelQuery, roots);
  FUZZ_CHECK(ids && models);
  const std::vector<std::string> idLines = Lines(*ids), modelLines = Lines(*models);
  FUZZ_CHECK(idLines.size() == disks.size() && modelLines.size() == disks.size());
  for (std::size_t i = 0; i < disks.size(); ++i) FUZZ_CHECK(modelLines[i] == disks[i].model + "\n");

  // Opening each listed drive reaches its own node.
  NodeKernel kernel;
  platform::linux_io::Backend backend(kernel, roots);
  for (std::size_t i = 0; i < disks.size() && i < 2; ++i) {
    const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(i);
    const platform::Handle h = backend.Open(path.c_str());
    FUZZ_CHECK(h != platform::kInvalidHandle && kernel.opened == roots.dev + "/" + disks[i].name);
    backend.Close(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  // Memory-backed where there is such a file system: a run makes and removes
  // some forty nodes.
  static const std::string kBase = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = kBase + "/zf-fuzz-sysfs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  const fs::path root = pattern.c_str();
  Stream in(data, size);
  BuildTree(in, root);
  Check(Roots{(root / "sys").string(), (root / "dev").string()});
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) __builtin_trap();
  return 0;
}
