/*
 * Runs the whole program once per call against a simulator holding a system drive and the
 * rehearsal's target drive, with the given faults installed, and gathers an Outcome from the exit
 * code, the captured output and the drives' state afterwards. Caps on the request count and on
 * virtual time end a run that would not finish. Check turns a faulted Outcome, judged against the
 * clean run's, into its first finding or an empty string. Each Runner owns one temporary directory
 * whose tmp part is emptied before every run.
 */
#include "tests/faults/fault_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <random>
#include <stdexcept>

#include "app/fw_update_proc.h"
#include "app/zentrafw_main.h"
#include "common/cmp_client.h"
#include "common/log_mgr.h"
#include "platform/platform.h"
#include "sim/sha256.h"

namespace faultrun {
namespace {

// A type of its own, so only cap exits are caught as a hung run; any other exception leaves Run.
struct CapReached : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The simulator with the caps: reaching one leaves the run by an exception
// (the run is a finding; its state is not looked at).
class CappedSimulator : public sim::Simulator {
 public:
  using sim::Simulator::Simulator;
  bool Ioctl(platform::Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t* bytesReturned) override {
    // Counts before forwarding, so the request past kIoctlCap throws without reaching the drive.
    if (++ioctls_ > kIoctlCap) throw CapReached("request cap");
    return sim::Simulator::Ioctl(handle, code, in, inSize, out, outSize, bytesReturned);
  }
  void Sleep(std::uint32_t milliseconds) override {
    // Time is checked before sleeping, so the sleep that crosses the cap still happens and the
    // next one throws.
    if (NowMs() > kVirtualTimeCapMs) throw CapReached("virtual time cap");
    sim::Simulator::Sleep(milliseconds);
  }
  std::uint64_t Ioctls() const { return ioctls_; }

