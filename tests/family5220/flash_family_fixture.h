// A simulated drive of the DA5220 or DM5216 families opened for a command
// set, packages built in memory and written to a private directory, and
// console capture. Shared by tests/family5220 and tests/family5216.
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

#include "device/drive_context.h"
#include "package/package_builder.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "sim/vendor/family_5220.h"

namespace flash_test {

// Any kind other than storage, miniport or bridge, IF_NVME_IRST included and unknown values as
// well, falls through to the IRST transport.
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

// Uses the same fallback as TransportOf, so an unknown kind is named "irst".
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

// Gives the controller type number that Open stores twice in the context. "DM5216" gives 10,
// "DM5216F" gives 12, and every other name gives 13, "DA5220" included.
inline std::uint8_t TypeOf(const std::string& family) {
  if (family == "DM5216") return 10;
  if (family == "DM5216F") return 12;
  return 13;
}

// One package entry of these families around `image`.
struct EntryOptions {
  std::string family = "DA5220";
  std::uint8_t standardPath = 1;
  std::vector<std::string> versions = {"V1.9.0.0", "V2.0.0.1"};
  std::string flashNames2 = "SIMNAND-A19,SIMNAND-B47R-TLC";
  std::string flashIdText = sim::kDefaultFlashIdText;
  std::uint8_t chipCount = 8;
  // When set, the version slots compare without regard to case and surrounding blanks, as the
  // selection cases "WideSlotsIgnoringCaseAndBlanks" and "NoVersionFits" show.
  bool wideVersionNames = false;
  // A nonzero twoStage marks the entry as the first stage. secondStageDelay 0 gives the default
  // wait of 5000 ms before the second stage; 2 gives 2000 ms.
  std::uint8_t twoStage = 0;
  std::uint8_t secondStageDelay = 0;
};

// The image goes into section 0 only and is moved in. flashNames holds fixed text because these
// families match the drive's flash name against flashNames2.
inline EntryDefinition FamilyEntry(std::vector<std::uint8_t> image, const EntryOptions& o = {}) {
  EntryDefinition entry;
  entry.ctrlName = o.family;
  entry.flashNames = "unused-by-these-families";
  entry.flashNames2 = o.flashNames2;
  entry.flashIdText = o.flashIdText;
  entry.chipCount = o.chipCount;
  entry.versionNames = o.versions;
  entry.wideVersionNames = o.wideVersionNames;
  entry.standardPath = o.standardPath;
  entry.twoStage = o.twoStage;
  entry.secondStageDelay = o.secondStageDelay;
  entry.sections[0].data = std::move(image);
  return entry;
}

// result holds -100 only until Capture stores the return value of the captured call in it.
struct Captured {
  std::string out;
  int result = -100;
};

// `Command` is the command-set class, `Personality` the simulated drive's.
template <typename Command, typename Personality>
class FlashFamilyTest : public testing::Test {
 protected:
  // The directory name joins two random_device draws under the temp directory. It is created
  // before any package is written into it.
  FlashFamilyTest() {
    std::random_device rd;
    dir_ =
        std::filesystem::temp_directory_path() / ("zf_flash_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  // Closes the device handle while the simulator guard still exists, then drops the guard. Removal
  // errors land in `ec` and are ignored.
  ~FlashFamilyTest() override {
    Close();
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Drive 1 of `family`, reachable through `transports`.
  sim::Drive& AddDrive(std::set<sim::Transport> transports, const std::string& family,
                       const std::function<void(sim::DriveConfig&)>& adjust = {}) {
    // The running image is 8192 bytes of 0xEE, so tests can tell whether it was replaced.
    sim::DriveConfig c;
    c.model = "QRN4T256B";
    c.family = family;
    c.bus = sim::Bus::kNvme;
    c.number = 1;
    c.transports = std::move(transports);
    c.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
    // `adjust` runs before the simulator sees the config, so its changes shape the drive as it is
    // created.
    if (adjust) adjust(c);
    // drive_ points into sim_ and refers to the most recently added drive. The guard is created
    // once, on the first drive.
    drive_ = &sim_.AddDrive(c);
    if (!guard_) guard_ = std::make_unique<sim::Simulator::Guard>(sim_);
    return *drive_;
  }
  // Needs AddDrive first, because drive_ is null until then.
  Personality& Drive() { return *drive_->PersonalityAs<Personality>(); }
  // Changes the drive's identity through a copy of the current one.
  void Identify(const std::function<void(sim::FlashIdentity&)>& change) {
    sim::FlashIdentity id = Drive().Identity();
    change(id);
    Drive().SetIdentity(*drive_, id);
  }

  // Opens drive 1 as the update run does and points the command set at it.
  void Open(std::uint8_t kind, const std::string& controllerName) {
    // Drive 1 matches the number AddDrive gives the drive. If the open fails, the ASSERT returns
    // early and the context stays unset.
    handle_ = platform::OpenDevice("\\\\.\\PHYSICALDRIVE1");
    ASSERT_NE(handle_, platform::kInvalidHandle);
    const std::uint8_t type = TypeOf(controllerName);
    context_.ownerHandle = handle_;
    context_.deviceHandle = handle_;
    context_.interfaceKind = kind;
    context_.controllerType = type;
    // snprintf cuts the name to fit the buffer and always ends it with a terminator.
    std::snprintf(context_.controllerName, sizeof context_.controllerName, "%s", controllerName.c_str());
    context_.controllerTypeNumber = type;
    context_.busClass = 3;
    // The command set works through context_, so Open must run before any command call.
    command_.drive = &context_;
  }
  // Can be called more than once; after the first call the handle is invalid and nothing is
  // closed.
  void Close() {
    if (handle_ != platform::kInvalidHandle) platform::CloseDevice(handle_);
    handle_ = platform::kInvalidHandle;
  }

  // A failed write is only a non-fatal expectation, so the path is returned anyway.
  std::string WritePackage(const PackageDefinition& definition, const std::string& name = "fw.pkg") {
    std::string error;
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(WritePackageFile(definition, path, &error)) << error;
    return path;
  }
  // Every call writes "fw.pkg", so a second package overwrites the first one.
  std::string WritePackage(std::vector<EntryDefinition> entries, std::uint32_t headerValue = 0) {
    PackageDefinition definition;
    definition.headerValue = headerValue;
    definition.entries = std::move(entries);
    return WritePackage(definition);
  }

  // stdout is flushed before the capture ends, so buffered printf output lands in `out`. `fn` must
  // return something that converts to int.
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
  Captured UpdateFromImage(const std::vector<std::uint8_t>& image, std::uint8_t flag,
                           std::uint32_t mode = 0) {
    return Capture([&] {
      // Flag 0 takes the vendor path and 1 the standard path. `mode` gives the transfer size.
      return command_.UpdateFromImage(image.data(), static_cast<std::uint32_t>(image.size()), mode, 0, 0,
                                      flag);
    });
  }
  void AddFault(const std::string& text) {
    std::string error;
    ASSERT_TRUE(sim_.AddFault(text, &error)) << error;
  }

  // Commands of one NVMe opcode the drive received, in order.
  std::vector<sim::DecodedCommand> Received(std::uint8_t opcode) const {
    std::vector<sim::DecodedCommand> found;
    for (const sim::DecodedCommand& c : drive_->Commands())
      if (c.hasNvme && c.NvmeOpcode() == opcode) found.push_back(c);
    return found;
  }
  // Lengths of the code writes (request 20h) the drive took, and whether
  // each named address 0.
  std::vector<std::size_t> CodeWriteLengths() {
    // Besides the lengths, every write is checked to name address 0, as a non-fatal expectation.
    std::vector<std::size_t> lengths;
    for (const sim::CodeWriteRecord& w : Drive().CodeWrites()) {
      EXPECT_EQ(w.address, 0u);
      lengths.push_back(w.data.size());
    }
    return lengths;
  }
  // Requests of one code the drive took (request / response exchange).
  std::vector<sim::VendorRequestRecord> Requests(std::uint8_t code) {
    std::vector<sim::VendorRequestRecord> found;
    for (const sim::VendorRequestRecord& r : Drive().Requests())
      if (r.code == code) found.push_back(r);
    return found;
  }

  // sim_ is declared first, so it is destroyed after every member that uses it. drive_ does not
  // own the drive it points to; sim_ does.
  sim::Simulator sim_;
  std::unique_ptr<sim::Simulator::Guard> guard_;
  sim::Drive* drive_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  DriveContext context_;
  Command command_;
  std::filesystem::path dir_;
};

}  // namespace flash_test
