#include "tests/faults/rehearsal.h"

#include "sim/families/family_1079.h"
#include "sim/families/family_1120.h"
#include "sim/families/family_1202.h"
#include "sim/families/family_5220.h"
#include "sim/families/family_9343.h"

namespace rehearsal {
namespace {

// zentrafw-sim's target drive, of `family` on `bus` and `transport`.
sim::DriveConfig Target(const std::string& family, sim::Bus bus, sim::Transport transport) {
  sim::DriveConfig c = sim::DefaultDrives()[1];
  c.family = family;
  c.bus = bus;
  c.transports = {transport};
  return c;
}

// TK1202: version ZS01 running, ZS03 in the package, flash SIMFLASH.
void Tk1202(Rehearsal& r, bool vendorPath) {
  r.drive.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
  EntryDefinition& e = r.entry;
  e.ctrlName = "TK1202";
  e.flashNames = "SIMFLSH2,SIMFLASH";
  e.versionNames = {"ZS00", "ZS01"};
  e.targetVersion = "ZS03";
  e.newFwRever = "ZS03";
  e.standardPath = vendorPath ? 0 : 1;
  e.sections[0].data =
      sim::MakeTk1202Image(3 * 4096 + 2048, sim::Tk1202InfoText("TK1202", "ZS03", "SIMFLASH", "TEST"),
                           sim::kZizedImageInfoOffset, 7);
}

// DA5220: V2.0.0.1 running (the drive's default identity), V2.1.0.0 in the
// package.
void Da5220(Rehearsal& r, bool vendorPath) {
  r.drive.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
  EntryDefinition& e = r.entry;
  e.ctrlName = "DA5220";
  e.flashNames = "unused-by-these-families";
  e.flashNames2 = "SIMNAND-A19,SIMNAND-B47R-TLC";
  e.flashIdText = sim::kDefaultFlashIdText;
  e.chipCount = 8;
  e.versionNames = {"V1.9.0.0", "V2.0.0.1"};
  e.standardPath = vendorPath ? 0 : 1;
  e.sections[0].data = sim::MakeCmfgImage(3 * 4096 + 2048, "DA5220", "V2.1.0.0", sim::kDefaultFlashIdText, 7);
}

// DM5216: V1.5.0.2 running (the drive's default identity), V1.6.0.0 in the
// package, a plain image the host brings into the drive's form.
void Dm5216(Rehearsal& r, bool vendorPath) {
  Da5220(r, vendorPath);
  EntryDefinition& e = r.entry;
  e.ctrlName = "DM5216";
  e.versionNames = {"V1.4.0.0", "V1.5.0.2"};
  e.sections[0].data = sim::MakeCmfgImage(10000, "DM5216", "V1.6.0.0");
}

// The DM1120 family (DM1120 on SATA, DM1160 and DM2263XT on NVMe): the
// simulated drive's own identity (firmware name, flash ID), V2.1.0.0
// running, V2.2.0.0 in the package.
void Dm1120(Rehearsal& r, const std::string& family) {
  const sim::Dm1120Identity identity;
  r.drive.firmwareRevision = "OLDREV01";
  r.drive.runningImage = sim::MakeDm1120Image(6000, family, "V2.1.0.0", "OLDREV01", 3);
  EntryDefinition& e = r.entry;
  e.ctrlName = family;
  e.flashNames = identity.firmwareName;
  e.flashIdText = "983C98B37672";
  e.versionNames = {"V2.1.0.0"};
  e.chipCount = 4;
  e.targetVersion = "V2.2.0.0";
  e.newFwRever = "NEWREV02";
  e.sections[0].data = sim::MakeDm1120Image(70000, family, "V2.2.0.0", "NEWREV02", 7);
}

// The sector-protocol families (DI9343, VUZ0902, ZO1102): SV0100 running,
// SV0200 in the package.
void SectorFamily(Rehearsal& r, const std::string& family) {
  sim::SectorImageRecipe now;
  now.family = family;
  now.version = "SV0100";
  now.revision = "SV010000";
  now.flashName = "SIMFLASH";
  now.fill = 3;
  sim::SectorImageRecipe next = now;
  next.version = "SV0200";
  next.revision = "XXXXXXXX";  // the procedure stamps the new revision
  next.fill = 9;
  r.drive.firmwareRevision = "SV010000";
  r.drive.runningImage = sim::MakeSectorImage(now);
  EntryDefinition& e = r.entry;
  e.ctrlName = family;
  e.flashNames = "SIMFLASH";
  e.versionNames = {"SV0100"};
  e.newFwRever = "SV020000";
  e.sections[0].data = sim::MakeSectorImage(next);
}

// DL1079: V1.27.00 running (revision DL79R100), V1.28.00 in the package
// with its PHY parameters; four code chunks.
void Dl1079(Rehearsal& r) {
  r.drive.firmwareRevision = "DL79R100";
  r.drive.runningImage = std::vector<std::uint8_t>(4096, 0xEE);
  std::vector<std::uint8_t> phy(512);
  for (std::size_t i = 0; i < phy.size(); ++i) phy[i] = static_cast<std::uint8_t>(i * 3 + 1);
  phy[0] = 'Y', phy[1] = 'H', phy[2] = 'P', phy[3] = 'S';
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + phy[i]);
  phy[511] = static_cast<std::uint8_t>(-sum);  // the byte sum over the sector is 0
  EntryDefinition& e = r.entry;
  e.ctrlName = "DL1079";
  e.flashNames = "DL79-QLC-B17A,DL79-TLC-B27A";
  e.flashIdText = "983C98B376F2";
  e.versionNames = {"V1.26.00", "v1.27.00"};
  e.chipCount = 8;
  e.newFwRever = "DL79R200";
  e.targetVersion = "V1.28.00";
  e.sections[0].data = sim::MakeDl1079Image(200 * 1024, "V1.28.00", 7);
  e.hasPhy = 1;
  e.sections[1].data = std::move(phy);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::optional<Rehearsal> Make(const std::string& family, sim::Transport transport, bool vendorPath) {
  const bool nvmeTransport = transport == sim::Transport::kStorage ||
                             transport == sim::Transport::kMiniport || transport == sim::Transport::kBridge ||
                             transport == sim::Transport::kIrst;
  Rehearsal r;
  r.name = Lower(family) + "-" + sim::TransportName(transport) + (vendorPath ? "-vendor" : "");
  if (family == "TK1202" || family == "DA5220" || family == "DM5216") {
    if (!nvmeTransport) return std::nullopt;
    r.drive = Target(family, sim::Bus::kNvme, transport);
    if (family == "TK1202")
      Tk1202(r, vendorPath);
    else if (family == "DA5220")
      Da5220(r, vendorPath);
    else
      Dm5216(r, vendorPath);
  } else if (family == "DM1160" || family == "DM2263XT") {
    if (!nvmeTransport) return std::nullopt;
    r.drive = Target(family, sim::Bus::kNvme, transport);
    Dm1120(r, family);
    r.entry.standardPath = vendorPath ? 0 : 1;
  } else if (family == "DM1120" || family == "DL1079" || family == "DI9343" || family == "VUZ0902" ||
             family == "ZO1102") {
    if (nvmeTransport || vendorPath) return std::nullopt;
    r.drive = Target(family, sim::Bus::kAta, transport);
    if (family == "DM1120")
      Dm1120(r, family);
    else if (family == "DL1079")
      Dl1079(r);
    else
      SectorFamily(r, family);
  } else {
    return std::nullopt;
  }
  PackageDefinition definition;
  definition.entries = {r.entry};
  r.package = BuildPackageFile(definition);
  if (r.package.empty()) return std::nullopt;
  return r;
}

std::vector<Rehearsal> All() {
  struct Case {
    const char* family;
    sim::Transport transport;
    bool vendorPath;
  };
  // The USB bridge carries no standard firmware requests: the vendor path.
  static const Case kCases[] = {
      {"TK1202", sim::Transport::kStorage, false},  {"TK1202", sim::Transport::kStorage, true},
      {"TK1202", sim::Transport::kMiniport, false}, {"TK1202", sim::Transport::kBridge, true},
      {"TK1202", sim::Transport::kIrst, false},     {"DA5220", sim::Transport::kStorage, false},
      {"DA5220", sim::Transport::kStorage, true},   {"DA5220", sim::Transport::kMiniport, false},
      {"DA5220", sim::Transport::kBridge, true},    {"DA5220", sim::Transport::kIrst, false},
      {"DM5216", sim::Transport::kStorage, false},  {"DM5216", sim::Transport::kStorage, true},
      {"DM5216", sim::Transport::kMiniport, false}, {"DM5216", sim::Transport::kBridge, true},
      {"DM5216", sim::Transport::kIrst, true},      {"DM1160", sim::Transport::kStorage, false},
      {"DM1160", sim::Transport::kIrst, true},      {"DM2263XT", sim::Transport::kMiniport, false},
      {"DM2263XT", sim::Transport::kBridge, true},  {"DM1120", sim::Transport::kAta, false},
      {"DM1120", sim::Transport::kSat, false},      {"DI9343", sim::Transport::kAta, false},
      {"DI9343", sim::Transport::kSat, false},      {"VUZ0902", sim::Transport::kAta, false},
      {"VUZ0902", sim::Transport::kSat, false},     {"ZO1102", sim::Transport::kAta, false},
      {"ZO1102", sim::Transport::kSat, false},      {"DL1079", sim::Transport::kAta, false},
      {"DL1079", sim::Transport::kSat, false},
  };
  std::vector<Rehearsal> all;
  for (const Case& c : kCases)
    if (auto r = Make(c.family, c.transport, c.vendorPath)) all.push_back(std::move(*r));
  for (const Case& c : kCases)
    if (!c.vendorPath && c.transport != sim::Transport::kAta && c.transport != sim::Transport::kSat)
      if (auto r = Make(c.family, c.transport, c.vendorPath)) all.push_back(ActivatingAtReset(std::move(*r)));
  return all;
}

Rehearsal ActivatingAtReset(Rehearsal r) {
  r.name += "-awr0";
  r.drive.nvme.activationWithoutReset = false;
  return r;
}

Rehearsal WithReadOnlySlot1(Rehearsal r) {
  r.name += "-slot1ro";
  r.drive.nvme.slot1ReadOnly = true;
  return r;
}

sim::DriveConfig SystemDrive() {
  sim::DriveConfig c = sim::DefaultDrives()[0];
  c.runningImage = std::vector<std::uint8_t>(4096, 0x5C);
  return c;
}

}  // namespace rehearsal
