// ATA and USB-bridge drives as SCSI disks of the kernel's own target: one
// target_core_user device per drive (its command ring mapped from
// /dev/uioN), exported by tcm_loop on a local SCSI host, set up through
// configfs and removed again at the end (also when setting up fails half
// way).
//
// The kernel's userspace backstore interface: mkdir
// core/user_<hba>/<dev>, write "dev_config=...,dev_size=...,hw_block_size=512"
// to its control file and 1 to enable; a uio device named
// "tcm-user/<hba>/<dev>/<config>" appears, whose single mapping holds the
// mailbox, the command ring and the data area. The kernel announces new
// entries by making the uio fd readable; we announce retired ones by
// writing 4 bytes to it.
#include "sim/frontends/scsi_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "sim/frontends/scsi_ring.h"

namespace sim {
namespace {

namespace off = tcmu::off;

const std::string kTarget = "/sys/kernel/config/target";

std::uint64_t MonotonicMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Writes a configfs attribute in one write(2), as the kernel expects.
bool WriteAttribute(const std::string& path, const std::string& value, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const ssize_t n = write(fd, value.data(), value.size());
  const int saved = errno;
  close(fd);
  if (n != static_cast<ssize_t>(value.size())) {
    *error = "cannot write \"" + value + "\" to " + path + ": " + std::strerror(n < 0 ? saved : EIO);
    return false;
  }
  return true;
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
  }
  return names;
}

// One drive served as one SCSI disk.
class ServedUnit {
 public:
  ServedUnit(Simulator& simulator, Drive& drive, int index) : disk_(simulator, drive), index_(index) {}
  ~ServedUnit() { Teardown(); }

  bool Setup(std::string* error);
  int Fd() const { return uioFd_; }
  void Serve();  // the uio fd became readable: take the new entries
  void Tick(std::uint64_t nowMs);
  std::string Describe() const;

 private:
  bool Mkdir(const std::string& path, std::string* error);
  bool SetupBackstore(std::string* error);
  bool MapRing(std::string* error);
  bool SetupLoopback(std::string* error);
  // Serves the ring from a second thread while `blocking` runs: linking or
  // unlinking the LUN waits for the kernel's disk driver, which waits for
  // our answers.
  template <class F>
  auto WhileServing(F blocking);
  void Kick();
  std::optional<tcmu::Reply> Handle(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);
  void Teardown();

  tcmu::ServedScsiDisk disk_;
  int index_;
  std::vector<std::string> made_;  // configfs directories made, in order
  std::string hba_, device_, wwn_, tpg_, lunLink_, nexus_;
  std::string uioPath_;
  int uioFd_ = -1;
  void* map_ = MAP_FAILED;
  std::size_t mapSize_ = 0;
  std::unique_ptr<tcmu::CommandRing> ring_;
  tcmu::Handler handler_;
  // An answer held back for a delay, due at this monotonic time.
  std::optional<tcmu::Reply> held_;
  std::uint64_t heldDue_ = 0;
  std::string blockDevice_;
};

bool ServedUnit::Mkdir(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0755) != 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  made_.push_back(path);
  return true;
}

bool ServedUnit::SetupBackstore(std::string* error) {
  // A backstore HBA of our own: the first free user_N.
  for (int n = 0; n < 256 && hba_.empty(); ++n) {
    const std::string path = kTarget + "/core/user_" + std::to_string(n);
    if (IsDirectory(path)) continue;
    if (mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      *error = "cannot create " + path + " (is target_core_user loaded?): " + std::strerror(errno);
      return false;
    }
    made_.push_back(path);
    hba_ = path;
  }
  if (hba_.empty()) {
    *error = "no free target_core_user backstore (user_0 .. user_255 all taken)";
    return false;
  }
  const std::string name = "zfsim" + std::to_string(getpid()) + "_" + std::to_string(index_);
  device_ = hba_ + "/" + name;
  if (!Mkdir(device_, error)) return false;
  const std::uint64_t bytes = tcmu::ServedScsiDisk::kDefaultRamBytes;
  if (!WriteAttribute(
          device_ + "/control",
          "dev_config=zentrafw-sim/" + name + ",dev_size=" + std::to_string(bytes) + ",hw_block_size=512",
          error) ||
      !WriteAttribute(device_ + "/enable", "1", error))
    return false;
  // The uio device of this backstore: "tcm-user/<hba>/<dev>/<config>".
  const std::string hbaNumber = hba_.substr(hba_.rfind('_') + 1);
  const std::string prefix = "tcm-user/" + hbaNumber + "/" + name + "/";
  for (const std::string& uio : DirectoryEntries("/sys/class/uio"))
    if (ReadLine("/sys/class/uio/" + uio + "/name").rfind(prefix, 0) == 0) uioPath_ = uio;
  if (uioPath_.empty()) {
    *error = "the backstore " + device_ + " has no uio device";
    return false;
  }
  return true;
}

