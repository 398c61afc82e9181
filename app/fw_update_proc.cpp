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
#include "package/package_file.h"
#include "package/package_format.h"
#include "platform/platform.h"
#include "settings.h"

namespace {

constexpr int kEmbeddedPackageId = 101;  // RCDATA resource of the executable
constexpr char kTempPackageName[] = "ssd_fw_temp.pkg";
const std::string kRule(69, '=');

// The package search's failures: whole lines on standard error, flushed at
// once (the files it finds go to the console stream).
void ErrLine(const std::string& text) { ErrorLine(text); }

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

// Set by the interrupt watcher (signal context): lock-free flags only.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_transferActive{false};
std::atomic<bool> g_noticeShown{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void OnRunInterrupt() {
  g_interrupted.store(true);
  // The person must know at once that the key was heard and why the program
  // goes on: a transfer cut in half can leave the drive without firmware.
  if (g_transferActive.load() && !g_noticeShown.exchange(true))
    platform::WriteErrorFromWatcher(kTransferInterruptNotice);
}

}  // namespace

RunInterruptScope::RunInterruptScope() {
  g_interrupted.store(false);
  g_noticeShown.store(false);
  platform::AddInterruptWatcher(OnRunInterrupt);
}
RunInterruptScope::~RunInterruptScope() {
  platform::RemoveInterruptWatcher(OnRunInterrupt);
  g_interrupted.store(false);  // a later run starts afresh
  g_transferActive.store(false);
}
bool RunInterrupted() { return g_interrupted.load(); }
void SetTransferActive(bool active) { g_transferActive.store(active); }

bool FwUpdateProc::StopForInterrupt() {
  if (!RunInterrupted()) return false;
  LogPrintf("Interrupted: nothing was written to the drive.\n");
  NoteFailure("interrupted before anything was written to the drive");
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
  std::lock_guard<std::mutex> lock(common::LogMutex());
  PrintUsageText(stdout);
}

void FwUpdateProc::PrintFailureSummary(int result) const {
  if (result == 0) return;
  const std::string what = failure.empty() ? "the run ended with result " + std::to_string(result) : failure;
  ErrorLine("zentrafw: FAILED: " + what + ". Codes are explained under \"Result codes\" in the README.");
}

// The one ".pkg" file next to the executable. Returns 0 with pkgPath set,
// or 1.
int FwUpdateProc::FindPackageNextToExecutable() {
  const std::string exe = platform::ExecutablePath();
  const std::size_t last = exe.find_last_of("/\\");
  NoteFailure("no firmware package: none is built in, and none was found beside the program");
  if (exe.empty() || last == std::string::npos) {
    ErrLine("not find .pkg (the program's own folder is unknown)");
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
    ErrLine("not find .pkg in " + directory);
    return 1;
  }
  if (count >= 2) {
    failure = "more than one .pkg file in " + directory + "; keep one, or name it with --package";
    ErrLine("Please keep only one pkg");
    return 1;
  }
  if (!CopyPath(pkgPath, candidate)) {
    failure = "the package path " + candidate + " is too long";
    ErrLine("not find .pkg: the path " + candidate + " is too long");
    return 1;
  }
  failure.clear();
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
  errno = ENAMETOOLONG;
  std::FILE* file = tempPath.size() < sizeof pkgPath ? platform::CreateHeldFile(tempPath.c_str()) : nullptr;
  int reason = file ? 0 : errno;
  bool written = false;
  if (file) {
    // A short write (full disk) must not leave a truncated package.
    errno = 0;
    written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    if (!written) reason = errno;
    if (std::fclose(file) != 0 && written) {
      written = false;
      reason = errno;
    }
  }
  if (!written) {
    const std::string why = reason ? std::strerror(reason) : "the write was cut short";
    LogPrintf("Failed to create temp file\n");
    ErrLine("Failed to create temp file " + tempPath + ": " + why +
            (reason == EEXIST ? " (another user's file or a link has that name)" : "") +
            ". The temporary folder comes from " + platform::kTempDirectorySource + ".");
    failure = "the temporary package " + tempPath + " could not be written: " + why;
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

int FwUpdateProc::UseNamedPackage() {
  const std::string& path = options.package;
  if (!CopyPath(pkgPath, path)) {
    failure = "the package path " + path + " is too long";
    ErrLine("Error: the package path " + path + " is too long");
    return 1;
  }
  LogPrintf("Using package %s\n", pkgPath);
  return 0;
}

namespace {

// The entries of a loaded package, one line each.
void ListEntries(const std::uint8_t* entryArea, std::uint32_t entryCount) {
  const std::uint32_t held = entryCount < kMaxPackageEntries ? entryCount : kMaxPackageEntries;
  for (std::uint32_t i = 0; i < held; ++i) {
    const PackageEntry entry(entryArea + i * kPackageEntrySize);
    const std::string name(entry.ctrlName());
    const std::string flash(entry.flashNames());
    const std::string version(entry.targetVersion());
    LogPrintf("  entry %u: controller %s, flash %s, version %s\n", static_cast<unsigned>(i), name.c_str(),
              flash.empty() ? "-" : flash.c_str(), version.empty() ? "-" : version.c_str());
  }
}

}  // namespace

int FwUpdateProc::ListPackage() {
  std::string source;
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> entryArea(kPackageEntryAreaSize, 0);
  std::uint32_t entryCount = 0;
  std::uint32_t headerValue = 0;
  std::uint8_t code = kPackageLoaded;
  std::string verdict;
  std::span<const std::uint8_t> embedded;
  if (options.package.empty() &&
      platform::FindEmbeddedResource(kEmbeddedPackageId) == platform::ResourceStatus::kOk &&
      platform::LoadEmbeddedResource(kEmbeddedPackageId, &embedded) == platform::ResourceStatus::kOk) {
    // Read where it lies: the listing writes no file.
    source = "built into the program (" + std::to_string(embedded.size()) + " bytes)";
    code = LoadPackageBytes(embedded.data(), embedded.size(), settings::kPackageKey.data(), &buffer, &length,
                            entryArea.data(), &entryCount, &headerValue);
    if (code != kPackageLoaded)
      verdict = PackageBytesVerdict(embedded.data(), embedded.size(), settings::kPackageKey.data());
  } else {
    if (!options.package.empty()) {
      if (UseNamedPackage() != 0) return 1;
    } else if (FindPackageNextToExecutable() != 0) {
      LogPrintf("Package: none (none is built in, and none lies beside the program)\n");
      failure.clear();
      return 0;
    }
    source = pkgPath;
    code = LoadPackageFile(pkgPath, &buffer, &length, entryArea.data(), &entryCount, &headerValue);
    if (code != kPackageLoaded) verdict = PackageFileVerdict(pkgPath, settings::kPackageKey.data());
  }
  delete[] buffer;
  LogPrintf("Package: %s\n", source.c_str());
  if (code != kPackageLoaded) {
    failure = "the package " + source + " is not usable: " + verdict;
    ErrLine("Error: package " + source + " is not usable: " + verdict);
    return 1;
  }
  const PackageEntry first(entryArea.data());
  const std::string controller(first.ctrlName());
  LogPrintf("Controller: %s, %u entr%s\n", controller.c_str(), static_cast<unsigned>(entryCount),
            entryCount == 1 ? "y" : "ies");
  ListEntries(entryArea.data(), entryCount);
  return 0;
}

int FwUpdateProc::Start(int argc, char** argv) {
  options = ParseCommandLine(argc, argv, platform::kSlashOptions);
  if (options.kind == CommandLine::Kind::kHelp) {
    PrintUsage();
    return 0;
  }
  if (options.kind == CommandLine::Kind::kUsageError) {
    ErrLine("zentrafw: " + options.problem);
    PrintUsageText(stderr);
    return 2;
  }
  LogPrintf("%s\n", kRule.c_str());
  LogPrintf("%s %s %s\n", settings::kVersionLabel, "powered by vekto", __DATE__);
  LogPrintf("%s\n", kRule.c_str());
  cmdLineMode = argc > 1;

  if (options.list) {
    // Nothing is written and no drive is opened: the listing and the package.
    const int listed = SelectTargetDrive();
    const int package = ListPackage();
    return listed == 0 && package == 0 ? 0 : 1;
  }

  EmbeddedPackage embedded = EmbeddedPackage::kAbsent;
  if (!options.package.empty()) {
    if (UseNamedPackage() != 0) return 1;
  } else {
    embedded = WriteEmbeddedPackage();
    if (embedded == EmbeddedPackage::kAbsent && FindPackageNextToExecutable() != 0)
      return 1;  // nothing to clean up, nothing to report
  }
  int result = -1;
  if (embedded != EmbeddedPackage::kFailed) result = SelectSetUpAndRun(argc, argv);

  if (embedded == EmbeddedPackage::kWritten)
    platform::RemoveHeldFile();
  else
    platform::ReleaseHeldFile();
  if (!cmdLineMode) cmpClient->ReportResult(result, result != 0, 1, rebootRequest != 0);
  return result;
}
