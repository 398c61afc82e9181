// Start-up: banner, package source, and the order of the run's steps.
#include "app/fw_update_proc.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "common/cmp_client.h"
#include "common/console.h"
#include "common/log_mgr.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

constexpr int kEmbeddedPackageId = 101;  // RCDATA resource of the executable
constexpr char kTempPackageName[] = "ssd_fw_temp.pkg";
const std::string kRule(69, '=');

// The package search's failures: whole lines on standard error, flushed at
// once (the files it finds go to the console stream).
void ErrLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(common::LogMutex());
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Copies `text` into a fixed buffer; false (buffer untouched) when it does
// not fit with its terminator.
template <std::size_t N>
bool CopyPath(char (&buffer)[N], const std::string& text) {
  if (text.size() >= N) return false;
  std::memset(buffer, 0, N);
  std::memcpy(buffer, text.data(), text.size());
  return true;
}

std::string TempPackagePath() { return platform::TempDirectory() + kTempPackageName; }

// Set by the interrupt watcher (signal context): a lock-free flag only.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void OnRunInterrupt() { g_interrupted.store(true); }

}  // namespace

RunInterruptScope::RunInterruptScope() {
  g_interrupted.store(false);
  platform::AddInterruptWatcher(OnRunInterrupt);
}
RunInterruptScope::~RunInterruptScope() {
  platform::RemoveInterruptWatcher(OnRunInterrupt);
  g_interrupted.store(false);  // a later run starts afresh
}
bool RunInterrupted() { return g_interrupted.load(); }

bool FwUpdateProc::StopForInterrupt() {
  if (!RunInterrupted()) return false;
  LogPrintf("Interrupted: nothing was written to the drive.\n");
  return true;
}

FwUpdateProc::FwUpdateProc()
    : ctrlIndex(0),
      updateMode(0),
      queryRevision(1),
      queryVersion(0),
      doUpdate(1),
      debug(0),
      interfaceKind(IF_AUTO),
      rebootRequest(0),
      imageFlag(0),
      waitSeconds(0),
      cmdLineMode(0),
      vendorOption(1),
      logMgr(CxepLogMgr::Instance()),
      cmpClient(CxepCMPClient::Instance()) {
  std::memset(pkgPath, 0, sizeof pkgPath);
  std::memset(driveId, 0, sizeof driveId);
  std::memset(ctrlName, 0, sizeof ctrlName);
}

void FwUpdateProc::PrintUsage() {
  LogPrintf("Usage: ./zentrafw device [file_name.pkg]\n");
  LogPrintf("     example for update on linux:  ./zentrafw /dev/sdb firmware.pkg\n");
  LogPrintf("     example for update on windows:  ./zentrafw.exe 1 firmware.pkg\n");
  LogPrintf("     example for showing fwversion:  ./zentrafw.exe 1 firmware.pkg -v\n");
  LogPrintf("     example for sleep 30s after updating:  ./zentrafw.exe 1 firmware.pkg -t 30\n");
  LogPrintf("     attention: the order of param must be the same as example's!\n");
  LogPrintf(".\n\n");
}

// The one ".pkg" file next to the executable. Returns 0 with pkgPath set,
// or 1.
int FwUpdateProc::FindPackageNextToExecutable() {
  const std::string exe = platform::ExecutablePath();
  const std::size_t last = exe.find_last_of("/\\");
  if (exe.empty() || last == std::string::npos) {
    ErrLine("not find .pkg");
    return 1;
  }
  // The directory keeps its separator, and the file names are joined with
  // one more of the same kind ("C:\dir\\x.pkg" on Windows, "/dir//x.pkg"
  // elsewhere): both systems read a doubled separator as one.
  const std::string directory = exe.substr(0, last + 1);
  const char sep = exe[last];
  std::string candidate;
  int count = 0;
  const bool searched = platform::FindFiles(directory + sep + "*.pkg", [&](const platform::FoundFile& found) {
    if (!found.isRegular) return;  // a directory, or a FIFO or device that would block the reads
    const std::string full = directory + sep + found.name;
    ConsoleLine("find .pkg file: " + full);
    candidate = full;
    ++count;
  });
  if (!searched || count == 0) {
    ErrLine("not find .pkg");
    return 1;
  }
  if (count >= 2) {
    ErrLine("Please keep only one pkg");
    return 1;
  }
  if (!CopyPath(pkgPath, candidate)) {
    ErrLine("not find .pkg");  // a path the run could not hold
    return 1;
  }
  return 0;
}