bool ServedUnit::MapRing(std::string* error) {
  const std::string sizeText = ReadLine("/sys/class/uio/" + uioPath_ + "/maps/map0/size");
  mapSize_ = static_cast<std::size_t>(std::strtoull(sizeText.c_str(), nullptr, 0));
  uioFd_ = open(("/dev/" + uioPath_).c_str(), O_RDWR | O_CLOEXEC);
  if (uioFd_ < 0) {
    *error = "cannot open /dev/" + uioPath_ + ": " + std::strerror(errno);
    return false;
  }
  if (mapSize_ < off::kMbSize) {
    *error = "the ring mapping of /dev/" + uioPath_ + " is too small (" + sizeText + ")";
    return false;
  }
  map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_SHARED, uioFd_, 0);
  if (map_ == MAP_FAILED) {
    *error = "cannot map the command ring of /dev/" + uioPath_ + ": " + std::strerror(errno);
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(map_);
  const std::uint16_t version = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  if (version != tcmu::kMailboxVersion) {
    *error = "command ring version " + std::to_string(version) + " not understood";
    return false;
  }
  ring_ = std::make_unique<tcmu::CommandRing>(
      std::span<std::uint8_t>(static_cast<std::uint8_t*>(map_), mapSize_));
  handler_ = [this](std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) {
    return Handle(cdb, data);
  };
  return true;
}

std::optional<tcmu::Reply> ServedUnit::Handle(std::span<const std::uint8_t> cdb,
                                              std::span<std::uint8_t> data) {
  tcmu::ServedScsiDisk::Outcome o = disk_.Execute(cdb, data);
  if (o.drop) return std::nullopt;  // never answered
  if (o.holdMs) {
    held_ = o.reply;
    heldDue_ = MonotonicMs() + o.holdMs;
    return std::nullopt;
  }
  return o.reply;
}

void ServedUnit::Kick() {
  const std::uint32_t one = 1;
  if (write(uioFd_, &one, sizeof one) != sizeof one) {
    // Nothing to do about it: the kernel looks at the ring again on the next command.
  }
}

void ServedUnit::Serve() {
  std::uint32_t events = 0;
  if (read(uioFd_, &events, sizeof events) < 0 && errno != EAGAIN && errno != EINTR) return;
  if (ring_->Process(handler_) != 0) Kick();
}

void ServedUnit::Tick(std::uint64_t nowMs) {
  if (!ring_ || !held_ || nowMs < heldDue_) return;
  const tcmu::Reply reply = *held_;
  held_.reset();
  if (ring_->Complete(reply, handler_) != 0) Kick();
}

template <class F>
auto ServedUnit::WhileServing(F blocking) {
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done.load()) {
      pollfd p{uioFd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) Serve();
      Tick(MonotonicMs());
    }
  });
  auto result = blocking();
  done.store(true);
  server.join();
  return result;
}

