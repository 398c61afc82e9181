// Update rehearsals: for a controller family and a transport, a simulated
// target drive and a package whose entry updates it. The one catalogue of
// them: the fault matrix, the fault-model and commit tests, the
// drive-answer fuzzer, scripts/wine-test.sh (through make_rehearsal) and the
// served guest of scripts/vm-test.sh (through served_rehearsal) run the
// unchanged program on them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "sim/sim.h"

namespace rehearsal {

struct Rehearsal {
  std::string name;                   // "<family>-<transport>[+<transport>][-vendor]", lower case
  sim::DriveConfig drive;             // PHYSICALDRIVE1 "QRN4T256B" of the family
  EntryDefinition entry;              // the package's only entry
  std::vector<std::uint8_t> package;  // the enciphered package file
};

// How a rehearsal is set up beyond its family. The defaults are the fault
// matrix's; the drive-answer fuzzer takes compact images (a run there must
// stay well under a millisecond per request) and the optional sections.
struct Setup {
  std::set<sim::Transport> transports;
  bool vendorPath = false;          // NVMe families: the vendor download commands
  bool sataStandardPath = false;    // the SATA DM1120: DOWNLOAD MICROCODE, not its vendor writes
  bool compactImages = false;       // the DM1120 family's and DL1079's images smaller
  bool spiCode = false;             // the DM1120 family: an SPI code section too
  bool activateAfterUpdate = true;  // ZO1102_F: activate at once, or at the next reset
  std::size_t imageBytes = 0;       // DA5220: the image's size instead of the usual 14 KiB
};

// `family` ("TK1202", "DA5220", "DM5216", "DM5216F", "DM1120", "DM1160",
// "DM2263XT", "DL1079", "ZO1102_F", and the sector-protocol families
// "DI9343", "VUZ0902", "ZO1102") on `setup.transports`. Empty when the
// family has no rehearsal, does not run on one of the transports, or has no
// vendor path there.
std::optional<Rehearsal> Make(const std::string& family, const Setup& setup);

// The same on one transport, with the defaults.
std::optional<Rehearsal> Make(const std::string& family, sim::Transport transport, bool vendorPath = false);

// The same rehearsal on a drive that activates a committed image only at
// the next reset (FRMW bit 4 clear), named "<name>-awr0"; and on one whose
// first slot is read-only (FRMW bit 0), named "<name>-slot1ro".
Rehearsal ActivatingAtReset(Rehearsal r);
Rehearsal WithReadOnlySlot1(Rehearsal r);

// Every rehearsal: each family on each of its transports (TK1202, DA5220
// and DM5216 on the four NVMe transports, the NVMe members of the DM1120
// family on two each, by the standard path where the
// transport has one, and by the vendor path on the storage interface and
// the USB bridge; the SATA families on the native ATA pass-through and on
// SAT); then every NVMe rehearsal on the standard path again on a drive
// that activates only at the next reset.
std::vector<Rehearsal> All();

// The drive zentrafw-sim simulates next to the target: a non-matching
// "SIMSYS SSD 512GB" (ATA, sat+ata) as PHYSICALDRIVE0, with an image.
sim::DriveConfig SystemDrive();

}  // namespace rehearsal
