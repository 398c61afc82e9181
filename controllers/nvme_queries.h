// The two queries the NVMe command sets share (TK1202, DM5216 and DA5220
// families): the firmware revision from Identify Controller and the vendor
// firmware version from the firmware-information block. Each fills the
// caller's text buffer and returns it, or returns null quietly: the update
// run probes the transport with the revision query.
#pragma once

#include <span>

#include "device/drive_context.h"

// NVMe Identify Controller (CNS 1): the 8 bytes of the firmware revision
// field (offset 64) go unchanged into revisionText[0..7]; revisionText[8]
// is left as it is (the terminator of the caller's buffer).
char* ReadNvmeFwRevision(DriveContext* drive, std::span<char, 9> revisionText);

// Firmware-information block (4096 bytes, no authorization first): the 12
// bytes at offset 12 go into versionText[0..11]; the rest stays untouched.
char* ReadVendorFwVersion(DriveContext* drive, std::span<char, 16> versionText);