bool ServedUnit::SetupLoopback(std::string* error) {
  const std::string fabric = kTarget + "/loopback";
  if (!IsDirectory(fabric) && !Mkdir(fabric, error)) {
    *error += " (is tcm_loop loaded?)";
    return false;
  }
  // A WWN of this process and drive: naa. + 16 hex digits, IEEE registered
  // format with a locally chosen identifier.
  char wwn[32];
  std::snprintf(wwn, sizeof wwn, "naa.5%03x%06x%06x", 0x5A1u, static_cast<unsigned>(getpid()) & 0xFFFFFF,
                static_cast<unsigned>(index_) & 0xFFFFFF);
  wwn_ = fabric + "/" + wwn;
  tpg_ = wwn_ + "/tpgt_1";
  if (!Mkdir(wwn_, error) || !Mkdir(tpg_, error) || !Mkdir(tpg_ + "/lun/lun_0", error)) return false;
  char initiator[32];
  std::snprintf(initiator, sizeof initiator, "naa.5%03x%06x%06x", 0x5A2u,
                static_cast<unsigned>(getpid()) & 0xFFFFFF, static_cast<unsigned>(index_) & 0xFFFFFF);
  if (!WriteAttribute(tpg_ + "/nexus", initiator, error)) return false;
  nexus_ = tpg_ + "/nexus";
  // Linking the LUN makes the SCSI host scan it: the disk driver's commands
  // must be answered meanwhile, and until the disk is attached.
  const std::string link = tpg_ + "/lun/lun_0/" + device_.substr(device_.rfind('/') + 1);
  const std::string address = ReadLine(tpg_ + "/address");  // "host:0:tpgt"
  const bool linked = WhileServing([&] {
    if (symlink(device_.c_str(), link.c_str()) != 0) {
      *error = "cannot link the LUN " + link + ": " + std::strerror(errno);
      return false;
    }
    lunLink_ = link;
    // The disk appears under the SCSI device host:0:tpgt:0 once sd attached it.
    const std::string scsiDevice = "/sys/bus/scsi/devices/" + address + ":0/block";
    for (int i = 0; i < 300 && blockDevice_.empty(); ++i) {
      const auto names = DirectoryEntries(scsiDevice);
      if (!names.empty()) {
        blockDevice_ = names.front();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return true;
  });
  return linked;
}

bool ServedUnit::Setup(std::string* error) {
  return SetupBackstore(error) && MapRing(error) && SetupLoopback(error);
}

void ServedUnit::Teardown() {
  // The disk goes first (its removal may still send commands: answered),
  // then the nexus and the target, the ring, the backstore.
  if (!lunLink_.empty() && uioFd_ >= 0 && ring_) {
    WhileServing([&] { return unlink(lunLink_.c_str()); });
  } else if (!lunLink_.empty()) {
    unlink(lunLink_.c_str());
  }
  lunLink_.clear();
  if (!nexus_.empty()) {
    std::string ignored;
    WriteAttribute(nexus_, "NULL", &ignored);
    nexus_.clear();
  }
  // The directories in reverse order, the backstore's last: its device is
  // still open and mapped by us until here.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (*it == device_ || *it == hba_) continue;
    rmdir(it->c_str());
  }
  ring_.reset();
  if (map_ != MAP_FAILED) munmap(map_, mapSize_);
  map_ = MAP_FAILED;
  if (uioFd_ >= 0) close(uioFd_);
  uioFd_ = -1;
  if (!device_.empty()) rmdir(device_.c_str());
  if (!hba_.empty()) rmdir(hba_.c_str());
  made_.clear();
}

std::string ServedUnit::Describe() const {
  Drive& d = const_cast<tcmu::ServedScsiDisk&>(disk_).GetDrive();
  const std::string family = d.GetPersonality() ? d.GetPersonality()->Family() : "plain";
  const std::string node = blockDevice_.empty() ? "(not attached yet)" : "/dev/" + blockDevice_;
  const std::string route = d.IsNvme() ? "USB bridge tunnel" : (d.Offers(Transport::kSat) ? "SAT" : "ATA");
  return family + " " + d.Config().model + " as SCSI disk " + node + " (PHYSICALDRIVE" +
         std::to_string(d.Number()) + ", " + route + ", target_core_user " +
         device_.substr(device_.find("/core/") + 6) + " on /dev/" + uioPath_ + ", tcm_loop " +
         wwn_.substr(wwn_.rfind('/') + 1) + ")";
}

class ScsiTargetFrontend : public ServedFrontend {
 public:
  std::vector<int> PollFds() const override {
    std::vector<int> fds;
    for (const auto& u : units_) fds.push_back(u->Fd());
    return fds;
  }
  void HandleReadable(int fd) override {
    for (const auto& u : units_)
      if (u->Fd() == fd) u->Serve();
  }
  void Tick(std::uint64_t nowMs) override {
    (void)nowMs;  // the held answers are timed on the monotonic clock
    const std::uint64_t now = MonotonicMs();
    for (const auto& u : units_) u->Tick(now);
  }
  std::vector<std::string> Describe() const override {
    std::vector<std::string> lines;
    for (const auto& u : units_) lines.push_back(u->Describe());
    return lines;
  }
  // Removed in the reverse order of setting up.
  ~ScsiTargetFrontend() override {
    while (!units_.empty()) units_.pop_back();
  }
  std::vector<std::unique_ptr<ServedUnit>> units_;
};

}  // namespace

std::unique_ptr<ServedFrontend> StartScsiTargetFrontend(Simulator& simulator, std::vector<Drive*> drives,
                                                        std::string* error) {
  std::string why;
  std::string layout;
  if (!tcmu::LayoutMatchesKernel(&layout)) {
    why = "this build's command ring layout differs from the kernel header's: " + layout;
  } else if (geteuid() != 0) {
    why = "serving SCSI disks needs root (configfs of the kernel's SCSI target)";
  } else if (!IsDirectory(kTarget + "/core")) {
    why =
        "the kernel's SCSI target is not available: mount configfs on /sys/kernel/config and load "
        "target_core_mod, target_core_user and tcm_loop";
  }
  auto frontend = std::make_unique<ScsiTargetFrontend>();
  for (std::size_t i = 0; i < drives.size() && why.empty(); ++i) {
    frontend->units_.push_back(std::make_unique<ServedUnit>(simulator, *drives[i], static_cast<int>(i)));
    if (!frontend->units_.back()->Setup(&why)) break;
  }
  if (!why.empty()) {
    if (error) *error = why;
    return nullptr;  // the units made so far remove themselves
  }
  return frontend;
}

}  // namespace sim
