// CRC, byte sum, version texts, blanks, and the entry view's offsets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "package/package_format.h"

namespace {

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(CalcImageCrc, CheckValue) {
  const std::string digits = "123456789";
  // The expected value is the bitwise complement of the standard CRC-32 check value for
  // "123456789", which agrees with the zlib comparison below, where a 0xFFFFFFFF start gives
  // ~crc32.
  EXPECT_EQ(CalcImageCrc(0xFFFFFFFFu, Bytes(digits), 9), 0x340BC6D9u);
}

TEST(CalcImageCrc, EmptyRangeReturnsInitial) {
  // With a zero length the register comes back unchanged whatever the seed, and the null data
  // pointer is never read.
  EXPECT_EQ(CalcImageCrc(0xAAE1E9BAu, nullptr, 0), 0xAAE1E9BAu);
  EXPECT_EQ(CalcImageCrc(0, nullptr, 0), 0u);
}

TEST(CalcImageCrc, IsTheComplementOfZlibCrc32) {
  std::mt19937 rng(7);
  // Lengths run from 1 byte to just over 64 KiB and are filled from a fixed seed, so a failure
  // repeats; the streamed length names the failing case.
  for (std::size_t length : {1u, 2u, 7u, 64u, 1000u, 65537u}) {
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const uLong z = crc32(0L, data.data(), static_cast<uInt>(length));
    EXPECT_EQ(CalcImageCrc(0xFFFFFFFFu, data.data(), static_cast<std::uint32_t>(length)),
              static_cast<std::uint32_t>(~z))
        << length;
  }
}

TEST(CalcImageCrc, ContinuesFromAnyRegisterValue) {
  // Two calls chained give the same as one call over the whole range.
  const std::string text = "firmware image bytes";
  const std::uint32_t whole = CalcImageCrc(0xAAE1E9BAu, Bytes(text), 20);
  const std::uint32_t first = CalcImageCrc(0xAAE1E9BAu, Bytes(text), 8);
  // The first call leaves the running register after 8 bytes, and using it as the seed for the
  // other 12 must give the one-shot value.
  EXPECT_EQ(CalcImageCrc(first, Bytes(text) + 8, 12), whole);
}

TEST(ByteSumComplement, Cases) {
  const std::uint8_t a[] = {1, 2, 3};
  // The result is the byte that brings the total to zero mod 256: 1+2+3 = 6 and 256 - 6 = 250 =
  // 0xFA.
  EXPECT_EQ(ByteSumComplement(a, 3), 0xFA);
  EXPECT_EQ(ByteSumComplement(a, 0), 0);
  const std::uint8_t b[] = {0x80, 0x80};
  // 0x80 + 0x80 = 0x100, which is 0 mod 256, so the result is 0; three 0xFF bytes sum to 0x2FD,
  // whose low byte 0xFD needs 3 more to reach 0x100.
  EXPECT_EQ(ByteSumComplement(b, 2), 0);
  const std::uint8_t c[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ByteSumComplement(c, 3), 3);
}

struct QuadCase {
  const char* text;
  int a, b, c, d;
};

class ParseVersionQuadTest : public ::testing::TestWithParam<QuadCase> {};

TEST_P(ParseVersionQuadTest, Parses) {
  const QuadCase& q = GetParam();
  // The outputs start at -1, so each expectation proves the parser wrote that field, including the
  // zeros for fields the text lacks.
  int a = -1, b = -1, c = -1, d = -1;
  ParseVersionQuad(q.text, &a, &b, &c, &d);
  EXPECT_EQ(a, q.a);
  EXPECT_EQ(b, q.b);
  EXPECT_EQ(c, q.c);
  EXPECT_EQ(d, q.d);
}

// These cases show one leading non-digit dropped, dot-separated fields read as decimal from their
// leading digits, and empty or non-numeric fields read as 0. Missing trailing fields are set to 0.
INSTANTIATE_TEST_SUITE_P(Texts, ParseVersionQuadTest,
                         ::testing::Values(QuadCase{"V1.2.30.4", 1, 2, 30, 4}, QuadCase{"2.5", 2, 5, 0, 0},
                                           QuadCase{"1.0", 1, 0, 0, 0}, QuadCase{"x10.20", 10, 20, 0, 0},
                                           QuadCase{"", 0, 0, 0, 0}, QuadCase{"V", 0, 0, 0, 0},
                                           QuadCase{"1..3", 1, 0, 3, 0},
                                           // More than four fields: the rest is ignored.
                                           QuadCase{"1.2.3.4.5.6", 1, 2, 3, 4},
                                           // Fields longer than 7 characters keep their first 7.
                                           QuadCase{"123456789.2", 1234567, 2, 0, 0},
                                           // Only the first character is skipped.
                                           QuadCase{"VV1.2", 0, 2, 0, 0}, QuadCase{"1.2a.b", 1, 2, 0, 0}));

TEST(ParseVersionQuad, NullLeavesOutputsUntouched) {
  int a = 7, b = 8, c = 9, d = 10;
  ParseVersionQuad(nullptr, &a, &b, &c, &d);
  // 34 is the sum of the starting values 7, 8, 9 and 10.
  EXPECT_EQ(a + b + c + d, 34);
}

TEST(TrimBlanks, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"\t  abc  ", "abc"}, {"a b", "a b"}, {"  a \t b\t", "a \t b"}, {" \t \t", ""}, {"", ""}, {"x", "x"}};
  for (const auto& [in, want] : cases) {
    // 32 bytes hold every case's text plus its terminator.
    char buffer[32];
    std::strcpy(buffer, in);
    // Leading and trailing spaces and tabs go, and blanks between other characters stay, so an
    // all-blank string becomes empty.
    TrimBlanks(buffer);
    EXPECT_STREQ(buffer, want) << '"' << in << '"';
  }
  TrimBlanks(nullptr);  // no effect, no crash
}

