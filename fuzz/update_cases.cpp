// The drives and packages of the drive-answer fuzzer. Images come from the
// simulator's family image makers (the same ones the families' tests use),
// kept small so that a run takes well under a millisecond of work per
// request.
#include "fuzz/update_cases.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "package/package_format.h"
#include "sim/families/family_1079.h"
#include "sim/families/family_1102f.h"
#include "sim/families/family_1120.h"
#include "sim/families/family_1202.h"
#include "sim/families/family_5216.h"
#include "sim/families/family_5220.h"
#include "sim/families/family_9343.h"

namespace fuzz_update {
namespace {

using sim::Transport;

sim::DriveConfig Drive(const std::string& family, sim::Bus bus, std::set<Transport> transports) {
  sim::DriveConfig c;
  c.model = "QRN4T256B";
  c.family = family;
  c.bus = bus;
  c.number = 1;
  c.transports = std::move(transports);
  return c;
}

std::string TransportText(const std::set<Transport>& transports) {
  std::string text;
  for (Transport t : transports) text += (text.empty() ? "" : "+") + std::string(sim::TransportName(t));
  return text;
}

UpdateCase Case(const std::string& row, sim::DriveConfig drive, EntryDefinition entry,
                const char* path = "") {
  UpdateCase c;
  c.name = row + "/" + TransportText(drive.transports) + (*path ? "/" : "") + path;
  c.row = row;
  c.drive = std::move(drive);
  c.package.entries = {std::move(entry)};
  return c;
}

std::vector<std::uint8_t> Filler(std::size_t size, std::uint32_t start) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t state = start;
  for (auto& b : data) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  return data;
}

// TK1202: NVMe, standard or vendor download.
void AddTk1202(std::vector<UpdateCase>* cases) {
  const struct {
    Transport transport;
    std::uint8_t standardPath;
  } runs[] = {{Transport::kStorage, 1}, {Transport::kStorage, 0},  {Transport::kIrst, 1},
              {Transport::kBridge, 0},  {Transport::kMiniport, 1}, {Transport::kMiniport, 0}};
  for (const auto& r : runs) {
    sim::DriveConfig d = Drive("TK1202", sim::Bus::kNvme, {r.transport});
    d.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
    EntryDefinition e;
    e.ctrlName = "TK1202";
    e.flashNames = "SIMFLSH2,SIMFLASH";
    e.versionNames = {"ZS00", "ZS01"};
    e.targetVersion = "ZS03";
    e.newFwRever = "ZS03";
    e.standardPath = r.standardPath;
    e.sections[0].data =
        sim::MakeTk1202Image(3 * 4096 + 2048, sim::Tk1202InfoText("TK1202", "ZS03", "SIMFLASH", "TEST"),
                             sim::kZizedImageInfoOffset, 7);
    cases->push_back(Case("TK1202", std::move(d), std::move(e), r.standardPath ? "standard" : "vendor"));
  }
}

// DA5220, DM5216 and DM5216F: NVMe flash-table families.
void AddFlashFamilies(std::vector<UpdateCase>* cases) {
  const struct {
    const char* row;
    Transport transport;
    std::uint8_t standardPath;
  } runs[] = {{"DA5220", Transport::kStorage, 1},  {"DA5220", Transport::kIrst, 1},
              {"DA5220", Transport::kBridge, 0},   {"DA5220", Transport::kMiniport, 1},
              {"DM5216", Transport::kStorage, 1},  {"DM5216", Transport::kStorage, 0},
              {"DM5216", Transport::kMiniport, 1}, {"DM5216", Transport::kBridge, 0},
              {"DM5216", Transport::kIrst, 0},     {"DM5216F", Transport::kStorage, 0},
              {"DM5216F", Transport::kMiniport, 1}};
  for (const auto& r : runs) {
    const bool da5220 = std::strcmp(r.row, "DA5220") == 0;
    sim::DriveConfig d = Drive(r.row, sim::Bus::kNvme, {r.transport});
    d.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
    EntryDefinition e;
    e.ctrlName = r.row;
    e.flashNames = "unused-by-these-families";
    e.flashNames2 = "SIMNAND-A19,SIMNAND-B47R-TLC";
    e.flashIdText = sim::kDefaultFlashIdText;
    e.chipCount = 8;
    e.versionNames = da5220 ? std::vector<std::string>{"V1.9.0.0", "V2.0.0.1"}
                            : std::vector<std::string>{"V1.4.0.0", "V1.5.0.2"};
    e.standardPath = r.standardPath;
    e.sections[0].data = da5220 ? sim::MakeCmfgImage(3 * 4096 + 2048, "DA5220", "V2.1.0.0")
                                : sim::MakeCmfgImage(10000, r.row, "V1.6.0.0");
    cases->push_back(Case(r.row, std::move(d), std::move(e), r.standardPath ? "standard" : "vendor"));
  }
}

// DM1120 (SATA), DM1160 and DM2263XT (NVMe): main code and SPI code.
void AddDm1120(std::vector<UpdateCase>* cases) {
  const struct {
    const char* row;
    std::set<Transport> transports;
    std::uint8_t standardPath;
  } runs[] = {{"DM1120", {Transport::kAta, Transport::kSat}, 1},
              {"DM1120", {Transport::kSat}, 0},
              {"DM1160", {Transport::kStorage}, 1},
              {"DM1160", {Transport::kIrst}, 0},
              {"DM2263XT", {Transport::kBridge}, 0},
              {"DM2263XT", {Transport::kMiniport}, 1}};
  for (const auto& r : runs) {
    const bool sata = std::strcmp(r.row, "DM1120") == 0;
    sim::DriveConfig d = Drive(r.row, sata ? sim::Bus::kAta : sim::Bus::kNvme, r.transports);
    d.runningImage = sim::MakeDm1120Image(6000, r.row, "V2.1.0.0", "OLDREV01", 3);
    EntryDefinition e;
    e.ctrlName = r.row;
    e.flashNames = "SIMFW-DM11-B47";
    e.flashIdText = "983C98B37672";
    e.versionNames = {"V2.0.0.0", "v2.1.0.0"};
    e.chipCount = 4;
    e.targetVersion = "V2.2.0.0";
    e.newFwRever = "NEWREV02";
    e.standardPath = r.standardPath;
    e.sections[0].data = sim::MakeDm1120Image(20000, r.row, "V2.2.0.0", "NEWREV02", 7);
    std::vector<std::uint8_t> spi = Filler(4096, 11);
    std::memcpy(spi.data(), "DMSP", 4);
    e.sections[2].data = std::move(spi);
    cases->push_back(Case(r.row, std::move(d), std::move(e), r.standardPath ? "standard" : "vendor"));
  }
}

// DL1079: SATA, chunked vendor download with a PHY parameter block.
void AddDl1079(std::vector<UpdateCase>* cases) {
  for (const std::set<Transport>& transports :
       {std::set<Transport>{Transport::kAta, Transport::kSat}, std::set<Transport>{Transport::kSat}}) {
    sim::DriveConfig d = Drive("DL1079", sim::Bus::kAta, transports);
    d.firmwareRevision = "DL79R100";
    d.runningImage = std::vector<std::uint8_t>(4096, 0xEE);
    EntryDefinition e;
    e.ctrlName = "DL1079";
    e.flashNames = "DL79-QLC-B17A,DL79-TLC-B27A";
    e.flashIdText = "983C98B376F2";
    e.versionNames = {"V1.26.00", "v1.27.00"};
    e.chipCount = 8;
    e.newFwRever = "DL79R200";
    e.targetVersion = "V1.28.00";
    e.sections[0].data = sim::MakeDl1079Image(60 * 1024, "V1.28.00", 7);
    std::vector<std::uint8_t> phy(512);
    for (std::size_t i = 0; i < phy.size(); ++i) phy[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::memcpy(phy.data(), "YHPS", 4);
    phy[511] = ByteSumComplement(phy.data(), 511);
    e.hasPhy = 1;
    e.sections[1].data = std::move(phy);
    cases->push_back(Case("DL1079", std::move(d), std::move(e)));
  }
}

// DI9343, VUZ0902, ZO1102: SATA sector protocol.
void AddSectorFamilies(std::vector<UpdateCase>* cases) {
  for (const char* row : {"DI9343", "VUZ0902", "ZO1102"}) {
    for (Transport t : {Transport::kAta, Transport::kSat}) {
      sim::DriveConfig d = Drive(row, sim::Bus::kAta, {t});
      d.firmwareRevision = "SV010000";
      sim::SectorImageRecipe running;
      running.family = row;
      running.version = "SV0100";
      running.revision = "SV010000";
      running.fill = 3;
      d.runningImage = sim::MakeSectorImage(running);
      sim::SectorImageRecipe recipe;
      recipe.family = row;
      recipe.version = "SV0200";
      recipe.flashName = "SIMFLASH";
      recipe.revision = "XXXXXXXX";
      recipe.fill = 9;
      EntryDefinition e;
      e.ctrlName = row;
      e.flashNames = "SIMFLSH2,SIMFLASH";
      e.versionNames = {"SV0009", "SV0100"};
      e.newFwRever = "SV020000";
      e.sections[0].data = sim::MakeSectorImage(recipe);
      cases->push_back(Case(row, std::move(d), std::move(e)));
    }
  }
}

// ZO1102_F: SATA, DOWNLOAD MICROCODE with or without activation.
void AddZo1102f(std::vector<UpdateCase>* cases) {
  for (Transport t : {Transport::kAta, Transport::kSat}) {
    for (std::uint8_t activate : {0, 1}) {
      sim::DriveConfig d = Drive("ZO1102_F", sim::Bus::kAta, {t});
      d.firmwareRevision = "ZF010000";
      d.runningImage = sim::MakeZo1102fImage(6000, "ZF01.00.00", 3);
      EntryDefinition e;
      e.ctrlName = "ZO1102_F";
      e.flashNames = "SIMFW000,SIMFW001";
      e.wideVersionNames = true;
      e.versionNames = {"ZF00.09.00", "ZF01.00.00"};
      e.newFwRever = "ZF020000";
      e.activateAfterUpdate = activate;
      std::vector<std::uint8_t> image = sim::MakeZo1102fImage(10000, "ZF02.00.00", 9);
      image[image.size() - 2] = 0xA5;
      e.sections[0].data = std::move(image);
      cases->push_back(Case("ZO1102_F", std::move(d), std::move(e), activate ? "activate" : "reset"));
    }
  }
}

}  // namespace

std::vector<UpdateCase> MakeUpdateCases() {
  std::vector<UpdateCase> cases;
  AddTk1202(&cases);
  AddFlashFamilies(&cases);
  AddDm1120(&cases);
  AddDl1079(&cases);
  AddSectorFamilies(&cases);
  AddZo1102f(&cases);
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
