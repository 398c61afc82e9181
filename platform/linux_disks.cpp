// Linux: whole disks from sysfs, their models and SCSI addresses, and the
// answers to the drive-list queries of the drive selection.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/linux_backend.h"

namespace platform::linux_io {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) || c == '\0'; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && blank(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

bool AllOf(const std::string& text, std::size_t from, std::size_t to, int (*test)(int)) {
  if (from >= to || to > text.size()) return false;
  for (std::size_t i = from; i < to; ++i)
    if (!test(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool IsScsiDiskName(const std::string& name) {
  return name.size() > 2 && name.compare(0, 2, "sd") == 0 && AllOf(name, 2, name.size(), ::islower);
}

// "nvme<controller>n<namespace>"; the hidden per-path nodes ("nvme0c0n1") are
// not whole disks of their own.
bool ParseNvmeName(const std::string& name, unsigned long* controller, unsigned long* ns) {
  if (name.compare(0, 4, "nvme") != 0) return false;
  const std::size_t n = name.find('n', 4);
  if (n == std::string::npos || !AllOf(name, 4, n, ::isdigit) || !AllOf(name, n + 1, name.size(), ::isdigit))
    return false;
  *controller = std::stoul(name.substr(4, n - 4));
  *ns = std::stoul(name.substr(n + 1));
  return true;
}

// The sorted names, with numbers compared as numbers and the kernel's
// letter sequence kept: nvme0n2 < nvme0n10 < nvme1n1 < sda < sdz < sdaa.
bool DiskOrder(const Disk& a, const Disk& b) {
  if (a.nvme != b.nvme) return a.nvme;
  if (!a.nvme) return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  unsigned long ac = 0, an = 0, bc = 0, bn = 0;
  ParseNvmeName(a.name, &ac, &an);
  ParseNvmeName(b.name, &bc, &bn);
  return ac != bc ? ac < bc : an < bn;
}

// The full ATA model (IDENTIFY words 27-46) from the ATA Information VPD
// page, whose IDENTIFY data start at byte 60; the INQUIRY product field
// holds only its first 16 characters.
std::string AtaModelFromVpd(const std::string& page) {
  constexpr std::size_t kIdentifyStart = 60, kModelWord = 27, kModelWords = 20;
  if (page.size() < kIdentifyStart + 512 || static_cast<unsigned char>(page[1]) != 0x89) return {};
  std::string model;
  for (std::size_t w = 0; w < kModelWords; ++w) {
    const std::size_t at = kIdentifyStart + 2 * (kModelWord + w);
    model += page[at + 1];
    model += page[at];
  }
  return Trim(model);
}

std::string ModelOf(const Roots& roots, const Disk& disk) {
  const std::string device = roots.sys + "/block/" + disk.name + "/device/";
  std::string model;
  if (disk.nvme) {
    model = Trim(ReadFile(device + "model"));
  } else {
    model = AtaModelFromVpd(ReadFile(device + "vpd_pg89"));
    if (model.empty()) {
      const std::string vendor = Trim(ReadFile(device + "vendor"));
      model = Trim(ReadFile(device + "model"));
      if (!vendor.empty() && vendor != "ATA") model = model.empty() ? vendor : vendor + " " + model;
    }
  }
  // An empty line would be dropped by the listing and shift every later
  // model against its drive number.
  return model.empty() ? disk.name : model;
}

class LinesReader : public LineReader {
 public:
  explicit LinesReader(std::string text) : text_(std::move(text)) {}
  bool ReadLine(char* buffer, int size) override {
    if (size < 2 || next_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', next_);
    std::size_t take = (end == std::string::npos ? text_.size() : end + 1) - next_;
    take = std::min<std::size_t>(take, static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text_.data() + next_, take);
    buffer[take] = '\0';
    next_ += take;
    return true;
  }

 private:
  std::string text_;
  std::size_t next_ = 0;
};

}  // namespace

std::vector<Disk> ListWholeDisks(const Roots& roots) {
  std::vector<Disk> disks;
  DIR* dir = ::opendir((roots.sys + "/block").c_str());
  if (dir == nullptr) return disks;
  while (dirent* entry = ::readdir(dir)) {
    Disk disk;
    disk.name = entry->d_name;
    unsigned long controller = 0, ns = 0;
    disk.nvme = ParseNvmeName(disk.name, &controller, &ns);
    if (!disk.nvme && !IsScsiDiskName(disk.name)) continue;
    // A block device without a device behind it is not a drive.
    if (::access((roots.sys + "/block/" + disk.name + "/device").c_str(), F_OK) != 0) continue;
    disks.push_back(disk);
  }
  ::closedir(dir);
  std::sort(disks.begin(), disks.end(), DiskOrder);
  for (Disk& disk : disks) disk.model = ModelOf(roots, disk);
  return disks;
}

bool SysfsScsiAddress(const Roots& roots, const Disk& disk, std::uint8_t address[4]) {
  unsigned long values[4] = {};
  if (disk.nvme) {
    unsigned long ns = 0;
    if (!ParseNvmeName(disk.name, &values[0], &ns) || ns == 0) return false;
    values[3] = ns - 1;
  } else {
    // The disk's device is the SCSI device "host:channel:target:lun".
    char link[4096];
    const std::string path = roots.sys + "/block/" + disk.name + "/device";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    const char* name = std::strrchr(link, '/');
    name = name ? name + 1 : link;
    char tail = 0;
    if (std::sscanf(name, "%lu:%lu:%lu:%lu%c", &values[0], &values[1], &values[2], &values[3], &tail) != 4)
      return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (values[i] > 0xFF) return false;
    address[i] = static_cast<std::uint8_t>(values[i]);
  }
  return true;
}

std::unique_ptr<LineReader> AnswerDriveQuery(const char* commandLine, const Roots& roots) {
  const std::string line = commandLine ? commandLine : "";
  if (line.find("Win32_DiskDrive") == std::string::npos) return nullptr;
  const bool ids = line.find("-ExpandProperty DeviceID") != std::string::npos;
  const bool models = line.find("-ExpandProperty Model") != std::string::npos;
  if (ids == models) return nullptr;
  std::ostringstream text;
  const std::vector<Disk> disks = ListWholeDisks(roots);
  for (std::size_t i = 0; i < disks.size(); ++i) {
    if (ids)
      text << "\\\\.\\PHYSICALDRIVE" << i << "\n";
    else
      text << disks[i].model << "\n";
  }
  return std::make_unique<LinesReader>(text.str());
}

}  // namespace platform::linux_io