 private:
  std::uint64_t ioctls_ = 0;
};

// What must not change on a drive the run does not update.
struct DriveState {
  std::string running, waiting, revision;
  int activations = 0;
  bool operator==(const DriveState&) const = default;
};
DriveState StateOf(const sim::Drive& d) {
  return {sim::Sha256Hex(d.RunningImage()), sim::Sha256Hex(d.WaitingImage()), d.FirmwareRevision(),
          d.ActivationCount()};
}

// Clears the program's singletons and hooks so one run's state cannot reach the next; Run calls it
// both before and after the program.
void ResetProgramState() {
  CxepCMPClient::Instance()->ResetForTest();
  CxepLogMgr::Instance()->ResetForTest();
  SetCommandSetFactory(nullptr);
  SetSelectionInput(nullptr);
}

}  // namespace

// Two random_device draws name the directory; bin holds the overridden executable path, and tmp is
// the overridden temporary directory.
Runner::Runner() {
  std::random_device rd;
  dir_ =
      std::filesystem::temp_directory_path() / ("zf_faults_" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(dir_ / "tmp");
}

Runner::~Runner() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Outcome Runner::Run(const rehearsal::Rehearsal& r, const std::vector<std::string>& faults,
                    std::ostream* trace) {
  Outcome o;
  // A clean temporary directory for every run: only this run's leftovers count.
  std::error_code ec;
  std::filesystem::remove_all(dir_ / "tmp", ec);
  std::filesystem::create_directories(dir_ / "tmp");
  // Both files are closed only after the simulator's scope ends, so they outlive it.
  std::FILE* pauseInput = std::tmpfile();
  std::FILE* runnerOutput = std::tmpfile();
  {
    sim::SimulatorOptions options;
    options.pauseInput = pauseInput;
    options.runnerOutput = runnerOutput;
    CappedSimulator simulator(options);
    sim::Drive& system = simulator.AddDrive(rehearsal::SystemDrive());
    sim::Drive& target = simulator.AddDrive(r.drive);
    o.initialTargetDigest = sim::Sha256Hex(target.RunningImage());
    const DriveState systemBefore = StateOf(system);
    std::vector<int> ids;
    for (const std::string& text : faults) {
      sim::Fault f;
      std::string error;
      // Malformed fault text throws invalid_argument out of Run instead of counting as a finding.
      if (!sim::ParseFault(text, &f, &error)) throw std::invalid_argument(text + ": " + error);
      ids.push_back(simulator.AddFault(std::move(f)));
    }
    if (trace) simulator.TraceTo(trace);

    ResetProgramState();
    platform::SetExecutablePathOverride((dir_ / "bin" / "zentrafw").string());
    platform::SetTempDirectoryOverride((dir_ / "tmp").string() + "/");
    platform::SetEmbeddedResourceOverride(true, r.package);
    std::string args[] = {"zentrafw", "1", "x.pkg"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    {
      sim::Simulator::Guard guard(simulator);
      testing::internal::CaptureStdout();
      // The closing summary of a failed run: thousands of runs would flood
      // the matrix's own output.
      testing::internal::CaptureStderr();
      // A cap reached inside the program marks the run hung; the output captured up to that point
      // is still read.
      try {
        o.exitCode = RunZentrafw(3, argv);
      } catch (const CapReached&) {
        o.hung = true;
      }
      std::fflush(stdout);
      o.output = testing::internal::GetCapturedStdout();
      o.errorOutput = testing::internal::GetCapturedStderr();
    }
    platform::ReleaseHeldFile();
    platform::ClearEmbeddedResourceOverride();
    platform::SetTempDirectoryOverride("");
    platform::SetExecutablePathOverride("");
    ResetProgramState();
    if (trace) simulator.StopTrace();

    o.ioctls = simulator.Ioctls();
    o.virtualMs = simulator.NowMs();
    // Stays as the Outcome starts it when there are no faults; otherwise it is true only if every
    // fault fired at least once.
    for (int id : ids) o.faultFired = o.faultFired && simulator.FaultStatus(id).fired > 0;
    o.openHandles = simulator.OpenHandleCount();
    o.systemDriveUntouched = StateOf(system) == systemBefore;
    // Any command sent toward the system drive counts as a change, even one that left its state as
    // it was.
    for (const sim::DecodedCommand& c : system.Commands())
      if (c.direction == sim::Direction::kToDevice) o.systemDriveUntouched = false;
    o.targetRunningAtEnd = sim::Sha256Hex(target.RunningImage());
    o.targetWaitingAtEnd = sim::Sha256Hex(target.WaitingImage());
    o.targetDownloadedAtEnd = sim::Sha256Hex(target.StagedImage());
    // The images are recorded before the power cycle; targetDigest is what the drive runs after
    // it, and runs are compared on that value.
    target.PowerCycle();
    o.targetDigest = sim::Sha256Hex(target.RunningImage());
    o.targetRevision = target.FirmwareRevision();
  }
  std::fclose(pauseInput);
  std::fclose(runnerOutput);
  // The error_code overload returns false on error, so a directory that cannot be read is reported
  // as a leftover.
  o.tempDirEmpty = std::filesystem::is_empty(dir_ / "tmp", ec);
  return o;
}

// Success needs both the success line and the closing "success" line at the very end of the
// output.
bool PrintedSuccess(const std::string& output) {
  return output.find("\rupdate fw to 1 success\n") != std::string::npos && output.ends_with("\nsuccess\n\n");
}

// Returns the first finding in a fixed order, or an empty string; for example, a run with exit
// code 1 that printed the success lines yields "exit code 1 disagrees with the printed result".
std::string Check(const Outcome& clean, const Outcome& run) {
  if (run.hung)
    return "no end: a cap was reached (" + std::to_string(run.ioctls) + " requests, " +
           std::to_string(run.virtualMs / 1000) + " s virtual)";
  if (run.exitCode != 0 && run.exitCode != 1) return "exit code " + std::to_string(run.exitCode);
  if ((run.exitCode == 0) != PrintedSuccess(run.output))
    return "exit code " + std::to_string(run.exitCode) + " disagrees with the printed result";
  // A success is judged by the image after the power cycle, so an image left waiting for a reset
  // still counts if it matches the clean run's.
  if (run.exitCode == 0 && run.targetDigest != clean.targetDigest)
    return "success, but the drive runs " + run.targetDigest + " instead of " + clean.targetDigest;
  if (run.exitCode != 0 && run.errorOutput.find("zentrafw: FAILED: ") == std::string::npos)
    return "a failed run without the closing line that says what failed";
  if (!run.tempDirEmpty) return "a file is left in the temporary directory";
  if (run.openHandles != 0) return std::to_string(run.openHandles) + " handle(s) left open";
  if (!run.systemDriveUntouched) return "the system drive was changed";
  if (!run.faultFired) return "the fault never fired";
  return {};
}

void WriteOutcome(std::ostream& out, const std::string& heading, const Outcome& run) {
  out << "== " << heading << "\nexit " << run.exitCode << (run.hung ? " hung" : "") << ", " << run.ioctls
      << " requests, " << run.virtualMs << " ms, fired " << run.faultFired << ", temp empty "
      << run.tempDirEmpty << ", handles " << run.openHandles << ", system untouched "
      << run.systemDriveUntouched << "\nrunning " << run.targetRunningAtEnd << "\nwaiting "
      << run.targetWaitingAtEnd << "\ndownloaded " << run.targetDownloadedAtEnd << "\nafter reset "
      << run.targetDigest << " " << run.targetRevision << "\n-- stdout\n"
      << run.output << "\n-- stderr\n"
      << run.errorOutput << "\n";
}

}  // namespace faultrun
