// A simulated ZO1102_F drive opened for the command set, packages built in
// memory and written to a private directory, and console capture.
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

#include "controllers/cmd_1102f.h"
#include "device/drive_context.h"
#include "package/package_builder.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/vendor/family_1102f.h"

namespace zo1102f_test {

inline constexpr char kOldRevision[] = "ZF010000";
inline constexpr char kNewRevision[] = "ZF020000";
inline constexpr char kOldVersion[] = "ZF01.00.00";
inline constexpr char kNewVersion[] = "ZF02.00.00";

inline sim::Transport TransportOf(std::uint8_t kind) {
  return kind == IF_ATA ? sim::Transport::kAta : sim::Transport::kSat;
}
inline const char* KindName(std::uint8_t kind) { return kind == IF_ATA ? "ata" : "sat"; }

// A package image of the family: correct header, and a checksum byte that
// the procedure has to fix (the byte before it is a marker it must keep).
inline std::vector<std::uint8_t> PackageImage(std::size_t size, const std::string& version = kNewVersion,
                                              std::uint32_t fill = 9) {
  std::vector<std::uint8_t> image = sim::MakeZo1102fImage(size, version, fill);
  image[size - 2] = 0xA5;
  image[size - 1] = static_cast<std::uint8_t>(image[size - 1] + 1);  // wrong on purpose
  return image;
}
// What the drive must receive for it: the same bytes, checksum byte fixed.
inline std::vector<std::uint8_t> Fixed(std::vector<std::uint8_t> image) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 2 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  image.back() = static_cast<std::uint8_t>(0x100 - sum);
  return image;
}

inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image, std::uint8_t activate = 0,
                                   std::vector<std::string> versions = {"ZF00.09.00", kOldVersion},
                                   const std::string& flashNames = "SIMFW000,SIMFW001") {
  EntryDefinition entry;
  entry.ctrlName = "ZO1102_F";
  entry.flashNames = flashNames;
  // The running versions are up to 12 characters: 16-character slots.
  entry.wideVersionNames = true;
  entry.versionNames = std::move(versions);
  entry.newFwRever = kNewRevision;
  entry.activateAfterUpdate = activate;
  entry.sections[0].data = std::move(image);
  return entry;
}

// The progress line of the block-wise download: 0, every transfer below
// 90 %, then 100 and a line end.
inline std::string Progress(std::uint32_t blocks, std::uint32_t perTransfer = 8) {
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

// One DOWNLOAD MICROCODE transfer as the drive received it.
struct Transfer {
  std::uint32_t blocks;
  std::uint32_t offset;
  bool operator==(const Transfer&) const = default;
};
inline void PrintTo(const Transfer& t, std::ostream* os) { *os << "{" << t.blocks << "@" << t.offset << "}"; }

// Members are public: the table-driven tests adjust the drive and the
// package from plain functions.
class Zo1102fTest : public testing::Test {
 public:
  Zo1102fTest() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zf_zo1102f_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~Zo1102fTest() override {
    Close();
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  sim::Drive& AddDrive(std::set<sim::Transport> transports,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.family = "ZO1102_F";
    c.bus = sim::Bus::kAta;
    c.number = 1;
    c.firmwareRevision = kOldRevision;
    c.transports = std::move(transports);
    c.runningImage = sim::MakeZo1102fImage(6000, kOldVersion, 3);
    if (adjust) adjust(c);
    drive_ = &sim_.AddDrive(c);
    if (!guard_) guard_ = std::make_unique<sim::Simulator::Guard>(sim_);
    return *drive_;
  }
  sim::Zo1102fPersonality& Personality() { return *drive_->PersonalityAs<sim::Zo1102fPersonality>(); }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind) {
    handle_ = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ASSERT_NE(handle_, platform::kInvalidHandle);
    context_.ownerHandle = handle_;
    context_.deviceHandle = handle_;
    context_.interfaceKind = kind;
    context_.controllerType = 17;
    std::snprintf(context_.controllerName, sizeof context_.controllerName, "%s", "ZO1102_F");
    context_.controllerTypeNumber = 17;
    context_.busClass = 0;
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

  // ATA commands the drive carried out or refused, by command code.
  std::vector<sim::DecodedCommand> Ata(std::uint8_t command) const {
    std::vector<sim::DecodedCommand> found;
    for (const sim::DecodedCommand& c : drive_->Commands())
      if (c.kind == sim::CommandKind::kAtaTaskfile && c.ata.command == command) found.push_back(c);
    return found;
  }
  std::vector<Transfer> Transfers() const {
    std::vector<Transfer> found;
    for (const sim::DecodedCommand& c : Ata(0x92)) {
      EXPECT_EQ(c.ata.features & 0xFF, 0x03);
      found.push_back({static_cast<std::uint32_t>((c.ata.count & 0xFF) | ((c.ata.lba & 0xFF) << 8)),
                       static_cast<std::uint32_t>((c.ata.lba >> 8) & 0xFFFF)});
    }
    return found;
  }

  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  sim::Drive* drive_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  DriveContext context_;
  CPrivateCmd1102_F command_;
  std::filesystem::path dir_;
};

}  // namespace zo1102f_test
