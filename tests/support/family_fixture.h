// What the controller-family tests share: console capture, the simulated
// transport behind each interface kind, and a fixture holding one simulated
// drive opened for a command set as the update run opens it, with packages
// written to a private directory. Each family's fixture derives from it and
// adds its drive's identity, its images and its own probes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/drive_context.h"
#include "package/package_builder.h"
#include "platform/platform.h"
#include "sim/sim.h"

namespace family_test {

// What a call printed on stdout and what it returned.
struct Captured {
  std::string out;
  int result = -100;
};

template <typename Fn>
Captured CaptureStdout(Fn&& fn) {
  Captured c;
  testing::internal::CaptureStdout();
  c.result = fn();
  std::fflush(stdout);
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

// The simulated transport a drive has to offer for `kind` to reach it.
inline sim::Transport TransportOf(std::uint8_t kind) {
  switch (kind) {
    case IF_SAT:
      return sim::Transport::kSat;
    case IF_ATA:
      return sim::Transport::kAta;
    case IF_NVME_STORAGE:
      return sim::Transport::kStorage;
    case IF_NVME_MINIPORT:
      return sim::Transport::kMiniport;
    case IF_NVME_BRIDGE:
      return sim::Transport::kBridge;
    case IF_NVME_IRST:
      return sim::Transport::kIrst;
    default:
      ADD_FAILURE() << "no simulated transport for interface kind " << static_cast<int>(kind);
      return sim::Transport::kSat;
  }
}

// "ata", "storage", ...: for the names of parameterised tests.
inline const char* KindName(std::uint8_t kind) { return sim::TransportName(TransportOf(kind)); }

// The progress line of the block-wise DOWNLOAD MICROCODE transfer: 0, every
// transfer below 90 %, then 100 and a line end.
inline std::string DownloadProgress(std::uint32_t blocks, std::uint32_t perTransfer) {
  std::string s = "update progress:00%";
  char line[32];
  for (std::uint32_t sent = 0; sent < blocks;) {
    sent += std::min(perTransfer, blocks - sent);
    const std::uint32_t percent = sent * 100 / blocks;
    if (percent < 90) {
      std::snprintf(line, sizeof line, "\rupdate progress:%02u%%", percent);
      s += line;
    }
  }
  return s + "\rupdate progress:100%\n";
}

// Writes `bytes` as the whole file at `path`.
[[nodiscard]] inline bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

// Every NVMe interface kind, and the name of a test on one kind.
inline auto NvmeKinds() {
  return testing::Values(IF_NVME_STORAGE, IF_NVME_MINIPORT, IF_NVME_BRIDGE, IF_NVME_IRST);
}
inline std::string KindParamName(const testing::TestParamInfo<std::uint8_t>& info) {
  return KindName(info.param);
}

// An NVMe interface kind and the download path a package entry asks for
// (standardPath 1: the standard firmware commands, 0: the vendor ones).
struct PathCase {
  std::uint8_t kind;
  std::uint8_t standardPath;
};
inline std::string PathCaseName(const testing::TestParamInfo<PathCase>& info) {
  return std::string(KindName(info.param.kind)) + (info.param.standardPath ? "_standard" : "_vendor");
}
// Both paths on every NVMe transport.
inline auto NvmePathCases() {
  return testing::Values(PathCase{IF_NVME_STORAGE, 1}, PathCase{IF_NVME_MINIPORT, 1},
                         PathCase{IF_NVME_BRIDGE, 1}, PathCase{IF_NVME_STORAGE, 0},
                         PathCase{IF_NVME_MINIPORT, 0}, PathCase{IF_NVME_BRIDGE, 0},
                         PathCase{IF_NVME_IRST, 0},
                         // Intel RST takes the vendor path even for a standard entry.
                         PathCase{IF_NVME_IRST, 1});
}

// The package loader's failures: 1 a file that deciphers to no package, 2 a
// missing file, 3 one that opens but cannot be read whole.
struct LoadCase {
  const char* name;
  int code;
};
inline auto LoadCases() {
  return testing::Values(LoadCase{"Invalid", 1}, LoadCase{"Missing", 2}, LoadCase{"Unreadable", 3});
}
inline std::string LoadCaseName(const testing::TestParamInfo<LoadCase>& info) {
  return std::string(info.param.name);
}

// `Command` is the command-set class under test, `DrivePersonality` the
// simulated drive's family personality. Members are public: table-driven
// tests adjust the drive and the package from plain functions.
template <typename Command, typename DrivePersonality>
class DriveTest : public testing::Test {
 public:
  // The private directory is named after `prefix` and a random number.
  explicit DriveTest(const std::string& prefix) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~DriveTest() override {
    Close();
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A QRN4T256B as drive 1 of `family` on `bus`, reachable through
  // `transports`.
  static sim::DriveConfig DriveOne(const std::string& family, sim::Bus bus,
                                   std::set<sim::Transport> transports) {
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.family = family;
    c.bus = bus;
    c.number = 1;
    c.transports = std::move(transports);
    return c;
  }
  // Adds the drive `c` describes once `adjust` has changed it; the
  // simulator serves the platform layer from the first drive on.
  sim::Drive& Plug(sim::DriveConfig c, const std::function<void(sim::DriveConfig&)>& adjust) {
    if (adjust) adjust(c);
    drive_ = &sim_.AddDrive(c);
    if (!guard_) guard_ = std::make_unique<sim::Simulator::Guard>(sim_);
    return *drive_;
  }
  DrivePersonality& Personality() { return *drive_->template PersonalityAs<DrivePersonality>(); }

  // Opens drive 1 as the update run does and points the command set at it.
  void OpenDrive(std::uint8_t kind, std::uint8_t type, const std::string& name, std::int32_t busClass) {
    handle_ = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ASSERT_NE(handle_, platform::kInvalidHandle);
    context_.ownerHandle = handle_;
    context_.deviceHandle = handle_;
    context_.interfaceKind = kind;
    context_.controllerType = type;
    std::snprintf(context_.controllerName, sizeof context_.controllerName, "%s", name.c_str());
    context_.controllerTypeNumber = type;
    context_.busClass = busClass;
    command_.drive = &context_;
  }
  void Close() {
    if (handle_ != platform::kInvalidHandle) platform::CloseDevice(handle_);
    handle_ = platform::kInvalidHandle;
  }

  std::string WritePackage(const PackageDefinition& definition, const std::string& name = "fw.pkg") {
    std::string error;
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(WritePackageFile(definition, path, &error)) << error;
    return path;
  }
  std::string WritePackage(std::vector<EntryDefinition> entries, std::uint32_t headerValue = 0) {
    PackageDefinition definition;
    definition.headerValue = headerValue;
    definition.entries = std::move(entries);
    return WritePackage(definition);
  }
  // A path for LoadCase `code`; `invalid` describes the package of code 1.
  std::string LoadFailurePath(int code, const std::function<PackageDefinition()>& invalid) {
    switch (code) {
      case 1:
        return WritePackage(invalid());
      case 2:
        return (dir_ / "missing.pkg").string();
      default: {  // opens, but is too large to be read whole (sparse: it takes no room)
        const std::filesystem::path huge = dir_ / "huge.pkg";
        std::ofstream{huge};
        std::filesystem::resize_file(huge, std::uintmax_t{1} << 32);
        return huge.string();
      }
    }
  }

  // The captured output as the tests compare it.
  virtual std::string Comparable(std::string out) const { return out; }
  template <typename Fn>
  Captured Capture(Fn&& fn) {
    Captured c = CaptureStdout(std::forward<Fn>(fn));
    c.out = Comparable(std::move(c.out));
    return c;
  }
  Captured UpdateFromPackage(const std::string& path, std::uint32_t mode = 0) {
    return Capture([&] { return command_.UpdateFromPackage(path.c_str(), mode); });
  }
  // The image update with its mode and path flag (0 vendor, 1 standard).
  Captured ImageUpdate(const std::vector<std::uint8_t>& image, std::uint32_t mode, std::uint8_t flag) {
    return Capture([&] {
      return command_.UpdateFromImage(image.data(), static_cast<std::uint32_t>(image.size()), mode, 0, 0,
                                      flag);
    });
  }

  // Commands of one NVMe opcode the drive received, in order.
  std::vector<sim::DecodedCommand> Received(std::uint8_t opcode) const {
    std::vector<sim::DecodedCommand> found;
    for (const sim::DecodedCommand& c : drive_->Commands())
      if (c.hasNvme && c.NvmeOpcode() == opcode) found.push_back(c);
    return found;
  }

  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  sim::Drive* drive_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  DriveContext context_;
  Command command_;
  std::filesystem::path dir_;
};

}  // namespace family_test
