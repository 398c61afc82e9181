// A simulated drive of the DM1120 family opened for the command set,
// packages built in memory and written to a private directory, and console
// capture.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_1120.h"
#include "device/drive_context.h"
#include "package/package_builder.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/vendor/family_1120.h"

namespace dm1120_test {

inline const char* NameOf(std::uint8_t type) {
  switch (type) {
    case 1:
      return "DM1120";
    case 2:
      return "DM1160";
    default:
      return "DM2263XT";
  }
}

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
    default:
      return sim::Transport::kIrst;
  }
}

inline std::string KindName(std::uint8_t kind) { return sim::TransportName(TransportOf(kind)); }

// The drive's identity as the fixture sets it up.
inline constexpr char kFirmwareName[] = "SIMFW-DM11-B47";
inline constexpr char kIdText[] = "983C98B37672";
inline constexpr char kRunningVersion[] = "V2.1.0.0";
inline constexpr char kOldRevision[] = "OLDREV01";
inline constexpr char kNewVersion[] = "V2.2.0.0";
inline constexpr char kNewRevision[] = "NEWREV02";

// A main code image of the family for `type`.
inline std::vector<std::uint8_t> MainImage(std::uint8_t type, std::size_t size = 70000,
                                           const std::string& version = kNewVersion,
                                           const std::string& revision = kNewRevision,
                                           std::uint32_t fill = 7) {
  return sim::MakeDm1120Image(size, NameOf(type), version, revision, fill);
}

// Filler bytes; an SPI code starts with its marker "DMSP".
inline std::vector<std::uint8_t> Filler(std::size_t size, std::uint32_t fill) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t x = fill;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return data;
}
inline std::vector<std::uint8_t> SpiCode(std::size_t size = 20000) {
  auto data = Filler(size, 11);
  std::memcpy(data.data(), "DMSP", 4);
  return data;
}
inline std::vector<std::uint8_t> SecondCode(std::size_t size = 40000) { return Filler(size, 23); }

// `data` zero-padded to a multiple of `unit`.
inline std::vector<std::uint8_t> PaddedTo(std::vector<std::uint8_t> data, std::size_t unit) {
  data.resize((data.size() + unit - 1) / unit * unit, 0);
  return data;
}

// An entry that fits the fixture's drive of `type`.
inline EntryDefinition FamilyEntry(std::uint8_t type, std::vector<std::uint8_t> mainCode,
                                   std::uint8_t standardPath = 0) {
  EntryDefinition entry;
  entry.ctrlName = NameOf(type);
  entry.flashNames = kFirmwareName;
  entry.flashIdText = kIdText;
  entry.versionNames = {"V2.0.0.0", "v2.1.0.0"};
  entry.chipCount = 4;
  entry.haveSpi = 0;
  entry.targetVersion = kNewVersion;
  entry.newFwRever = kNewRevision;
  entry.standardPath = standardPath;
  entry.sections[0].data = std::move(mainCode);
  return entry;
}

struct Captured {
  std::string out;
  int result = -100;
};

// Progress of a successful package update.
inline const char kProgressAll[] =
    "update progress: 10%\rupdate progress: 40%\rupdate progress: 50%\rupdate progress: 80%\rupdate "
    "progress: "
    "100%\n";

class Dm1120Test : public testing::Test {
 protected:
  Dm1120Test() {
    std::random_device rd;
    dir_ =
        std::filesystem::temp_directory_path() / ("zf_dm1120_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~Dm1120Test() override {
    Close();
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Drive 1 of controller `type`, reachable through `transports`, running
  // a family image of version V2.1.0.0 and revision OLDREV01.
  sim::Drive& AddDrive(std::uint8_t type, std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.family = NameOf(type);
    c.bus = type == 1 ? sim::Bus::kAta : sim::Bus::kNvme;
    c.number = 1;
    c.transports = std::move(transports);
    c.runningImage = sim::MakeDm1120Image(6000, NameOf(type), kRunningVersion, kOldRevision, 3);
    if (adjust) adjust(c);
    drive_ = &sim_.AddDrive(c);
    if (!guard_) guard_ = std::make_unique<sim::Simulator::Guard>(sim_);
    return *drive_;
  }
  sim::Dm1120Personality& Personality() { return *drive_->PersonalityAs<sim::Dm1120Personality>(); }

 public:
  // Also for the arrange steps of table-driven cases.
  void ChangeIdentity(const std::function<void(sim::Dm1120Identity&)>& change) {
    sim::Dm1120Identity id = Personality().Identity();
    change(id);
    Personality().SetIdentity(*drive_, id);
  }

 protected:
  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, std::uint8_t type) {
    handle_ = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ASSERT_NE(handle_, platform::kInvalidHandle);
    context_.ownerHandle = handle_;
    context_.deviceHandle = handle_;
    context_.interfaceKind = kind;
    context_.controllerType = type;
    std::snprintf(context_.controllerName, sizeof context_.controllerName, "%s", NameOf(type));
    context_.controllerTypeNumber = type;
    context_.busClass = type == 1 ? 0 : 3;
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

  template <typename Fn>
  Captured Capture(Fn&& fn) {
    Captured c;
    testing::internal::CaptureStdout();
    c.result = fn();
    std::fflush(stdout);
    c.out = testing::internal::GetCapturedStdout();
    return c;
  }
  Captured UpdateFromPackage(const std::string& path) {
    return Capture([&] { return command_.UpdateFromPackage(path.c_str(), 0); });
  }
  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint8_t flag) {
    return Capture([&] {
      return command_.UpdateFromImage(image.data(), static_cast<std::uint32_t>(image.size()), 0, 0, 0, flag);
    });
  }

  // The code sections in the order their first bytes reached the drive
  // through the vendor code writes (request 20h: parameter 1 main code, 0
  // second part, 2 SPI code; NVMe code write: image type 1 second part,
  // type 2 main or SPI code by its marker).
  std::vector<int> SectionOrder() const {
    std::vector<int> order;
    auto note = [&](int section) {
      if (order.empty() || order.back() != section) order.push_back(section);
    };
    for (const sim::DecodedCommand& c : drive_->Commands()) {
      if (!c.success) continue;
      const bool requestWrite = c.kind == sim::CommandKind::kAtaTaskfile
                                    ? c.ata.command == 0xFD && c.ata.SubCode() == 0x50
                                    : c.hasNvme && c.NvmeOpcode() == 0xFD && c.Cdw(15) == 0x50;
      if (requestWrite && c.dataToDevice.size() >= 512 && c.dataToDevice[0] == 0x20) {
        const std::uint8_t param = c.dataToDevice[1];
        note(param == 1 ? 0 : param == 0 ? 1 : 2);
      }
      if (c.hasNvme && c.NvmeOpcode() == 0xC1 && c.Cdw(12) == 0x80000088u && c.dataToDevice.size() >= 4) {
        const std::uint32_t imageType = (c.Cdw(13) >> 16) & 7;
        if (imageType == 1)
          note(1);
        else if ((c.Cdw(13) & 0xFFFF) == 0)
          note(std::memcmp(c.dataToDevice.data(), "DMSP", 4) == 0 ? 2 : 0);
      }
    }
    return order;
  }

  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  sim::Drive* drive_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  DriveContext context_;
  CPrivateCmd1120 command_;
  std::filesystem::path dir_;
};

}  // namespace dm1120_test
