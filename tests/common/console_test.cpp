/*
 * Checks LogPrintf through the harness's stdout capture. The formatted text must come out
 * unchanged, with no line end added, and anything past the first 511 characters must be cut off.
 */
#include "common/console.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/harness/platform_fakes.h"

namespace {

TEST(LogPrintf, PrintsAsFormattedWithoutAddingALineEnd) {
  zftest::Captured c = zftest::Capture([] {
    LogPrintf("Ctrl type is %d.\n", 14);
    LogPrintf("\rupdate progress: %d%%", 40);
  });
  EXPECT_EQ(c.out, "Ctrl type is 14.\n\rupdate progress: 40%");
}

// The 511-character text passes whole. When four more characters are appended, only the first 511
// survive, so the excess is dropped rather than carried onto a further line.
TEST(LogPrintf, KeepsFiveHundredElevenCharactersAndCutsBeyond) {
  const std::string exact(511, 'a');
  zftest::Captured whole = zftest::Capture([&] { LogPrintf("%s", exact.c_str()); });
  EXPECT_EQ(whole.out, exact);
  const std::string longer = std::string(511, 'b') + "TAIL";
  zftest::Captured cut = zftest::Capture([&] { LogPrintf("%s", longer.c_str()); });
  EXPECT_EQ(cut.out, std::string(511, 'b'));
}

}  // namespace
