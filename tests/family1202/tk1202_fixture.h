// A simulated TK1202-family drive opened for the command set, packages
// built in memory and written to a private directory, and console capture.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "controllers/cmd_1202.h"
#include "device/drive_context.h"
#include "package/package_builder.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/vendor/family_tk1202.h"

namespace tk1202_test {

// Any kind other than storage, miniport or bridge falls to the default and maps to kIrst, so an
// unknown kind still yields a transport instead of failing.
inline sim::Transport TransportOf(std::uint8_t kind) {
  switch (kind) {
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

// Follows the same branches as TransportOf, so for any kind the name printed matches the transport
// chosen; unknown kinds also read "irst".
inline const char* KindName(std::uint8_t kind) {
  switch (kind) {
    case IF_NVME_STORAGE:
      return "storage";
    case IF_NVME_MINIPORT:
      return "miniport";
    case IF_NVME_BRIDGE:
      return "bridge";
    default:
      return "irst";
  }
}

// Controller type number for a family name: "TK1602" gives 15, "DM1602" gives 16, and every other
// name, "TK1202" included, gives 14, the default that Open uses.
inline std::uint8_t TypeOf(const std::string& family) {
  if (family == "TK1602") return 15;
  if (family == "DM1602") return 16;
  return 14;
}

// A firmware image of the family carrying its information block.
inline std::vector<std::uint8_t> FamilyImage(std::size_t size, const std::string& version,
                                             const std::string& family = "TK1202",
                                             const std::string& flashName = "SIMFLASH",
                                             std::uint32_t fill = 7) {
  // The info text is built from family, version, flash name and the fixed tag "TEST" and placed at
  // kZizedImageInfoOffset; size and fill pass through unchanged.
  return sim::MakeTk1202Image(size, sim::Tk1202InfoText(family, version, flashName, "TEST"),
                              sim::kZizedImageInfoOffset, fill);
}

// One package entry of the family around `image`.
inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image, const std::string& family = "TK1202",
                                   std::uint8_t standardPath = 1,
                                   std::vector<std::string> versions = {"ZS00", "ZS01"},
                                   const std::string& flashNames = "SIMFLSH2,SIMFLASH") {
  // Target and new revision are both fixed at "ZS03", matching images built with version "ZS03".
  // The drive's current version must appear in versionNames: the run test's entry listing only
  // "ZS02" is refused with error 8 for a drive at ZS01.
  EntryDefinition entry;
  entry.ctrlName = family;
  entry.flashNames = flashNames;
  entry.versionNames = std::move(versions);
  entry.targetVersion = "ZS03";
  entry.newFwRever = "ZS03";
  entry.standardPath = standardPath;
  // The whole image goes into section 0 only; no other section of the entry is filled.
  entry.sections[0].data = std::move(image);
  return entry;
}

// result stays -100 until Capture stores the callee's return value.
struct Captured {
  std::string out;
  int result = -100;
};

// The progress lines of a successful package update.
inline const char kPackageSuccess[] =
    "update progress:10%\rupdate progress:40%\rupdate progress:80%\rupdate progress:100%\n";

// Each test gets its own simulator and temporary directory. Call AddDrive before Open,
// Personality, Received or Exchange, since those all read drive_.
class Tk1202Test : public testing::Test {
 protected:
  Tk1202Test() {
    std::random_device rd;
    // Two random_device draws name the directory, so test processes running at once do not share
    // package files.
    dir_ =
        std::filesystem::temp_directory_path() / ("zf_tk1202_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~Tk1202Test() override {
    // The device handle is closed before the guard is released, and the directory goes last; the
    // error_code overload keeps a failed removal from throwing out of the destructor.
    Close();
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Drive 1 of `family`, reachable through `transports`.
  sim::Drive& AddDrive(std::set<sim::Transport> transports, const std::string& family = "TK1202",
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    // Defaults: NVMe drive number 1, matching the PHYSICALDRIVE1 path Open uses, running an
    // 8192-byte image of 0xEE. adjust runs after every default, so it can override any of them.
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.family = family;
    c.bus = sim::Bus::kNvme;
    c.number = 1;
    c.transports = std::move(transports);
    c.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
    if (adjust) adjust(c);
    // drive_ always names the most recently added drive.
    drive_ = &sim_.AddDrive(c);
    // The guard is made once, on the first AddDrive; later drives reuse it.
    if (!guard_) guard_ = std::make_unique<sim::Simulator::Guard>(sim_);
    return *drive_;
  }
  sim::Tk1202Personality& Personality() { return *drive_->PersonalityAs<sim::Tk1202Personality>(); }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, std::uint8_t controllerType = 14, const char* controllerName = "TK1202") {
    handle_ = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    // ASSERT in a void function only returns from Open, leaving context_ unset; the test then
    // stops at its next fatal check or runs against an empty context.
    ASSERT_NE(handle_, platform::kInvalidHandle);
    // The one handle serves as both owner and device handle, and the controller type fills both
    // type fields.
    context_.ownerHandle = handle_;
    context_.deviceHandle = handle_;
    context_.interfaceKind = kind;
    context_.controllerType = controllerType;
    // snprintf cuts a long name to the buffer and always ends it with a NUL.
    std::snprintf(context_.controllerName, sizeof context_.controllerName, "%s", controllerName);
    context_.controllerTypeNumber = controllerType;
    context_.busClass = 3;
    // command_ reaches the drive only through this pointer to context_, so Open must run before
    // any update call.
    command_.drive = &context_;
  }
  void Close() {
    // Safe to call twice: the handle is reset to invalid after closing.
    if (handle_ != platform::kInvalidHandle) platform::CloseDevice(handle_);
    handle_ = platform::kInvalidHandle;
  }

  std::string WritePackage(const PackageDefinition& definition, const std::string& name = "fw.pkg") {
    std::string error;
    const std::string path = (dir_ / name).string();
    // A failed write is a non-fatal expectation; the path is still returned, so the test goes on
    // and its update meets a missing or partial file.
    EXPECT_TRUE(WritePackageFile(definition, path, &error)) << error;
    return path;
  }
  // Always writes "fw.pkg", so a second call replaces the first package.
  std::string WritePackage(std::vector<EntryDefinition> entries) {
    PackageDefinition definition;
    definition.entries = std::move(entries);
    return WritePackage(definition);
  }

  template <typename Fn>
  Captured Capture(Fn&& fn) {
    Captured c;
    testing::internal::CaptureStdout();
    // The result is stored before the output is read; fflush pushes text still buffered by stdio
    // into the capture.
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
      // The image length is narrowed to 32 bits; the three middle arguments are always 0 and only
      // the flag varies.
      return command_.UpdateFromImage(image.data(), static_cast<std::uint32_t>(image.size()), 0, 0, 0, flag);
    });
  }

  // Commands of one NVMe opcode the drive received, in order.
  std::vector<sim::DecodedCommand> Received(std::uint8_t opcode) const {
    std::vector<sim::DecodedCommand> found;
    // Commands without an NVMe part are skipped; the drive's order is kept.
    for (const sim::DecodedCommand& c : drive_->Commands())
      if (c.hasNvme && c.NvmeOpcode() == opcode) found.push_back(c);
    return found;
  }
  // Vendor exchange commands (C1h / C2h) carrying `code` in CDW14.
  std::vector<sim::DecodedCommand> Exchange(std::uint8_t opcode, std::uint8_t code) const {
    std::vector<sim::DecodedCommand> found;
    for (const sim::DecodedCommand& c : Received(opcode))
      if (c.Cdw(14) == (0x00123400u | code)) found.push_back(c);
    return found;
  }

  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  sim::Drive* drive_ = nullptr;
  // Starts invalid so the destructor's Close does nothing when Open never ran.
  platform::Handle handle_ = platform::kInvalidHandle;
  DriveContext context_;
  CPrivateCMD1202 command_;
  std::filesystem::path dir_;
};

}  // namespace tk1202_test
