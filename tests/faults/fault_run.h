// One whole run of the unchanged program, in-process, against the
// simulated target drive of a rehearsal and the system drive beside it,
// with faults injected; and the checks every faulted run must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "tests/faults/rehearsal.h"

namespace faultrun {

// Caps that turn a run that does not end into a finding: virtual time (a
// ten-minute delay on every request of a run still fits) and requests.
inline constexpr std::uint64_t kVirtualTimeCapMs = 48ull * 3600 * 1000;
inline constexpr std::uint64_t kIoctlCap = 200000;

struct Outcome {
  int exitCode = -1;
  std::string output;        // standard output of the run
  std::string errorOutput;   // standard error
  bool hung = false;         // a cap was reached
  std::uint64_t ioctls = 0;  // requests the run issued
  std::uint64_t virtualMs = 0;
  bool faultFired = true;  // every injected fault fired at least once
  bool tempDirEmpty = true;
  std::size_t openHandles = 0;
  // The target drive at the end of the run: the image it runs, the
  // committed one waiting for a reset (digest of nothing when none) and an
  // uncommitted download (likewise).
  std::string targetRunningAtEnd, targetWaitingAtEnd, targetDownloadedAtEnd;
  // The target drive after a power cycle: its running image and revision.
  std::string targetDigest;
  std::string targetRevision;
  std::string initialTargetDigest;
  bool systemDriveUntouched = true;
};

// Runs the program in a private directory (its "executable" directory and
// its temporary directory), one run at a time.
class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // `faults` in sim::ParseFault's text form; `trace` receives the wire trace.
  Outcome Run(const rehearsal::Rehearsal& r, const std::vector<std::string>& faults,
              std::ostream* trace = nullptr);

 private:
  std::filesystem::path dir_;
};

// The run printed the success lines (the update line and the final
// "success").
bool PrintedSuccess(const std::string& output);

// What is wrong with a faulted run measured against the clean one, or empty:
// a hang, an exit code the printed result disagrees with, success without
// the drive holding exactly the clean run's image, a file left in the
// temporary directory, an open handle, the system drive changed, a fault
// that never fired.
std::string Check(const Outcome& clean, const Outcome& run);

// One run's outcome as text, under a heading naming the run: everything two
// builds must agree on (exit code, console, requests, virtual time, images).
void WriteOutcome(std::ostream& out, const std::string& heading, const Outcome& run);

}  // namespace faultrun
