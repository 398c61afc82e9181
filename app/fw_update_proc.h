// The driver of one updater run: package source, target drive, set-up and
// the update itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "device/drive_context.h"

class CxepLogMgr;
class CxepCMPClient;
class CPrivateCmd;

class FwUpdateProc {
 public:
  // Line number of the record for a failed harness initialisation.
  static constexpr int kLineHarnessInitFailed = 392;
  // Longest countdown "-t" asks for; larger values are cut to it.
  static constexpr std::int32_t kMaxWaitSeconds = kMaxCountdownSeconds;

  FwUpdateProc();

  // The whole job after the "-h" scan: banner, package source, drive
  // selection, Init, Run, end of run. Returns 0 on success, 1 when no
  // usable package file was found, -1 for a failed package write-out or
  // drive selection, else the non-zero result of Init or Run. With --list:
  // banner, drive listing and package, and 0; no drive is opened.
  int Start(int argc, char** argv);
  // Options, package check and controller lookup; harness set-up when the
  // program was started without arguments. Returns 0, 2 (usage), 9
  // (package missing), 13 (package unusable) or the harness client's code.
  int Init(int argc, char** argv);
  // Opens the drive, creates its command set, probes the transport, shows
  // the versions and updates. Returns 0 or -1.
  int Run();
  // Lists the disk drives and picks the one whose model contains the target
  // model (with --disk: that drive, if its model matches; with several
  // matches and no person to ask: none). Returns 0 with driveId filled, or
  // -1.
  int SelectTargetDrive();

  static void PrintUsage();

  // One line on standard error saying what failed and the code to look up
  // (nothing after a success).
  void PrintFailureSummary(int result) const;

  char pkgPath[260];
  char driveId[128];
  std::uint32_t ctrlIndex;
  std::uint32_t updateMode;
  std::uint8_t queryRevision;
  std::uint8_t queryVersion;
  std::uint8_t doUpdate;
  std::uint8_t debug;
  std::uint32_t interfaceKind;
  char ctrlName[16];
  std::uint8_t rebootRequest;
  std::uint8_t imageFlag;
  std::int32_t waitSeconds;
  std::uint8_t cmdLineMode;
  std::uint32_t vendorOption;
  CxepLogMgr* logMgr;
  CxepCMPClient* cmpClient;
  // The command line as read at the start (--disk, --package, --list, ...).
  CommandLine options;

 private:
  // What failed, in words, for the closing summary (empty: the step that
  // failed said it all, or nothing failed).
  std::string failure;
  void NoteFailure(const std::string& what) {
    if (failure.empty()) failure = what;
  }

  // Start's steps.
  enum class EmbeddedPackage { kAbsent, kWritten, kFailed };
  // Writes the executable's embedded package to the temporary file, which
  // the run then holds; kWritten means that file is the run's to remove.
  EmbeddedPackage WriteEmbeddedPackage();
  int FindPackageNextToExecutable();
  // --package FILE: 0 with pkgPath set, or 1 after a line saying why.
  int UseNamedPackage();
  // --list: the package's controller and entries (nothing written). 0, or 1
  // when a package is there but not usable.
  int ListPackage();
  // Drive selection, Init and Run, each only when the one before succeeded.
  int SelectSetUpAndRun(int argc, char** argv);

  // Init's steps.
  // Records a set-up failure (harness mode only) and returns `code`.
  int SetUpFailure(int line, int code);
  // Harness start, its configuration files and the drive it names. Returns
  // the harness client's code.
  int ReadHarnessConfiguration(int argc, char** argv, bool* remote);
  // The options after the drive and package places.
  void ReadOptions(int argc, char** argv);
  // ctrlName from the package's first entry; false when the package does
  // not load.
  bool ReadControllerName();
  // ctrlIndex from the six-character name; false when no row matches.
  bool LookUpController();

  // Run's steps; each returns false when the run failed.
  bool ShowVersions(CPrivateCmd& command);
  bool UpdateDrive(CPrivateCmd& command);
  // The update from a ".bin" image file: the procedure's result, or nothing
  // when the file could not be read or is no image (after its line).
  std::optional<int> UpdateFromImageFile(CPrivateCmd& command);

  // True (after printing why) when an interrupt arrived: the run then ends
  // as a failure before anything is written to the drive.
  bool StopForInterrupt();
};

// While a RunInterruptScope lives, an interrupt (Ctrl-C, SIGTERM, SIGHUP,
// SIGQUIT; on Windows the console control events) no longer ends the
// process: it is noted, and the run acts on it where that is safe, so that
// no firmware transfer is cut in half and the temporary package is always
// removed.
class RunInterruptScope {
 public:
  RunInterruptScope();
  ~RunInterruptScope();
  RunInterruptScope(const RunInterruptScope&) = delete;
  RunInterruptScope& operator=(const RunInterruptScope&) = delete;
};
// An interrupt arrived since the scope began (false outside a scope).
bool RunInterrupted();
// Marks the time a drive is being written: the first interrupt in it prints
// kTransferInterruptNotice to standard error at once.
void SetTransferActive(bool active);

// Where the drive selection reads the operator's index from (standard
// input unless replaced; null restores it).
void SetSelectionInput(std::FILE* input);

// Whether a person can answer at the keyboard: the platform's verdict on
// standard input unless replaced (1 yes, 0 no, -1 restores the platform's).
// The index prompt and the closing "Press any key" need one.
void SetInteractiveOverride(int interactive);
bool InputIsInteractive();

// The line printed once, at once, when an interrupt arrives while a drive is
// being written.
inline constexpr char kTransferInterruptNotice[] =
    "Interrupt received: finishing the firmware transfer, do not power off.\n";

// The command-set factory the run uses (CreateCommandSet unless replaced;
// null restores it). For tests of the run with stand-in command sets.
using CommandSetFactoryFn = CPrivateCmd* (*)(std::uint32_t controllerType);
void SetCommandSetFactory(CommandSetFactoryFn factory);
