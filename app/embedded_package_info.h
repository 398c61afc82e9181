// What zentrafw --version says about the package built into the program.
#pragma once

#include <string>

// "embedded package: " followed by the distinct controller names of its
// entries in table order ("TK1202"), "none" when the program carries no
// package, or why it cannot be read with the build's key.
std::string EmbeddedPackageLine();
