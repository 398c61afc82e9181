// The demo package fits the TK1202 family's package procedure: family name,
// flash names and running versions in the entry, the image information block
// with its "ZIZED" marker between image offsets 4096 and 5119, naming the
// flash and the new version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/package_file.h"
#include "package/package_format.h"

namespace {

TEST(DemoPackage, FitsTheTk1202Procedure) {
  std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0, count = 0, value = 0;
  ASSERT_EQ(LoadPackageFile(ZF_DEMO_PACKAGE_PATH, &buffer, &length, area.data(), &count, &value), 0);
  ASSERT_GE(count, 1u);
  const PackageEntry e(area.data());
  EXPECT_EQ(e.ctrlName().substr(0, 6), "TK1202");
  EXPECT_NE(e.flashNames().find("SIMFLASH"), std::string::npos);
  ASSERT_EQ(e.versionNameCount(), 2);
  EXPECT_EQ(e.versionName(0), "ZS01");
  EXPECT_EQ(e.versionName(1), "ZS02");
  EXPECT_EQ(e.standardPath(), 1);
  EXPECT_GT(length, 1300000u);  // about the size of a real package
  ASSERT_LE(static_cast<std::uint64_t>(e.imageOffset()) + e.imageLength(), length);
  ASSERT_GE(e.imageLength(), 5120u + 128);

  const std::uint8_t* image = buffer + e.imageOffset();
  int found = -1;
  for (int at = 4096; at <= 5119 && found < 0; ++at) {
    if (std::memcmp(image + at, "ZIZED", 5) == 0) found = at;
  }
  ASSERT_EQ(found, 4096);
  char block[129] = {};
  std::memcpy(block, image + found, 128);
  const std::string text(block);
  EXPECT_EQ(text.substr(16, 4), "ZS03");                // the new version, where the drive keeps it
  EXPECT_EQ(text.substr(text.size() - 8), "SIMFLASH");  // flash name: the last 8 characters
  EXPECT_EQ(text, "ZIZED-TK1202-FW-ZS03-DEMO-SIMFLASH");
  // Image length not a multiple of 4096: the last transfer is a partial one.
  EXPECT_NE(e.imageLength() % 4096, 0u);
  delete[] buffer;
}

}  // namespace
