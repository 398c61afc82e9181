// Controller identification of the sector-protocol controllers and the
// vendor-mode authorization: the drive hands out 16 challenge bytes, the
// updater enciphers them with TEA under its family's key text and writes
// them back, after which the drive reports vendor mode as open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "device/drive_context.h"

// The 16-byte key text of a controller type (from the build settings); the
// default key for types without one of their own.
std::array<std::uint8_t, 16> AuthKeyFor(std::uint32_t controllerType);

// True when vendor mode is open. The sector-protocol controllers
// (UsesSectorAuthorization) go through CmdAuthorize9343.
bool CmdAuthorize(DriveContext* ctx);

// Reads the controller-information block (code 51h) into `buffer`
// (`sectors` x 512 bytes), deciphers bytes 0-63 and recognises the
// controller: true and the context's controller type set to ctrl::kDI9343
// ("DI9343") or ctrl::kZO1102 ("ZO1102"); false on error or an unknown
// controller.
bool GetCtrlInfo9343(DriveContext* ctx, std::uint8_t* buffer, std::uint32_t sectors);

// The challenge exchange of the sector protocol.
enum SectorAuthorization : int {
  kSectorAuthOpen = 1,
  kSectorAuthFailed = 2,   // a command failed
  kSectorAuthRefused = 3,  // the drive took the response but did not open
};
SectorAuthorization CmdAuthorize9343(DriveContext* ctx);

// Controller-information block of the sector-protocol controllers.
inline constexpr std::size_t kCtrlInfoNameRegion = 0;  // 64 bytes, enciphered
inline constexpr std::size_t kCtrlInfoNameRegionSize = 64;
inline constexpr std::size_t kCtrlInfoChallenge = 128;   // 16 bytes
inline constexpr std::size_t kCtrlInfoVendorMode = 144;  // 32-bit, 1 = open
