// zentrapkg's logic as a library: manifest reading, key parsing and the four
// commands. The program (zentrapkg.cpp) only calls ZentrapkgMain.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "package/package_builder.h"

namespace pkgtool {

// Reads a JSON manifest (format in tools/README.md). Section file paths are
// taken relative to the manifest's directory and read here. Returns false
// with a one-line reason in `error`.
bool LoadManifest(const std::string& path, PackageDefinition* out, std::string* error);

// The same on manifest text; `baseDir` is where relative section paths start.
bool ParseManifest(const std::string& json, const std::string& baseDir, PackageDefinition* out,
                   std::string* error);

// 16 hex digits to an 8-byte key.
bool ParseKeyHex(const std::string& text, std::array<std::uint8_t, 8>* key);

// The program: "zentrapkg build|list|verify|extract ...". Listing goes to
// standard output, errors to standard error (one line). Returns the exit
// code: 0 success, 1 failure (including an invalid package for verify),
// 2 wrong usage.
int ZentrapkgMain(int argc, char** argv);

}  // namespace pkgtool