FwUpdateProc::EmbeddedPackage FwUpdateProc::WriteEmbeddedPackage() {
  platform::ResourceStatus status = platform::FindEmbeddedResource(kEmbeddedPackageId);
  if (status != platform::ResourceStatus::kOk) status = platform::FindEmbeddedResource(kEmbeddedPackageId);
  if (status != platform::ResourceStatus::kOk) {
    LogPrintf("Warning: Embedded firmware not found\n");
    return EmbeddedPackage::kAbsent;
  }
  std::span<const std::uint8_t> data;
  status = platform::LoadEmbeddedResource(kEmbeddedPackageId, &data);
  if (status == platform::ResourceStatus::kEmpty) {
    LogPrintf("LockResource failed or size is 0\n");
    return EmbeddedPackage::kAbsent;
  }
  if (status != platform::ResourceStatus::kOk) {
    LogPrintf("LoadResource failed: %d\n", static_cast<int>(platform::LastError()));
    return EmbeddedPackage::kAbsent;
  }

  const int size = static_cast<int>(data.size());
  LogPrintf("Loaded embedded firmware, size: %d bytes\n", size);
  const std::string tempPath = TempPackagePath();
  // Created afresh and held to the end of the run: the set-up and the
  // update read the very file written here.
  std::FILE* file = tempPath.size() < sizeof pkgPath ? platform::CreateHeldFile(tempPath.c_str()) : nullptr;
  bool written = false;
  if (file) {
    // A short write (full disk) must not leave a truncated package.
    written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    written = std::fclose(file) == 0 && written;
  }
  if (!written) {
    LogPrintf("Failed to create temp file\n");
    // Only a file this run created is deleted; another user's file or a
    // link at that path stays as it was.
    if (file) platform::RemoveHeldFile();
    return EmbeddedPackage::kFailed;
  }
  CopyPath(pkgPath, tempPath);
  LogPrintf("Using embedded .pkg, size: %d bytes\n", size);
  return EmbeddedPackage::kWritten;
}

int FwUpdateProc::SelectSetUpAndRun(int argc, char** argv) {
  if (StopForInterrupt() || SelectTargetDrive() != 0 || StopForInterrupt()) return -1;
  const int setUp = Init(argc, argv);
  if (setUp != 0) {
    if (!cmdLineMode) logMgr->LogErrorNow(__LINE__, "FwUpdateProc::Start", setUp);
    return setUp;
  }
  const int result = StopForInterrupt() ? -1 : Run();
  if (result != 0 && !cmdLineMode) logMgr->LogErrorNow(__LINE__, "FwUpdateProc::Start", result);
  return result;
}

int FwUpdateProc::Start(int argc, char** argv) {
  LogPrintf("%s\n", kRule.c_str());
  LogPrintf("%s %s %s\n", settings::kVersionLabel, "powered by vekto", __DATE__);
  LogPrintf("%s\n", kRule.c_str());
  cmdLineMode = argc > 1;

  const EmbeddedPackage embedded = WriteEmbeddedPackage();
  int result = -1;
  if (embedded != EmbeddedPackage::kFailed) {
    if (embedded == EmbeddedPackage::kAbsent && FindPackageNextToExecutable() != 0)
      return 1;  // nothing to clean up, nothing to report
    result = SelectSetUpAndRun(argc, argv);
  }

  if (embedded == EmbeddedPackage::kWritten)
    platform::RemoveHeldFile();
  else
    platform::ReleaseHeldFile();
  if (!cmdLineMode) cmpClient->ReportResult(result, result != 0, 1, rebootRequest != 0);
  return result;
}
