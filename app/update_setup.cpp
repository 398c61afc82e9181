// Update set-up: harness set-up, options, package check and the controller
// the package was built for.
#include <cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/controller_table.h"
#include "app/fw_update_proc.h"
#include "common/cmp_client.h"
#include "common/console.h"
#include "common/log_mgr.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

constexpr char kConfigFileName[] = "ZentraFwConfig.json";
constexpr std::size_t kCtrlNameCompared = 6;

}  // namespace

int FwUpdateProc::SetUpFailure(int line, int code) {
  if (!cmdLineMode) logMgr->LogErrorNow(line, "FwUpdateProc::Init", code);
  return code;
}

int FwUpdateProc::ReadHarnessConfiguration(int argc, char** argv, bool* remote) {
  const int harness = cmpClient->Init(argc, argv, settings::kVersionLabel, kConfigFileName);
  if (harness != 0) return harness;

  std::string configPath;
  for (const std::string& path : cmpClient->GetConfigPaths()) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string extension = path.substr(dot + 1);
    if (extension == "json") {
      configPath = path;
    } else if (extension == "pkg" && path.size() < sizeof pkgPath) {
      std::memset(pkgPath, 0, sizeof pkgPath);
      std::memcpy(pkgPath, path.data(), path.size());
    }
  }
  if (!configPath.empty() && platform::FileExists(configPath.c_str())) {
    const cJSON* powerCycle = cJSON_GetObjectItem(cmpClient->ConfigRoot(), "powercycle");
    if (powerCycle) queryVersion = powerCycle->valueint != 0;
    LogPrintf("PowerCycle:%d\n", queryVersion);
  }
  if (cmpClient->IsRemote()) {
    // The harness names the drive; a path too long for driveId is cut and
    // then refused by the run, which allows 124 characters.
    const std::string device = cmpClient->GetDevicePath();
    std::memset(driveId, 0, sizeof driveId);
    std::strncpy(driveId, device.c_str(), sizeof driveId - 1);
    *remote = true;
  }
  return 0;
}

void FwUpdateProc::ReadOptions(int argc, char** argv) {
  // Every argument that starts as an option is one, wherever it stands; the
  // drive and package places are not read (--disk and --package choose).
  const CommandLine line = ParseCommandLine(argc, argv, platform::kSlashOptions);
  if (line.showVersions) {
    queryRevision = 1;
    queryVersion = 1;
    doUpdate = 0;
  }
  if (line.debug) debug = 1;
  if (line.waitGiven) waitSeconds = line.waitSeconds;
  for (const std::string& warning : line.warnings) LogPrintf("%s\n", warning.c_str());
}

bool FwUpdateProc::ReadControllerName() {
  // Only the controller name is needed; the command set loads the package
  // again for the update.
  LoadedPackage package;
  const std::uint8_t code = package.Load(pkgPath);
  if (code != 0) {
    LogPrintf("Error:%d Read Update file error.\n", code);
    // The loader's code alone does not tell a person what is wrong.
    const std::string verdict = PackageFileVerdict(pkgPath, settings::kPackageKey.data());
    failure = std::string("the package ") + pkgPath + " is not usable: " + verdict;
    ErrorLine(std::string("Error: package ") + pkgPath + " is not usable: " + verdict);
    errno = EINVAL;  // no stale system error in the records that follow
    return false;
  }
  std::memset(ctrlName, 0, sizeof ctrlName);
  std::strncpy(ctrlName, reinterpret_cast<const char*>(package.Entry(0) + pkgfmt::kCtrlNameOffset),
               kCtrlNameCompared);
  return true;
}

bool FwUpdateProc::LookUpController() {
  // Six characters decide, and the first row that matches wins.
  for (std::uint32_t row = 0; ControllerTable[row].type != 0; ++row) {
    if (std::strncmp(ctrlName, ControllerTable[row].name, kCtrlNameCompared) != 0) continue;
    ctrlIndex = row;
    if (debug)
      LogPrintf("Ctrl %s is found.\n", ctrlName);
    else
      LogPrintf("Ctrl type is %d.\n", static_cast<int>(ControllerTable[row].type));
    return true;
  }
  LogPrintf("Error:Update file error(%s is not right).\n", ctrlName);
  failure = std::string("the package ") + pkgPath + " is for controller " + ctrlName +
            ", which this program does not update";
  errno = EINVAL;
  return false;
}

int FwUpdateProc::Init(int argc, char** argv) {
  bool remote = false;
  if (!cmdLineMode) {
    const int harness = ReadHarnessConfiguration(argc, argv, &remote);
    if (harness != 0) {
      NoteFailure("the test harness could not be set up (code " + std::to_string(harness) + ")");
      return SetUpFailure(kLineHarnessInitFailed, harness);
    }
  }
  if (!remote) {
    if (argc < 1) {
      PrintUsage();
      return SetUpFailure(__LINE__, 2);
    }
    if (ParseCommandLine(argc, argv, platform::kSlashOptions).kind == CommandLine::Kind::kUsageError) {
      PrintUsage();
      NoteFailure("the command line is not understood");
      return SetUpFailure(__LINE__, 2);
    }
    ReadOptions(argc, argv);
  }

  if (!cmdLineMode || debug) LogPrintf("file: %s\n", pkgPath);
  if (!platform::FileExists(pkgPath)) {
    LogPrintf("file: %s is not exist.\n", pkgPath);
    NoteFailure(std::string("the package file ") + pkgPath + " does not exist");
    return SetUpFailure(__LINE__, 9);
  }
  // The update reads the package again: held from here on (the temporary
  // package since its creation), it reads the very file checked here.
  platform::HoldFile(pkgPath);
  if (!ReadControllerName() || !LookUpController()) {
    LogPrintf("file: %s is not right.\n", pkgPath);
    return SetUpFailure(__LINE__, 13);
  }
  return 0;
}
