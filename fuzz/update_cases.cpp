// The drives and packages of the drive-answer fuzzer: the rehearsal
// catalogue's (tests/faults/rehearsal.h), with compact images so that a run
// takes well under a millisecond of work per request, over every family,
// transport and download path. The order is fixed: a fuzz input's first
// byte picks a case, and the seeds in fuzz/corpus rely on the numbering.
#include "fuzz/update_cases.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tests/faults/rehearsal.h"

namespace fuzz_update {
namespace {

using sim::Transport;

struct Run {
  const char* row;  // the controller table row, and the rehearsal's family
  std::set<Transport> transports;
  const char* path;  // "standard", "vendor", "activate", "reset" or ""
};

const Run kRuns[] = {
    // TK1202: NVMe, standard or vendor download.
    {"TK1202", {Transport::kStorage}, "standard"},
    {"TK1202", {Transport::kStorage}, "vendor"},
    {"TK1202", {Transport::kIrst}, "standard"},
    {"TK1202", {Transport::kBridge}, "vendor"},
    {"TK1202", {Transport::kMiniport}, "standard"},
    {"TK1202", {Transport::kMiniport}, "vendor"},
    // DA5220, DM5216 and DM5216F: NVMe flash-table families.
    {"DA5220", {Transport::kStorage}, "standard"},
    {"DA5220", {Transport::kIrst}, "standard"},
    {"DA5220", {Transport::kBridge}, "vendor"},
    {"DA5220", {Transport::kMiniport}, "standard"},
    {"DM5216", {Transport::kStorage}, "standard"},
    {"DM5216", {Transport::kStorage}, "vendor"},
    {"DM5216", {Transport::kMiniport}, "standard"},
    {"DM5216", {Transport::kBridge}, "vendor"},
    {"DM5216", {Transport::kIrst}, "vendor"},
    {"DM5216F", {Transport::kStorage}, "vendor"},
    {"DM5216F", {Transport::kMiniport}, "standard"},
    // DM1120 (SATA), DM1160 and DM2263XT (NVMe): main code and SPI code.
    {"DM1120", {Transport::kAta, Transport::kSat}, "standard"},
    {"DM1120", {Transport::kSat}, "vendor"},
    {"DM1160", {Transport::kStorage}, "standard"},
    {"DM1160", {Transport::kIrst}, "vendor"},
    {"DM2263XT", {Transport::kBridge}, "vendor"},
    {"DM2263XT", {Transport::kMiniport}, "standard"},
    // DL1079: SATA, chunked vendor download with a PHY parameter block.
    {"DL1079", {Transport::kAta, Transport::kSat}, ""},
    {"DL1079", {Transport::kSat}, ""},
    // DI9343, VUZ0902, ZO1102: SATA sector protocol.
    {"DI9343", {Transport::kAta}, ""},
    {"DI9343", {Transport::kSat}, ""},
    {"VUZ0902", {Transport::kAta}, ""},
    {"VUZ0902", {Transport::kSat}, ""},
    {"ZO1102", {Transport::kAta}, ""},
    {"ZO1102", {Transport::kSat}, ""},
    // ZO1102_F: SATA, DOWNLOAD MICROCODE with or without activation.
    {"ZO1102_F", {Transport::kAta}, "reset"},
    {"ZO1102_F", {Transport::kAta}, "activate"},
    {"ZO1102_F", {Transport::kSat}, "reset"},
    {"ZO1102_F", {Transport::kSat}, "activate"},
};

std::string TransportText(const std::set<Transport>& transports) {
  std::string text;
  for (Transport t : transports) text += (text.empty() ? "" : "+") + std::string(sim::TransportName(t));
  return text;
}

UpdateCase CaseFor(const Run& run) {
  const std::string path = run.path;
  rehearsal::Setup setup;
  setup.transports = run.transports;
  setup.compactImages = true;
  setup.spiCode = true;
  const std::string row = run.row;
  if (row == "DM1120")
    setup.sataStandardPath = path == "standard";
  else
    setup.vendorPath = path == "vendor";
  setup.activateAfterUpdate = path != "reset";
  std::optional<rehearsal::Rehearsal> r = rehearsal::Make(row, setup);
  if (!r) {
    std::fprintf(stderr, "fuzz_drive_answers: no rehearsal of %s on %s\n", run.row,
                 TransportText(run.transports).c_str());
    std::abort();
  }
  UpdateCase c;
  c.name = row + "/" + TransportText(run.transports) + (path.empty() ? "" : "/") + path;
  c.row = row;
  c.drive = std::move(r->drive);
  c.package.entries = {std::move(r->entry)};
  return c;
}

}  // namespace

std::vector<UpdateCase> MakeUpdateCases() {
  std::vector<UpdateCase> cases;
  for (const Run& run : kRuns) cases.push_back(CaseFor(run));
  // Drives that take a committed image only at the next reset, for every
  // NVMe run on the standard path: appended, so that the earlier cases
  // keep their numbers.
  const std::size_t immediate = cases.size();
  for (std::size_t i = 0; i < immediate; ++i) {
    if (cases[i].drive.bus != sim::Bus::kNvme || !cases[i].name.ends_with("/standard")) continue;
    UpdateCase c = cases[i];
    c.name += "/awr0";
    c.drive.nvme.activationWithoutReset = false;
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace fuzz_update
