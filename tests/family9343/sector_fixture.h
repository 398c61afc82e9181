// A simulated sector-protocol drive (DI9343, VUZ0902 or ZO1102) opened for
// the command set, packages built in memory and written to a private
// directory, and console capture.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "controllers/cmd_9343.h"
#include "device/drive_context.h"
#include "package/package_builder.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/vendor/family_9343.h"

namespace sector_test {

inline constexpr char kOldRevision[] = "SV010000";
inline constexpr char kNewRevision[] = "SV020000";
inline constexpr char kOldVersion[] = "SV0100";
inline constexpr char kNewVersion[] = "SV0200";
inline constexpr char kFlash[] = "SIMFLASH";

inline sim::Transport TransportOf(std::uint8_t kind) {
  return kind == IF_ATA ? sim::Transport::kAta : sim::Transport::kSat;
}
inline const char* KindName(std::uint8_t kind) { return kind == IF_ATA ? "ata" : "sat"; }

inline std::uint8_t TypeOf(const std::string& family) {
  if (family == "DI9343") return 7;
  if (family == "VUZ0902") return 8;
  return 9;
}

// A plain package image of a family (boot block in the clear, revision
// stamp and checksum byte of no importance: the procedure writes them).
inline std::vector<std::uint8_t> PlainImage(const std::string& family, std::size_t size = 0,
                                            const std::string& flash = kFlash, std::uint32_t fill = 9) {
  sim::SectorImageRecipe recipe;
  recipe.family = family;
  recipe.version = kNewVersion;
  recipe.flashName = flash;
  recipe.revision = "XXXXXXXX";
  recipe.size = size;
  recipe.fill = fill;
  std::vector<std::uint8_t> image = sim::MakeSectorImage(recipe);
  image.back() ^= 0x5A;  // wrong on purpose
  return image;
}

// What the drive must receive for a package image: the DI9343 boot block
// transformed, the revision stamped in ATA byte order, the checksum byte.
inline std::vector<std::uint8_t> Prepared(std::vector<std::uint8_t> image, const std::string& family,
                                          const std::string& revision = kNewRevision) {
  if (family == "DI9343") {
    EXPECT_TRUE(sim::TransformBootBlock(image));
  }
  std::string padded = revision;
  padded.resize(8, '\0');
  for (std::size_t i = 0; i < 8; i += 2) {
    image[sim::kSectorStampAt + i] = static_cast<std::uint8_t>(padded[i + 1]);
    image[sim::kSectorStampAt + i + 1] = static_cast<std::uint8_t>(padded[i]);
  }
  sim::SetSectorImageChecksum(image);
  return image;
}

inline EntryDefinition FamilyEntry(const std::string& family, std::vector<std::uint8_t> image,
                                   std::vector<std::string> versions = {"SV0009", kOldVersion},
                                   const std::string& flashNames = "SIMFLSH2,SIMFLASH") {
  EntryDefinition entry;
  entry.ctrlName = family;
  entry.flashNames = flashNames;
  entry.versionNames = std::move(versions);
  entry.newFwRever = kNewRevision;
  entry.sections[0].data = std::move(image);
  return entry;
}

// The progress line of the block-wise download: 0, every transfer below
// 90 %, then 100 and a line end.
inline std::string Progress(std::size_t bytes, std::uint32_t perTransfer = 8) {
  const auto blocks = static_cast<std::uint32_t>((bytes + 511) / 512);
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

struct Captured {
  std::string out;
  int result = -100;
};

// Sector-protocol commands: a command block with its code, or a data phase
// naming it in LBA low.
inline bool IsBlockWrite(const sim::DecodedCommand& c, std::uint8_t code) {
  return c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == 0x8F && c.ata.LbaLow() == 0xFF &&
         c.ata.LbaMid() == 0x34 && c.ata.LbaHigh() == 0x12 && c.dataToDevice.size() >= 3 &&
         c.dataToDevice[2] == code;
}
inline bool IsDataPhase(const sim::DecodedCommand& c, std::uint8_t command, std::uint8_t code) {
  return c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == command && c.ata.LbaLow() == code &&
         c.ata.LbaMid() == 0x34 && c.ata.LbaHigh() == 0x12;
}

// Members are public: the table-driven tests adjust the drive and the
// package from plain functions.
class SectorTest : public testing::Test {
 public:
  SectorTest() {
    std::random_device rd;
    dir_ =
        std::filesystem::temp_directory_path() / ("zf_sector_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~SectorTest() override {
    Close();
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The drive runs an image of its family: version SV0100 on SIMFLASH.
  sim::Drive& AddDrive(const std::string& family, std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.family = family;
    c.bus = sim::Bus::kAta;
    c.number = 1;
    c.firmwareRevision = kOldRevision;
    c.transports = std::move(transports);
    sim::SectorImageRecipe running;
    running.family = family;
    running.version = kOldVersion;
    running.revision = kOldRevision;
    running.fill = 3;
    c.runningImage = sim::MakeSectorImage(running);
    if (adjust) adjust(c);
    drive_ = &sim_.AddDrive(c);
    if (!guard_) guard_ = std::make_unique<sim::Simulator::Guard>(sim_);
    return *drive_;
  }
  sim::SectorFamilyPersonality& Personality() {
    return *drive_->PersonalityAs<sim::SectorFamilyPersonality>();
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, std::uint8_t type, const char* name) {
    handle_ = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ASSERT_NE(handle_, platform::kInvalidHandle);
    context_.ownerHandle = handle_;
    context_.deviceHandle = handle_;
    context_.interfaceKind = kind;
    context_.controllerType = type;
    std::snprintf(context_.controllerName, sizeof context_.controllerName, "%s", name);
    context_.controllerTypeNumber = type;
    context_.busClass = 0;
    command_.drive = &context_;
  }
  void Open(std::uint8_t kind, const std::string& family) { Open(kind, TypeOf(family), family.c_str()); }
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
  std::string WritePackage(std::vector<EntryDefinition> entries) {
    PackageDefinition definition;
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
  Captured UpdateFromPackage(const std::string& path, std::uint32_t mode = 0) {
    return Capture([&] { return command_.UpdateFromPackage(path.c_str(), mode); });
  }
  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint32_t mode = 0) {
    return Capture([&] {
      return command_.UpdateFromImage(image.data(), static_cast<std::uint32_t>(image.size()), mode, 0, 0, 0);
    });
  }

  std::size_t Count(const std::function<bool(const sim::DecodedCommand&)>& match) const {
    return static_cast<std::size_t>(
        std::count_if(drive_->Commands().begin(), drive_->Commands().end(), match));
  }
  std::size_t Downloads() const {
    return Count([](const sim::DecodedCommand& c) {
      return c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == 0x92;
    });
  }

  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  sim::Drive* drive_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  DriveContext context_;
  CPrivateCmd9343 command_;
  std::filesystem::path dir_;
};

}  // namespace sector_test
