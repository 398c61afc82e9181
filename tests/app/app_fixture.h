// Common ground of the driver tests: the platform fakes, a private
// directory for the "executable" and the temporary package, packages built
// in memory, canned disk queries, and a stand-in command set.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/fw_update_proc.h"
#include "app/zentrafw_main.h"
#include "common/cmp_client.h"
#include "common/log_mgr.h"
#include "controllers/command_set.h"
#include "package/package_builder.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "tests/harness/platform_fakes.h"

namespace zftest {

// An enciphered package whose first entry names `controller`.
inline std::vector<std::uint8_t> PackageFor(const std::string& controller) {
  PackageDefinition definition;
  EntryDefinition entry;
  entry.ctrlName = controller;
  entry.flashIdText = "98DE98921072";
  entry.versionNames = {"EDA53W0Q"};
  entry.sections[0].data = std::vector<std::uint8_t>(256, 0x5A);
  definition.entries.push_back(entry);
  std::vector<std::uint8_t> bytes = BuildPackageFile(definition);
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

// argv as main receives it, with the terminating null entry. Copies are
// safe: argv() points into this object's own strings.
class Args {
 public:
  Args(std::initializer_list<const char*> args) : storage_(args.begin(), args.end()) {}
  explicit Args(const std::vector<const char*>& args) : storage_(args.begin(), args.end()) {}
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() {
    pointers_.clear();
    for (std::string& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// A command set that answers as the test says and records what the run did.
struct StandIn {
  int answeringInterface = -1;  // -1: every interface, -2: none
  bool versionOk = true;
  int updateResult = 0;
  int imageResult = 0;
  // records
  std::vector<std::uint32_t> createdFor;
  std::vector<int> probes;
  int packageUpdates = 0;
  int imageUpdates = 0;
  std::string packagePath;
  std::vector<std::uint8_t> image;
  std::uint32_t commitOption = 0;
  DriveContext drive;
  int destroyed = 0;
  // hooks
  std::function<void()> onProbe;   // in every GetFwRevision
  std::function<void()> onUpdate;  // in UpdateFromPackage, before it answers
  // UpdateFromPackage loads the package as the command sets do: its code and
  // the controller of its first entry.
  int loadCode = -1;
  std::string loadedController;
};
inline StandIn g_standIn;

class StandInCommandSet : public CPrivateCmd {
 public:
  ~StandInCommandSet() override { ++g_standIn.destroyed; }
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint8_t) override {
    ++g_standIn.imageUpdates;
    g_standIn.image.assign(image, image + size);
    return g_standIn.imageResult;
  }
  int UpdateFromPackage(const char* pkgPath, std::uint32_t) override {
    ++g_standIn.packageUpdates;
    g_standIn.packagePath = pkgPath;
    g_standIn.commitOption = commitOption;
    g_standIn.drive = *drive;
    LoadedPackage package;
    g_standIn.loadCode = package.Load(pkgPath);
    if (g_standIn.loadCode == kPackageLoaded)
      g_standIn.loadedController = PackageEntry(package.Entry(0)).ctrlName();
    if (g_standIn.onUpdate) g_standIn.onUpdate();
    return g_standIn.updateResult;
  }
  char* GetFwRevision() override {
    g_standIn.probes.push_back(drive->interfaceKind);
    if (g_standIn.onProbe) g_standIn.onProbe();
    g_standIn.drive = *drive;
    if (g_standIn.answeringInterface == -2) return nullptr;
    if (g_standIn.answeringInterface >= 0 && g_standIn.answeringInterface != drive->interfaceKind)
      return nullptr;
    std::strcpy(revisionText, "EDA53W0Q");
    return revisionText;
  }
  char* GetFwVersion() override {
    if (!g_standIn.versionOk) return nullptr;
    std::strcpy(versionText, "V1.2.3");
    return versionText;
  }
};

inline CPrivateCmd* MakeStandIn(std::uint32_t type) {
  g_standIn.createdFor.push_back(type);
  return new StandInCommandSet();
}

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    CxepCMPClient::Instance()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
    SetSelectionInput(nullptr);
    SetCommandSetFactory(nullptr);
    // A person at the keyboard unless a test says otherwise (the tests' own
    // standard input is no terminal).
    SetInteractiveOverride(1);
    g_standIn = StandIn{};
    std::filesystem::create_directories(temp_.Path("bin"));
    std::filesystem::create_directories(temp_.Path("tmp"));
    platform::SetExecutablePathOverride(ExeDir() + "zentrafw");
    platform::SetTempDirectoryOverride(temp_.Path("tmp/"));
    platform::InstallDeviceBackend(&devices_);
    SetDrives("\\\\.\\PHYSICALDRIVE0\r\n\\\\.\\PHYSICALDRIVE1\r\n", "Samsung SSD 870\r\nQRN4T256B NVMe\r\n");
  }
  void TearDown() override {
    // The end of a run lets its package go (Start does it; tests that call
    // Init or Run alone do not reach it).
    platform::ReleaseHeldFile();
    if (input_) std::fclose(input_);
    SetSelectionInput(nullptr);
    SetInteractiveOverride(-1);
    SetCommandSetFactory(nullptr);
    CxepCMPClient::Instance()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
  }

  std::string ExeDir() const { return temp_.Path("bin/"); }
  std::string TempPackagePath() const { return temp_.Path("tmp/ssd_fw_temp.pkg"); }

  void SetDrives(const std::string& deviceIds, const std::string& models) {
    fakes_.runner.output[kDeviceIdQuery] = deviceIds;
    fakes_.runner.output[kModelQuery] = models;
  }
  void Embed(const std::vector<std::uint8_t>& package) {
    embedded_ = package;
    platform::SetEmbeddedResourceOverride(true, embedded_);
  }
  void NoEmbeddedPackage() { platform::SetEmbeddedResourceOverride(false, {}); }
  // What the operator types at the index prompt.
  void Answer(const std::string& text) {
    input_ = std::tmpfile();
    std::fputs(text.c_str(), input_);
    std::rewind(input_);
    SetSelectionInput(input_);
  }
  void UseStandIn() { SetCommandSetFactory(MakeStandIn); }

  // The whole program, as main runs it.
  Captured RunProgram(Args args) {
    return Capture([&] { exitCode_ = RunZentrafw(args.argc(), args.argv()); });
  }

  InstalledFakes fakes_;
  FakeDevices devices_;
  TempDir temp_;
  std::vector<std::uint8_t> embedded_;
  std::FILE* input_ = nullptr;
  int exitCode_ = -100;
};

}  // namespace zftest
