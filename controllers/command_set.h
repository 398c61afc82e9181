// Base of the controller command sets: one subclass per flash-controller
// family holds that family's update procedures and version queries. The
// update run creates one object per run, points it at the open drive and
// uses it only through the four operations below.
#pragma once

#include <cstdint>

#include "device/drive_context.h"

// Results of UpdateFromPackage shared by the families.
inline constexpr int kUpdateOk = 0;            // updated; takes effect after a power cycle
inline constexpr int kUpdateOkActive = 255;    // updated and already active
inline constexpr int kUpdateWriteFailed = 5;   // download, commit, status or version check failed
inline constexpr int kUpdateQueryFailed = 6;   // drive query or authorization failed
inline constexpr int kUpdateNoEntry = 8;       // no package entry fits the drive
inline constexpr int kUpdateRecordFailed = 9;  // recording the new revision failed

class CPrivateCmd {
 public:
  CPrivateCmd() = default;
  CPrivateCmd(const CPrivateCmd&) = delete;
  CPrivateCmd& operator=(const CPrivateCmd&) = delete;

  // The operations in the order of their vtable slots 0 to 3.

  // Writes one plain image already in memory with the family's download
  // method: 0 updated, -1 failed. `mode` is a transfer size in bytes (0: the
  // family's default); `zero1` and `zero2` are always 0.
  virtual int UpdateFromImage(const std::uint8_t* image, std::uint32_t size, std::uint32_t mode,
                              std::uint32_t zero1, std::uint32_t zero2, std::uint8_t flag);
  // The family's update procedure for an enciphered package file; returns
  // one of the result codes above or the package load code (1 to 3).
  virtual int UpdateFromPackage(const char* pkgPath, std::uint32_t mode);
  // Reads the firmware revision the drive reports into revisionText; null
  // on failure, quietly, since the run uses it to probe the transport.
  virtual char* GetFwRevision();
  // Reads the vendor firmware version text into versionText; null on
  // failure.
  virtual char* GetFwVersion();

  // Declared after the four operations so that their slots stay 0 to 3.
  virtual ~CPrivateCmd() = default;

  DriveContext* drive = nullptr;   // not owned; set by the run right after construction
  char versionText[16] = {};       // at most 12 characters used
  char revisionText[9] = {};       // 8 characters and a terminator
  std::uint32_t commitOption = 1;  // read by the TK1202 family only
};

// The families add no fields of their own: every command-set object has the
// base's size (40 bytes in a 32-bit process).
static_assert(sizeof(void*) != 4 || sizeof(CPrivateCmd) == 40);
