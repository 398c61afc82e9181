// Linux: whole disks from sysfs, their models and SCSI addresses, and the
// answers to the drive-list queries of the drive selection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/linux_backend.h"

namespace platform::linux_io {
namespace {

// Larger than any attribute the listing reads (the ATA Information VPD page
// is 572 bytes): a file beyond it is not one.
constexpr std::size_t kAttributeLimit = 4096;
// Longer than any drive's model, vendor and revision together.
constexpr std::size_t kModelLimit = 64;

// A sysfs attribute, whole: a regular file of at most kAttributeLimit bytes.
// False for anything else - a directory, a FIFO or device (never opened:
// opening some devices acts; checked again once open), a link to one, a
// disk being removed (EIO, ENODEV).
bool ReadAttribute(const std::string& path, std::string* text) {
  text->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[kAttributeLimit + 1];
  std::size_t have = 0;
  while (ok && have < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || have > kAttributeLimit) return false;
  text->assign(buffer, have);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  return ReadAttribute(path, &text) ? text : std::string();
}

// A device's own text as one listing line: control characters (a newline
// would start another drive's line) become spaces, the ends are trimmed,
// and the length is capped.
std::string ListingText(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && text[first] == ' ') ++first;
  text.erase(0, first);
  if (text.size() > kModelLimit) text.resize(kModelLimit);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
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

// Decimal digits [from, to) as a 32-bit number; false when they are not all
// digits or the number does not fit.
bool ParseNumber(const std::string& text, std::size_t from, std::size_t to, std::uint32_t* value) {
  if (!AllOf(text, from, to, ::isdigit)) return false;
  std::uint64_t number = 0;
  for (std::size_t i = from; i < to; ++i) {
    number = number * 10 + static_cast<unsigned>(text[i] - '0');
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<std::uint32_t>(number);
  return true;
}

// The sorted names, with numbers compared as numbers and the kernel's
// letter sequence kept: nvme0n2 < nvme0n10 < nvme1n1 < sda < sdz < sdaa.
bool DiskOrder(const Disk& a, const Disk& b) {
  if (a.nvme != b.nvme) return a.nvme;
  if (!a.nvme) return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  std::uint32_t ac = 0, an = 0, bc = 0, bn = 0;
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
  return ListingText(model);
}

std::string ModelOf(const Roots& roots, const Disk& disk) {
  const std::string device = roots.sys + "/block/" + disk.name + "/device/";
  std::string model;
  if (disk.nvme) {
    model = ListingText(ReadFile(device + "model"));
  } else {
    model = AtaModelFromVpd(ReadFile(device + "vpd_pg89"));
    if (model.empty()) {
      const std::string vendor = ListingText(ReadFile(device + "vendor"));
      model = ListingText(ReadFile(device + "model"));
      if (!vendor.empty() && vendor != "ATA")
        model = ListingText(model.empty() ? vendor : vendor + " " + model);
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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool ParseNvmeName(const std::string& name, std::uint32_t* controller, std::uint32_t* ns) {
  if (name.compare(0, 4, "nvme") != 0) return false;
  const std::size_t n = name.find('n', 4);
  return n != std::string::npos && ParseNumber(name, 4, n, controller) &&
         ParseNumber(name, n + 1, name.size(), ns);
}

std::vector<Disk> ListWholeDisks(const Roots& roots) {
  std::vector<Disk> disks;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir((roots.sys + "/block").c_str()));
  if (!dir) return disks;
  while (dirent* entry = ::readdir(dir.get())) {
    Disk disk;
    disk.name = entry->d_name;
    std::uint32_t controller = 0, ns = 0;
    disk.nvme = ParseNvmeName(disk.name, &controller, &ns);
    if (!disk.nvme && !IsScsiDiskName(disk.name)) continue;
    // A block device without a device behind it is not a drive.
    if (::access((roots.sys + "/block/" + disk.name + "/device").c_str(), F_OK) != 0) continue;
    disks.push_back(disk);
  }
  std::sort(disks.begin(), disks.end(), DiskOrder);
  for (Disk& disk : disks) disk.model = ModelOf(roots, disk);
  return disks;
}

bool SysfsScsiAddress(const Roots& roots, const Disk& disk, std::uint8_t address[4]) {
  std::uint32_t values[4] = {};
  if (disk.nvme) {
    std::uint32_t ns = 0;
    if (!ParseNvmeName(disk.name, &values[0], &ns) || ns == 0) return false;
    values[3] = ns - 1;
  } else {
    // The disk's device is the SCSI device "host:channel:target:lun".
    char link[4096];
    const std::string path = roots.sys + "/block/" + disk.name + "/device";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string target(link, static_cast<std::size_t>(n));
    std::size_t from = target.rfind('/');
    from = from == std::string::npos ? 0 : from + 1;
    for (int i = 0; i < 4; ++i) {
      std::size_t to = i < 3 ? target.find(':', from) : target.size();
      if (to == std::string::npos || !ParseNumber(target, from, to, &values[i])) return false;
      from = to + 1;
    }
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