TEST(PackageEntryView, ReadsFieldsAtTheirOffsets) {
  // Zeroing the entry makes every field not written below read as zero or as an empty string.
  std::uint8_t e[kPackageEntrySize] = {};
  std::memcpy(e + 0, "SIMFLASH", 8);
  std::memcpy(e + 228, "F2", 2);
  std::memcpy(e + 260, "TARGETV1", 8);  // fills its field: no NUL
  std::memcpy(e + 268, "REV1", 4);
  std::memcpy(e + 276, "DM2263XT", 8);
  std::memcpy(e + 284, "98DE98921072", 12);
  std::memcpy(e + 300, "V1", 2);
  std::memcpy(e + 308, "ABCDEFGH", 8);
  // Byte 684 is the version-name count, which matches the two names written at 300 and 308.
  e[684] = 2;
  e[686] = 4;
  e[687] = 1;
  // Multi-byte fields are little-endian: 0x10 in the low byte at 688 gives length 0x10, and 0x02
  // in the second byte of 692 gives offset 0x200.
  e[688] = 0x10;  // imageLength 0x10
  e[692] = 0x00;
  e[693] = 0x02;  // imageOffset 0x200
  e[696] = 1;
  e[712] = 5;  // phyLength
  e[716] = 9;  // phyOffset
  e[764] = 1;
  e[765] = 1;
  e[767] = 0;
  e[768] = 1;
  e[769] = 7;
  e[770] = 1;
  // The view reads from e itself, as the later change to e[767] shows through v.
  const PackageEntry v(e);
  EXPECT_EQ(v.flashNames(), "SIMFLASH");
  EXPECT_EQ(v.flashNames2(), "F2");
  EXPECT_EQ(v.targetVersion(), "TARGETV1");
  EXPECT_EQ(v.newFwRever(), "REV1");
  EXPECT_EQ(v.ctrlName(), "DM2263XT");
  EXPECT_EQ(v.flashIdText(), "98DE98921072");
  EXPECT_EQ(v.versionNameCount(), 2);
  EXPECT_EQ(v.versionName(0), "V1");
  EXPECT_EQ(v.versionName(1), "ABCDEFGH");
  // Index 48 is one past the 48 narrow 8-byte slots at bytes 300 to 683, so an empty string comes
  // back instead of a read past the table.
  EXPECT_EQ(v.versionName(48), "");  // beyond the table
  EXPECT_EQ(v.chipCount(), 4);
  EXPECT_EQ(v.haveSpi(), 1);
  EXPECT_EQ(v.imageLength(), 0x10u);
  EXPECT_EQ(v.imageOffset(), 0x200u);
  EXPECT_EQ(v.section(0).present, 1);
  EXPECT_EQ(v.phyLength(), 5u);
  EXPECT_EQ(v.phyOffset(), 9u);
  EXPECT_EQ(v.standardPath(), 1);
  EXPECT_EQ(v.hasPhy(), 1);
  EXPECT_EQ(v.twoStage(), 1);
  EXPECT_EQ(v.secondStageDelay(), 7);
  EXPECT_EQ(v.activateAfterUpdate(), 1);
  // Wide slots: 16 bytes each, 24 of them.
  e[767] = 1;
  EXPECT_EQ(v.versionNameCapacity(), 24u);
  // The 16-byte slot 0 spans bytes 300 to 315 and holds "V1", zero bytes, then "ABCDEFGH"; the
  // read stops at the first zero.
  EXPECT_EQ(v.versionName(0), "V1");
}

}  // namespace
