// Command set of the DM1120 controller family: controller types 1 "DM1120"
// (SATA), 2 "DM1160" and 6 "DM2263XT" (NVMe).
//
// The package procedure unlocks the vendor commands, identifies the drive
// (firmware-information block, flash ID table, flash parameters), picks the
// one entry built for this drive and its running firmware, writes up to
// three code sections (main code through the standard download or the
// vendor code write, second code part and SPI code through the vendor code
// write), checks the result and records the new firmware revision in the
// firmware information where the family needs it.
#pragma once

#include <cstdint>

#include "controllers/command_set.h"

class CPrivateCmd1120 : public CPrivateCmd {
 public:
  // The operations (see CPrivateCmd):
  // - UpdateFromImage: `flag` non-zero: standard download with activation; zero: authorization and the
  //   family's code write, then the update status. 0 updated, -1 failed.
  // - UpdateFromPackage: 0 updated; 1-3 package load code (1 also: an empty or misplaced code section);
  //   5 write, status or version check failed; 6 drive query or authorization failed; 8 no entry fits;
  //   9 recording the revision failed.
  // - GetFwRevision: Type 1: ATA IDENTIFY words 23-26; types 2 and 6: Identify Controller bytes 64-71.
  // - GetFwVersion: Firmware-information block bytes 11-18.
  int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode, std::uint32_t zero1,
                      std::uint32_t zero2, std::uint8_t flag) override;
  int UpdateFromPackage(const char* pkgPath, std::uint32_t mode) override;
  char* GetFwRevision() override;
  char* GetFwVersion() override;

  // Section numbers are also the update types of the vendor code write.
  static constexpr std::uint8_t kMainCode = 0;
  static constexpr std::uint8_t kSecondCode = 1;
  static constexpr std::uint8_t kSpiCode = 2;
};
