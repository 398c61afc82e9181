#include "app/zentrafw_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/command_line.h"
#include "app/fw_update_proc.h"
#include "common/console.h"
#include "platform/platform.h"

namespace {

// True when everything written to standard output reached it: a full disk
// or a closed pipe must not end in exit code 0. `error` gets the system's
// reason when the last flush failed (0 when an earlier write did).
bool OutputWritten(int* error = nullptr) {
  std::lock_guard<std::mutex> lock(common::LogMutex());
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (error) *error = flushed ? 0 : errno;
  return flushed && !std::ferror(stdout);
}

}  // namespace

int RunZentrafw(int argc, char** argv) {
  // The command line is read whole before anything is opened or written:
  // help, and a command line that is not understood, never reach a drive.
  const CommandLine line = ParseCommandLine(argc, argv, platform::kSlashOptions);
  if (line.kind == CommandLine::Kind::kHelp) {
    FwUpdateProc::PrintUsage();
    return OutputWritten() ? 0 : 1;
  }
  if (line.kind == CommandLine::Kind::kUsageError) {
    std::fflush(stdout);
    std::fprintf(stderr, "zentrafw: %s\n", line.problem.c_str());
    PrintUsageText(stderr);
    return 2;
  }

  FwUpdateProc proc;
  const RunInterruptScope interrupts;
  const int result = proc.Start(argc, argv);
  proc.PrintFailureSummary(result);
  // An interrupted run ends at once: waiting for a key would keep a
  // terminated program alive. Nobody can press a key in a pipe, a script or
  // a scheduled task either.
  if (!RunInterrupted() && !line.noPause && InputIsInteractive()) platform::Shell("pause");
  int error = 0;
  const bool written = OutputWritten(&error);
  if (!written)
    std::fprintf(stderr, "zentrafw: writing the output failed: %s\n",
                 error ? std::strerror(error) : "a write to standard output failed");
  return result == 0 && written ? 0 : 1;
}
