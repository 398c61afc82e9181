/*
 * Builds update rehearsals: for a controller family and a set of transports, a simulated target
 * drive running an older image and a one-entry package whose entry carries a newer one. Make first
 * requires the transports to be all NVMe or all non-NVMe, then builds the name from family,
 * transports and options and picks the bus by family. A per-family helper fills the drive's
 * running image and the entry's fields, and the package file is then built from that single entry.
 * All expands a fixed case table through Make and then adds the standard-path NVMe cases again
 * through ActivatingAtReset, which like WithReadOnlySlot1 only appends a name suffix and flips one
 * drive setting.
 */
#include "tests/faults/rehearsal.h"

#include <algorithm>

#include "package/package_format.h"
#include "sim/families/family_1079.h"
#include "sim/families/family_1102f.h"
#include "sim/families/family_1120.h"
#include "sim/families/family_1202.h"
#include "sim/families/family_5220.h"
#include "sim/families/family_9343.h"

namespace rehearsal {
namespace {

// zentrafw-sim's target drive, of `family` on `bus` and `transports`.
sim::DriveConfig Target(const std::string& family, sim::Bus bus, const std::set<sim::Transport>& transports) {
  // Starts from the second default drive, so every field not set here or by the family helper
  // keeps that drive's default value; only family, bus and transports are replaced.
  sim::DriveConfig c = sim::DefaultDrives()[1];
  c.family = family;
  c.bus = bus;
  c.transports = transports;
  return c;
}

// TK1202: version ZS01 running, ZS03 in the package, flash SIMFLASH.
void Tk1202(Rehearsal& r, bool vendorPath) {
  // Plain filler as the running image, distinct from the package image built below.
  r.drive.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
  EntryDefinition& e = r.entry;
  e.ctrlName = "TK1202";
  e.flashNames = "SIMFLSH2,SIMFLASH";
  e.versionNames = {"ZS00", "ZS01"};
  e.targetVersion = "ZS03";
  e.newFwRever = "ZS03";
  // 1 selects the standard firmware requests and 0 the vendor download commands, following
  // Setup::vendorPath.
  e.standardPath = vendorPath ? 0 : 1;
  // 3 * 4096 + 2048 = 14336 bytes: three whole 4 KiB pieces and half of a fourth, so the last
  // piece is partial.
  e.sections[0].data =
      sim::MakeTk1202Image(3 * 4096 + 2048, sim::Tk1202InfoText("TK1202", "ZS03", "SIMFLASH", "TEST"),
                           sim::kZizedImageInfoOffset, 7);
}

// DA5220: V2.0.0.1 running (the drive's default identity), V2.1.0.0 in the
// package.
void Da5220(Rehearsal& r, bool vendorPath, std::size_t imageBytes = 0) {
  r.drive.runningImage = std::vector<std::uint8_t>(8192, 0xEE);
  EntryDefinition& e = r.entry;
  e.ctrlName = "DA5220";
  e.flashNames = "unused-by-these-families";
  e.flashNames2 = "SIMNAND-A19,SIMNAND-B47R-TLC";
  e.flashIdText = sim::kDefaultFlashIdText;
  e.chipCount = 8;
  e.versionNames = {"V1.9.0.0", "V2.0.0.1"};
  e.standardPath = vendorPath ? 0 : 1;
  // An imageBytes of 0 keeps the usual 14336 bytes; any other value from Setup replaces it, which
  // only this family honours.
  e.sections[0].data = sim::MakeCmfgImage(imageBytes ? imageBytes : 3 * 4096 + 2048, "DA5220", "V2.1.0.0",
                                          sim::kDefaultFlashIdText, 7);
}

// DM5216 and DM5216F: V1.5.0.2 running (the drive's default identity),
// V1.6.0.0 in the package, a plain image the host brings into the drive's
// form.
void Dm5216(Rehearsal& r, const std::string& family, bool vendorPath) {
  // Reuses the whole DA5220 setup (running image, flash names, flash ID, chip count, path) and
  // overrides only the controller name, version names and image.
  Da5220(r, vendorPath);
  EntryDefinition& e = r.entry;
  e.ctrlName = family;
  e.versionNames = {"V1.4.0.0", "V1.5.0.2"};
  // 10000 bytes, not a multiple of 4096, built without the final argument the other image builders
  // receive.
  e.sections[0].data = sim::MakeCmfgImage(10000, family, "V1.6.0.0");
}

// The DM1120 family (DM1120 on SATA, DM1160 and DM2263XT on NVMe): the
// simulated drive's own identity (firmware name, flash ID), V2.1.0.0
// running, V2.2.0.0 in the package; with `spiCode`, an SPI code section as
// well.
void Dm1120(Rehearsal& r, const std::string& family, const Setup& setup) {
  // A default-constructed identity supplies the firmware name that the entry lists as its flash
  // name.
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
  // compactImages shrinks the package image from 70000 to 20000 bytes, for the fuzzer's short
  // runs.
  e.sections[0].data =
      sim::MakeDm1120Image(setup.compactImages ? 20000 : 70000, family, "V2.2.0.0", "NEWREV02", 7);
  // The optional SPI section is 4096 bytes from a fixed-seed linear congruential generator, each
  // byte taken from bits 16 to 23 of the state, so its content is identical on every run and
  // build.
  if (setup.spiCode) {
    std::vector<std::uint8_t> spi(4096);
    std::uint32_t state = 11;
    for (auto& b : spi) {
      state = state * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    // Overwrites the first four bytes with the tag; copy_n with a count of 4 leaves out the
    // string's terminating NUL.
    std::copy_n("DMSP", 4, spi.begin());
    e.sections[2].data = std::move(spi);
  }
}

// The sector-protocol families (DI9343, VUZ0902, ZO1102): SV0100 running,
// SV0200 in the package.
void SectorFamily(Rehearsal& r, const std::string& family) {
  // Recipe of the running image; the package image's recipe is a copy that changes only version,
  // revision and fill.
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
  // The revision the drive should report after the update, different from the running SV010000.
  e.newFwRever = "SV020000";
  e.sections[0].data = sim::MakeSectorImage(next);
}

// DL1079: V1.27.00 running (revision DL79R100), V1.28.00 in the package
// with its PHY parameters; four code chunks (two compact).
void Dl1079(Rehearsal& r, const Setup& setup) {
  r.drive.firmwareRevision = "DL79R100";
  r.drive.runningImage = std::vector<std::uint8_t>(4096, 0xEE);
  // A 512-byte PHY sector whose byte i is i * 3 + 1 truncated to 8 bits, e.g. i = 100 gives 301,
  // stored as 45.
  std::vector<std::uint8_t> phy(512);
  for (std::size_t i = 0; i < phy.size(); ++i) phy[i] = static_cast<std::uint8_t>(i * 3 + 1);
  phy[0] = 'Y', phy[1] = 'H', phy[2] = 'P', phy[3] = 'S';
  // Computed after the tag is written, so the sum also covers the tag bytes; reversing the two
  // steps would break the zero sum.
  phy[511] = ByteSumComplement(phy.data(), 511);  // the byte sum over the sector is 0
  EntryDefinition& e = r.entry;
  e.ctrlName = "DL1079";
  e.flashNames = "DL79-QLC-B17A,DL79-TLC-B27A";
  e.flashIdText = "983C98B376F2";
  e.versionNames = {"V1.26.00", "v1.27.00"};
  e.chipCount = 8;
  e.newFwRever = "DL79R200";
  e.targetVersion = "V1.28.00";
  // 60 KiB with compactImages, 200 KiB otherwise.
  e.sections[0].data = sim::MakeDl1079Image((setup.compactImages ? 60 : 200) * 1024, "V1.28.00", 7);
  // Marks section 1, filled with the PHY sector just below, as present.
  e.hasPhy = 1;
  e.sections[1].data = std::move(phy);
}

// ZO1102_F: ZF01.00.00 running (revision ZF010000), ZF02.00.00 in the
// package (wide version names), activated at once or at the next reset.
void Zo1102f(Rehearsal& r, const Setup& setup) {
  r.drive.firmwareRevision = "ZF010000";
  r.drive.runningImage = sim::MakeZo1102fImage(6000, "ZF01.00.00", 3);
  EntryDefinition& e = r.entry;
  e.ctrlName = "ZO1102_F";
  e.flashNames = "SIMFW000,SIMFW001";
  e.wideVersionNames = true;
  e.versionNames = {"ZF00.09.00", "ZF01.00.00"};
  e.newFwRever = "ZF020000";
  // With activateAfterUpdate false, Make also appends "-reset" to the rehearsal's name.
  e.activateAfterUpdate = setup.activateAfterUpdate ? 1 : 0;
  std::vector<std::uint8_t> image = sim::MakeZo1102fImage(10000, "ZF02.00.00", 9);
  image[image.size() - 2] = 0xA5;
  e.sections[0].data = std::move(image);
}

// The four NVMe transports; every other transport (ATA, SAT) counts as the SATA side in Make.
bool IsNvmeTransport(sim::Transport t) {
  return t == sim::Transport::kStorage || t == sim::Transport::kMiniport || t == sim::Transport::kBridge ||
         t == sim::Transport::kIrst;
}

// ASCII-only lower-casing that does not depend on the locale.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::optional<Rehearsal> Make(const std::string& family, const Setup& setup) {
  // An empty set would make the begin() dereference below invalid, so it yields no rehearsal.
  if (setup.transports.empty()) return std::nullopt;
  // The first transport decides the side; a set mixing NVMe and SATA transports is refused.
  const bool nvme = IsNvmeTransport(*setup.transports.begin());
  for (sim::Transport t : setup.transports)
    if (IsNvmeTransport(t) != nvme) return std::nullopt;
  Rehearsal r;
  r.name = Lower(family) + "-";
  // The set is ordered, so the name lists transports in enum order, "+" before all but the first;
  // with two transports and vendorPath it reads "<family>-<first>+<second>-vendor".
  for (sim::Transport t : setup.transports)
    r.name += std::string(t == *setup.transports.begin() ? "" : "+") + sim::TransportName(t);
  if (setup.vendorPath) r.name += "-vendor";
  if (!setup.activateAfterUpdate) r.name += "-reset";
  // NVMe-only families: any SATA transport set is refused.
  if (family == "TK1202" || family == "DA5220" || family == "DM5216" || family == "DM5216F") {
    if (!nvme) return std::nullopt;
    r.drive = Target(family, sim::Bus::kNvme, setup.transports);
    if (family == "TK1202")
      Tk1202(r, setup.vendorPath);
    else if (family == "DA5220")
      Da5220(r, setup.vendorPath, setup.imageBytes);
    else
      Dm5216(r, family, setup.vendorPath);
  } else if (family == "DM1160" || family == "DM2263XT") {
    if (!nvme) return std::nullopt;
    r.drive = Target(family, sim::Bus::kNvme, setup.transports);
    Dm1120(r, family, setup);
    // Set after Dm1120, which leaves the entry's default path, from vendorPath.
    r.entry.standardPath = setup.vendorPath ? 0 : 1;
  } else if (family == "DM1120" || family == "DL1079" || family == "DI9343" || family == "VUZ0902" ||
             family == "ZO1102" || family == "ZO1102_F") {
    // The SATA families have no vendor-path rehearsal, so vendorPath yields none.
    if (nvme || setup.vendorPath) return std::nullopt;
    r.drive = Target(family, sim::Bus::kAta, setup.transports);
    if (family == "DM1120") {
      Dm1120(r, family, setup);
      // Default false: the SATA DM1120 uses its vendor writes unless sataStandardPath asks for
      // DOWNLOAD MICROCODE.
      r.entry.standardPath = setup.sataStandardPath ? 1 : 0;
    } else if (family == "DL1079") {
      Dl1079(r, setup);
    } else if (family == "ZO1102_F") {
      Zo1102f(r, setup);
    } else {
      SectorFamily(r, family);
    }
  } else {
    return std::nullopt;
  }
  PackageDefinition definition;
  definition.entries = {r.entry};
  r.package = BuildPackageFile(definition);
  // An empty package from the builder counts as failure, so no rehearsal is returned without a
  // package.
  if (r.package.empty()) return std::nullopt;
  return r;
}

// Single-transport form with every other Setup field at its default.
std::optional<Rehearsal> Make(const std::string& family, sim::Transport transport, bool vendorPath) {
  Setup setup;
  setup.transports = {transport};
  setup.vendorPath = vendorPath;
  return Make(family, setup);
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
  // Cases that Make refuses are skipped rather than reported.
  for (const Case& c : kCases)
    if (auto r = Make(c.family, c.transport, c.vendorPath)) all.push_back(std::move(*r));
  // Second pass over the standard-path cases on non-ATA, non-SAT transports: each is built afresh
  // and passed through ActivatingAtReset, so it appears twice, once with the "-awr0" suffix.
  for (const Case& c : kCases)
    if (!c.vendorPath && c.transport != sim::Transport::kAta && c.transport != sim::Transport::kSat)
      if (auto r = Make(c.family, c.transport, c.vendorPath)) all.push_back(ActivatingAtReset(std::move(*r)));
  return all;
}

Rehearsal ActivatingAtReset(Rehearsal r) {
  r.name += "-awr0";
  // The suffix keeps this rehearsal's name distinct from the plain one built from the same case.
  r.drive.nvme.activationWithoutReset = false;
  return r;
}

Rehearsal WithReadOnlySlot1(Rehearsal r) {
  r.name += "-slot1ro";
  r.drive.nvme.slot1ReadOnly = true;
  return r;
}

// The first default drive, given a 4096-byte image of one repeated byte.
sim::DriveConfig SystemDrive() {
  sim::DriveConfig c = sim::DefaultDrives()[0];
  c.runningImage = std::vector<std::uint8_t>(4096, 0x5C);
  return c;
}

}  // namespace rehearsal
