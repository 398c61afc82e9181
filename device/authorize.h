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

// 1 when vendor mode is open, 0 on any failure. The sector-protocol
// controllers (UsesSectorAuthorization) go through CmdAuthorize9343.
int CmdAuthorize(DriveContext* ctx);

// Reads the controller-information block (code 51h) into `buffer`
// (`sectors` x 512 bytes), deciphers bytes 0-63 and recognises the
// controller: 1 and the context's controller type set to ctrl::kDI9343
// ("DI9343") or ctrl::kZO1102 ("ZO1102"); 2 on error or an unknown
// controller.
int GetCtrlInfo9343(DriveContext* ctx, std::uint8_t* buffer, std::uint32_t sectors);

// The challenge exchange of the sector protocol: 1 open, 3 the drive took
// the response but did not open, 2 error.
int CmdAuthorize9343(DriveContext* ctx);

// Controller-information block of the sector-protocol controllers.
inline constexpr std::size_t kCtrlInfoNameRegion = 0;  // 64 bytes, enciphered
inline constexpr std::size_t kCtrlInfoNameRegionSize = 64;
inline constexpr std::size_t kCtrlInfoChallenge = 128;   // 16 bytes
inline constexpr std::size_t kCtrlInfoVendorMode = 144;  // 32-bit, 1 = open
