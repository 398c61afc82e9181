// Update rehearsals: for a controller family and a transport, a simulated
// target drive and a package whose entry updates it. The fault matrix, the
// fault-model tests and scripts/wine-test.sh (through make_rehearsal) run
// the unchanged program on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/package_builder.h"
#include "sim/sim.h"

namespace rehearsal {

struct Rehearsal {
  std::string name;                   // "<family>-<transport>[-vendor]", lower case
  sim::DriveConfig drive;             // PHYSICALDRIVE1 "QRN4T256B" of the family
  EntryDefinition entry;              // the package's only entry
  std::vector<std::uint8_t> package;  // the enciphered package file
};

// `family` ("TK1202", "DA5220", "DM5216", "DM1120", "DM1160", "DM2263XT",
// "DL1079", and the sector-protocol families "DI9343", "VUZ0902", "ZO1102")
// on `transport`; for the NVMe families, `vendorPath` picks the vendor
// download commands instead of the standard ones. Empty when the family has no rehearsal or does not run on
// the transport.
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
