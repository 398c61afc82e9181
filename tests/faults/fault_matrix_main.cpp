// zentrafw-faultmatrix: for every rehearsal (family x transport), a clean
// run records how many requests the program sends; then each request in
// turn is faulted with each effect of the transport, and every run is
// checked (faultrun::Check). Prints one line per rehearsal, every finding,
// and the totals; exit code 1 when there is a finding.
//
//   zentrafw-faultmatrix [--stride N] [--only NAME] [--verbose] [--record DIR]
//   zentrafw-faultmatrix --list
//
// --stride N faults every N-th request only (the offset moves from one
// rehearsal to the next so that together they cover every position).
// --record DIR writes, per rehearsal, the clean run's wire trace
// (NAME.jsonl) and every run's outcome (NAME.runs): two builds that record
// the same cases can then be compared run by run (scripts/trace-diff.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/sim.h"
#include "tests/faults/fault_matrix.h"
#include "tests/faults/fault_run.h"

int main(int argc, char** argv) {
  std::uint64_t stride = 1;
  std::string only;
  bool verbose = false;
  std::filesystem::path record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stride" && i + 1 < argc) {
      stride = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--list") {
      // The names --only takes.
      for (const rehearsal::Rehearsal& r : rehearsal::All()) std::printf("%s\n", r.name.c_str());
      return 0;
    } else {
      std::fprintf(
          stderr,
          "usage: zentrafw-faultmatrix [--stride N] [--only NAME] [--verbose] [--record DIR] | --list\n");
      return 2;
    }
  }
  if (!only.empty()) {
    bool known = false;
    for (const rehearsal::Rehearsal& r : rehearsal::All()) known = known || r.name == only;
    if (!known) {
      std::fprintf(stderr, "zentrafw-faultmatrix: no rehearsal named %s (see --list)\n", only.c_str());
      return 2;
    }
  }
  if (stride == 0) stride = 1;
  if (!record.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(record, ec);
    if (ec) {
      std::fprintf(stderr, "zentrafw-faultmatrix: cannot create %s: %s\n", record.string().c_str(),
                   ec.message().c_str());
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  faultrun::Runner runner;
  std::uint64_t runs = 0, findings = 0, offset = 0;
  for (const rehearsal::Rehearsal& r : rehearsal::All()) {
    if (!only.empty() && r.name != only) continue;
    std::ofstream cleanTrace, outcomes;
    if (!record.empty()) {
      cleanTrace.open(record / (r.name + ".jsonl"));
      outcomes.open(record / (r.name + ".runs"));
    }
    const faultrun::Outcome clean = runner.Run(r, {}, record.empty() ? nullptr : &cleanTrace);
    if (!record.empty()) faultrun::WriteOutcome(outcomes, "clean", clean);
    ++runs;
    if (clean.exitCode != 0 || !faultrun::PrintedSuccess(clean.output) ||
        clean.targetDigest == clean.initialTargetDigest || !faultrun::Check(clean, clean).empty()) {
      std::printf("%s: FINDING the clean run does not update the drive (exit code %d)\n%s\n", r.name.c_str(),
                  clean.exitCode, clean.output.c_str());
      ++findings;
      continue;
    }
    const auto effects = faultrun::EffectsFor(*r.drive.transports.begin());
    std::uint64_t caseRuns = 0, successes = 0;
    for (std::uint64_t k = 1 + offset % stride; k <= clean.ioctls; k += stride) {
      for (const faultrun::MatrixEffect& e : effects) {
        const std::string fault = "nth=" + std::to_string(k) + "," + e.text;
        if (verbose) std::fprintf(stderr, "%s %s\n", r.name.c_str(), fault.c_str());
        const faultrun::Outcome o = runner.Run(r, {fault});
        if (!record.empty()) faultrun::WriteOutcome(outcomes, fault, o);
        ++runs, ++caseRuns;
        if (o.exitCode == 0) ++successes;
        const std::string finding = faultrun::Check(clean, o);
        if (!finding.empty()) {
          ++findings;
          std::printf("%s: FINDING request %llu, %s (%s): %s\n", r.name.c_str(),
                      static_cast<unsigned long long>(k), e.name.c_str(), fault.c_str(), finding.c_str());
        }
      }
    }
    std::printf("%s: %llu requests, %zu effects, %llu faulted runs (%llu succeeded anyway)\n", r.name.c_str(),
                static_cast<unsigned long long>(clean.ioctls), effects.size(),
                static_cast<unsigned long long>(caseRuns), static_cast<unsigned long long>(successes));
    std::fflush(stdout);
    ++offset;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fault matrix: %llu runs, stride %llu, %llu finding(s), %.1f s\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(stride),
              static_cast<unsigned long long>(findings), seconds);
  return findings == 0 ? 0 : 1;
}
