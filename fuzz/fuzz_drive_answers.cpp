// libFuzzer target: whole update runs (FwUpdateProc::Run with the product's
// command sets) against a simulated drive whose answers are changed on the
// way back: identify data, log pages, firmware-information blocks, flash ID
// tables and parameters, configuration tables, sector-protocol information,
// status sectors, firmware slot information, bridge and SRB completions.
//
// Input: byte 0 picks the case (controller family x transport x download
// path, fuzz/update_cases.cpp), bit 0 of byte 1 asks for the version query;
// the rest are answer edits (fuzz/answer_mutator.h).
//
// Findings: a crash or sanitizer report; a run that reports success while
// the drive (after a power cycle) does not hold exactly the image a clean
// run of the same case leaves on it, i.e. the entry's image as the family
// prepares it, unless an edited answer was a status the host polled for
// (the drive's own word that it finished); a handle left open; a run whose virtual time or request
// count passes the mutator's bounds (a poll loop that never ends).
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/controller_table.h"
#include "app/fw_update_proc.h"
#include "common/cmp_client.h"
#include "common/log_mgr.h"
#include "fuzz/answer_mutator.h"
#include "fuzz/update_cases.h"
#include "sim/sim.h"

namespace {

using fuzz_update::AnswerMutator;
using fuzz_update::UpdateCase;

struct Prepared {
  UpdateCase update;
  std::string packagePath;
  // Per version-query setting: what a clean run returns and leaves.
  int cleanResult[2] = {-100, -100};
  std::vector<std::uint8_t> expected[2];
};

std::vector<Prepared>* cases;
std::string packageDirectory;  // removed at exit (left behind after a finding)
std::FILE* nowhere;

std::uint32_t RowOf(const std::string& name) {
  for (int i = 0; i < kControllerRows; ++i)
    if (name == ControllerTable[i].name) return static_cast<std::uint32_t>(i);
  std::fprintf(stderr, "fuzz_drive_answers: no controller row %s\n", name.c_str());
  std::abort();
}

struct Outcome {
  int result = -100;
  std::vector<std::uint8_t> image;  // running image after a power cycle
  std::size_t openHandles = 0;
  std::uint64_t virtualMs = 0;
  std::uint64_t requests = 0;
  bool editedPoll = false;
};

Outcome RunOnce(const Prepared& p, bool queryVersion, std::span<const std::uint8_t> edits) {
  sim::SimulatorOptions options;
  options.runnerOutput = nowhere;
  options.pauseInput = nowhere;
  sim::Simulator simulator(options);
  sim::Drive& drive = simulator.AddDrive(p.update.drive);
  // ZF_FUZZ_TRACE=FILE: the wire trace of the runs with edits (to read a
  // finding's run); the answers in it are the simulator's, before the edits.
  if (const char* trace = std::getenv("ZF_FUZZ_TRACE"); trace && !edits.empty()) simulator.TraceToFile(trace);
  Outcome outcome;
  {
    sim::Simulator::Guard guard(simulator);
    AnswerMutator mutator(simulator, fuzz_update::ParseEdits(edits));
    mutator.Install();
    CxepCMPClient::Instance()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
    SetCommandSetFactory(nullptr);
    FwUpdateProc proc;
    std::strcpy(proc.driveId, "1");
    std::snprintf(proc.pkgPath, sizeof proc.pkgPath, "%s", p.packagePath.c_str());
    proc.ctrlIndex = RowOf(p.update.row);
    proc.queryVersion = queryVersion ? 1 : 0;
    outcome.result = proc.Run();
    outcome.requests = mutator.Requests();
    outcome.editedPoll = mutator.EditedPollAnswer();
    mutator.Uninstall();
    CxepCMPClient::Instance()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
  }
  outcome.openHandles = simulator.OpenHandleCount();
  outcome.virtualMs = simulator.NowMs();
  drive.PowerCycle();
  outcome.image = drive.RunningImage();
  return outcome;
}

void Prepare() {
  nowhere = std::fopen("/dev/null", "r+");
  if (!nowhere) std::abort();
  char pattern[] = "/tmp/zf_fuzz_answers_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::abort();
  packageDirectory = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(packageDirectory, ignored);
  });
  cases = new std::vector<Prepared>;
  for (UpdateCase& u : fuzz_update::MakeUpdateCases()) {
    Prepared p;
    p.update = std::move(u);
    p.packagePath = std::string(dir) + "/" + std::to_string(cases->size()) + ".pkg";
    std::string error;
    if (!WritePackageFile(p.update.package, p.packagePath, &error)) {
      std::fprintf(stderr, "fuzz_drive_answers: %s: %s\n", p.update.name.c_str(), error.c_str());
      std::abort();
    }
    cases->push_back(std::move(p));
  }
  // The console output of the runs goes nowhere; libFuzzer reports on
  // standard error.
  // ZF_FUZZ_OUTPUT=1 keeps it (to read a finding's run).
  std::fflush(stdout);
  if (!std::getenv("ZF_FUZZ_OUTPUT") && !std::freopen("/dev/null", "w", stdout)) std::abort();
  const bool verbose = std::getenv("ZF_FUZZ_CASES") != nullptr;
  for (std::size_t i = 0; i < cases->size(); ++i) {
    Prepared& p = (*cases)[i];
    for (int q = 0; q < 2; ++q) {
      const auto start = std::chrono::steady_clock::now();
      const Outcome clean = RunOnce(p, q != 0, {});
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      p.cleanResult[q] = clean.result;
      p.expected[q] = clean.result == 0 ? clean.image : p.update.package.entries[0].sections[0].data;
      if (verbose)
        std::fprintf(
            stderr, "case %2zu %-28s version query %d: result %d, %llu requests, %llu virtual ms, %lld us\n",
            i, p.update.name.c_str(), q, clean.result, static_cast<unsigned long long>(clean.requests),
            static_cast<unsigned long long>(clean.virtualMs), static_cast<long long>(took.count()));
    }
  }
}

[[noreturn]] void Finding(const Prepared& p, bool queryVersion, const Outcome& o, const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "fuzz_drive_answers: %s: %s (version query %d): result %d\n", what,
               p.update.name.c_str(), queryVersion ? 1 : 0, o.result);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  const Prepared& p = (*cases)[data[0] % cases->size()];
  const bool queryVersion = (data[1] & 1) != 0;
  const Outcome o = RunOnce(p, queryVersion, std::span<const std::uint8_t>(data + 2, size - 2));
  if (o.openHandles != 0) Finding(p, queryVersion, o, "a handle stays open");
  // A drive whose status answer says its update finished is believed: the
  // host has no other word on it (a simulated drive ends a busy state only
  // as it is polled, so one told "finished" early never takes the image).
  if (o.result == 0 && o.image != p.expected[queryVersion ? 1 : 0] && !o.editedPoll)
    Finding(p, queryVersion, o, "success reported, but the drive does not hold the entry's image");
  return 0;
}
