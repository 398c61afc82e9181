// Image bin reader: well-formed files, and every malformed shape refused with
// its code and message, never read outside the file or the table.
#include "package/image_bin.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "package/package_format.h"

namespace {

// One section to lay out in a test bin. Its name and value go into sub-header number index
// (1-based) out of index sub-headers.
struct BinSection {
  std::string name;
  std::vector<std::uint8_t> code;
  std::uint32_t subHeaderLength = 16;
  // It is stored as a single byte at descriptor offset 36, and the reader's messages treat that
  // byte as signed.
  std::int8_t index = 1;
  std::uint32_t value = 0;
  std::uint32_t gap = 0;  // filler bytes between the code and the next descriptor
};

// Builds an image bin with correct CRCs; descriptors follow each other.
std::vector<std::uint8_t> MakeImageBin(const std::vector<BinSection>& sections) {
  // A 32-byte header: the magic at 0, the section count at 20 and the header CRC at 28, which
  // stays zero until FixHeaderCrc.
  std::vector<std::uint8_t> bin(32, 0);
  std::memcpy(bin.data(), kImageBinMagic, 8);
  pkgfmt::StoreU32(bin.data() + 20, static_cast<std::uint32_t>(sections.size()));
  for (const BinSection& s : sections) {
    const std::size_t d = bin.size();
    const std::size_t subs = static_cast<std::size_t>(s.index) * s.subHeaderLength;
    // Each 44-byte descriptor is followed by index sub-headers of subHeaderLength bytes, then by
    // the code.
    bin.resize(d + 44 + subs, 0);
    // Worked case: a descriptor at 32 with length 16 and index 1 puts the chosen sub-header at 76
    // and the code at 92.
    const std::size_t chosen = d + 44 + (s.index - 1) * s.subHeaderLength;
    pkgfmt::StoreU32(bin.data() + chosen, s.value);
    std::memcpy(bin.data() + chosen + 4, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
    bin.insert(bin.end(), s.code.begin(), s.code.end());
    bin.resize(bin.size() + s.gap, 0xEE);
    // The descriptor fields are written after the code and gap are appended, because the
    // next-descriptor offset at 32 is the bin size, known only then. The writes go through
    // bin.data() again since the insert may have reallocated.
    pkgfmt::StoreU32(bin.data() + d + 0, s.subHeaderLength);
    // Code CRCs start from 0xFFFFFFFF, unlike the header CRC's seed in FixHeaderCrc.
    pkgfmt::StoreU32(bin.data() + d + 24,
                     CalcImageCrc(0xFFFFFFFFu, s.code.data(), static_cast<std::uint32_t>(s.code.size())));
    pkgfmt::StoreU32(bin.data() + d + 28, static_cast<std::uint32_t>(s.code.size()));
    pkgfmt::StoreU32(bin.data() + d + 32, static_cast<std::uint32_t>(bin.size()));
    bin[d + 36] = static_cast<std::uint8_t>(s.index);
  }
  return bin;
}

void FixHeaderCrc(std::vector<std::uint8_t>& bin) {
  // The header CRC covers everything after the 32-byte header, descriptors and code alike, so any
  // edit to those bytes needs it recomputed.
  pkgfmt::StoreU32(bin.data() + 28,
                   CalcImageCrc(0xAAE1E9BAu, bin.data() + 32, static_cast<std::uint32_t>(bin.size() - 32)));
}

std::vector<std::uint8_t> Code(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> c(n);
  // Bytes run start, start+1, ... wrapping at 256, so a section's first byte shows which section a
  // pointer landed in.
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint8_t>(start + i);
  return c;
}

struct Parsed {
  int result;
  std::uint32_t count;
  std::string error;
  std::vector<ImageSection> sections;
};

Parsed Read(const std::vector<std::uint8_t>& bin) {
  Parsed p{};
  // A full table is handed over so the reader may fill up to kMaxImageSections entries.
  p.sections.assign(kMaxImageSections, ImageSection{});
  char error[kImageErrorTextSize] = {};
  // 0xDEAD marks a count the reader never wrote.
  p.count = 0xDEAD;
  p.result =
      ReadImgFile(bin.data(), static_cast<std::uint32_t>(bin.size()), p.sections.data(), &p.count, error);
  p.error = error;
  return p;
}

TEST(ReadImgFile, SplitsSections) {
  auto bin = MakeImageBin({{"boot", Code(100, 1), 16, 1, 0x11, 4}, {"pdtfw", Code(300, 9), 32, 3, 0x22, 0}});
  FixHeaderCrc(bin);
  const Parsed p = Read(bin);
  ASSERT_EQ(p.result, 0) << p.error;
  ASSERT_EQ(p.count, 2u);
  const ImageSection& a = p.sections[0];
  EXPECT_STREQ(a.name, "boot");
  EXPECT_EQ(a.codeLength, 100u);
  EXPECT_EQ(a.subHeaderLength, 16u);
  EXPECT_EQ(a.subHeaderValue, 0x11u);
  EXPECT_EQ(a.gap, 4u);
  // The sub-header starts right after the 44-byte descriptor at 32, and the code follows one
  // 16-byte sub-header.
  EXPECT_EQ(a.subHeader, bin.data() + 32 + 44);
  EXPECT_EQ(a.codeStart, bin.data() + 32 + 44 + 16);
  EXPECT_EQ(a.codeEnd, a.codeStart + 100);
  EXPECT_EQ(a.codeStart[0], 1);
  const ImageSection& b = p.sections[1];
  EXPECT_STREQ(b.name, "pdtfw");
  EXPECT_EQ(b.subHeaderValue, 0x22u);
  // 92 + 100 code bytes + 4 gap bytes put the second descriptor at 196; past its 44 bytes and two
  // 32-byte sub-headers, the third sub-header is at 304.
  EXPECT_EQ(b.subHeader, a.codeEnd + 4 + 44 + 2 * 32);  // third sub-header
  EXPECT_EQ(b.codeStart, b.subHeader + 32);
  EXPECT_EQ(b.codeStart[0], 9);
  // Only as many table entries as there are sections get written.
  EXPECT_EQ(p.sections[2].codeStart, nullptr);  // untouched
}

TEST(ReadImgFile, ErrorTextMayBeNull) {
  auto bin = MakeImageBin({{"pdtfw", Code(10, 0)}});
  std::vector<ImageSection> table(kMaxImageSections);
  std::uint32_t count = 0;
  // There is no FixHeaderCrc, so the header CRC is still zero and the reader returns 3, the header
  // CRC code, with no text buffer to fill.
  EXPECT_EQ(ReadImgFile(bin.data(), static_cast<std::uint32_t>(bin.size()), table.data(), &count, nullptr),
            3);
  bin.resize(10);
  // Ten bytes are shorter than the 32-byte header, which gives code 5.
  EXPECT_EQ(ReadImgFile(bin.data(), 10, table.data(), &count, nullptr), 5);
}

TEST(ReadImgFile, ZeroSectionsPass) {
  auto bin = MakeImageBin({});
  FixHeaderCrc(bin);
  const Parsed p = Read(bin);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.count, 0u);
}

TEST(ReadImgFile, NameFillingItsEightBytesIsTerminated) {
  // An 8-character name leaves no zero byte in its field, yet the reader still hands back a
  // terminated copy.
  auto bin = MakeImageBin({{"pdtfwXYZ", Code(8, 0)}});
  FixHeaderCrc(bin);
  const Parsed p = Read(bin);
  ASSERT_EQ(p.result, 0);
  EXPECT_STREQ(p.sections[0].name, "pdtfwXYZ");
}

struct Malformed {
  const char* what;
  // Edits the built bin in place to make one malformed shape.
  std::function<void(std::vector<std::uint8_t>&)> damage;
  // Says whether to recompute the header CRC after the damage, so that checks past the header CRC
  // are reached.
  bool fixCrc;
  int code;
  const char* message;
};

class ReadImgFileMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(ReadImgFileMalformed, IsRefused) {
  const Malformed& m = GetParam();
  auto bin = MakeImageBin({{"boot", Code(64, 1)}, {"pdtfw", Code(128, 5)}});
  m.damage(bin);
  // Without this, any damaged byte past offset 32 would show up as a header CRC failure, code 3.
  if (m.fixCrc) FixHeaderCrc(bin);
  const Parsed p = Read(bin);
  EXPECT_EQ(p.result, m.code) << m.what;
  EXPECT_NE(p.error.find(m.message), std::string::npos) << m.what << ": " << p.error;
  // A count left at 0xDEAD counts as 0, and any count the reader did write must still fit the
  // table.
  EXPECT_LE(p.count == 0xDEAD ? 0 : p.count, kMaxImageSections);
}

// Offsets in the two-section bin: first descriptor at 32, its sub-header at
// 76, code at 92 (64 bytes); second descriptor at 156.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadImgFileMalformed,
    ::testing::Values(
        Malformed{"shorter than the header", [](auto& b) { b.resize(31); }, false, 5,
                  "file too short (31 bytes"},
        Malformed{"empty", [](auto& b) { b.clear(); }, false, 5, "file too short (0 bytes"},
        Malformed{"header crc", [](auto& b) { b[40] ^= 1; }, false, 3, "ReadImgFile()->crc(0x"},
        Malformed{"code crc", [](auto& b) { b[92 + 64 + 44 + 16 + 3] ^= 1; }, true, 4, "pdtfw Code crc(0x"},
        Malformed{"count above the table", [](auto& b) { pkgfmt::StoreU32(b.data() + 20, 257); }, true, 5,
                  "section count 257 above 256"},
        Malformed{"count above the chain", [](auto& b) { pkgfmt::StoreU32(b.data() + 20, 3); }, true, 5,
                  "section 2 descriptor at 0x"},
        Malformed{"truncated descriptor", [](auto& b) { b.resize(156 + 20); }, true, 5,
                  "section 1 descriptor at 0x9C"},
        Malformed{"index zero", [](auto& b) { b[32 + 36] = 0; }, true, 5,
                  "section 0 sub-header index 0 below 1"},
        Malformed{"index negative", [](auto& b) { b[32 + 36] = 0xFD; }, true, 5,
                  "sub-header index -3 below 1"},
        Malformed{"index past the file", [](auto& b) { b[32 + 36] = 127; }, true, 5,
                  "sub-header 127 (length 16)"},
        Malformed{"huge sub-header length", [](auto& b) { pkgfmt::StoreU32(b.data() + 32, 0xFFFFFFF0u); },
                  true, 5, "section 0 code (0x"},
        Malformed{"huge index and length",
                  [](auto& b) {
                    // Multiplied by index 100, this length does not fit in 32 bits, and the
                    // expected text names the sub-header range.
                    pkgfmt::StoreU32(b.data() + 32, 0xFFFFFFFFu);
                    b[32 + 36] = 100;
                  },
                  true, 5, "sub-header 100"},
        Malformed{"code past the file", [](auto& b) { pkgfmt::StoreU32(b.data() + 32 + 28, 0xFFFFFF00u); },
                  true, 5, "section 0 code (0x5C, 4294967040 bytes) outside the file"},
        Malformed{"chain loops back", [](auto& b) { pkgfmt::StoreU32(b.data() + 32 + 32, 32); }, true, 5,
                  "section 0 next descriptor 0x20 does not follow 0x20"},
        Malformed{"chain past the file", [](auto& b) { pkgfmt::StoreU32(b.data() + 32 + 32, 0x7FFFFFFF); },
                  true, 5, "section 1 descriptor at 0x7FFFFFFF outside the file"}));

// PhaseImageBin prints through LogPrintf (standard output).
struct PhaseResult {
  bool ok;
  // Points into the caller's file bytes: a section's code or, for a plain file, the file itself.
  const std::uint8_t* image;
  std::uint32_t length;
  std::string output;
};

PhaseResult Phase(const std::vector<std::uint8_t>& file) {
  PhaseResult r{};
  ::testing::internal::CaptureStdout();
  r.ok = PhaseImageBin(file.data(), static_cast<std::uint32_t>(file.size()), &r.image, &r.length);
  // Flushes C stdio so that buffered text from LogPrintf is in the capture before it is read.
  std::fflush(stdout);
  r.output = ::testing::internal::GetCapturedStdout();
  return r;
}

TEST(PhaseImageBin, PicksTheFirstPdtfwSection) {
  // "pdtfw2" comes before "pdtfw" and is the one chosen, as the 20-byte length and first byte 50
  // show, so a name that begins with pdtfw is enough.
  auto bin = MakeImageBin({{"boot", Code(10, 0)}, {"pdtfw2", Code(20, 50)}, {"pdtfw", Code(30, 99)}});
  FixHeaderCrc(bin);
  const PhaseResult r = Phase(bin);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.length, 20u);
  EXPECT_EQ(r.image[0], 50);
  // A successful pick prints nothing.
  EXPECT_EQ(r.output, "");
}

TEST(PhaseImageBin, Failures) {
  // "pdtf" is one letter short, so no section qualifies.
  auto none = MakeImageBin({{"boot", Code(10, 0)}, {"pdtf", Code(10, 0)}});
  FixHeaderCrc(none);
  auto empty = MakeImageBin({});
  FixHeaderCrc(empty);
  // The header CRC stays zero, so reading fails on it.
  auto badCrc = MakeImageBin({{"pdtfw", Code(10, 0)}});
  auto shortChain = MakeImageBin({{"pdtfw", Code(10, 0)}});
  // The header claims two sections while the chain holds one; the CRC is fixed afterwards, so the
  // failure is the missing second descriptor.
  pkgfmt::StoreU32(shortChain.data() + 20, 2);
  FixHeaderCrc(shortChain);

  // A bin with no matching section and a bin with no sections at all give the same generic line.
  EXPECT_EQ(Phase(none).output, "Image bin error.\n");
  EXPECT_EQ(Phase(empty).output, "Image bin error.\n");
  const PhaseResult crc = Phase(badCrc);
  EXPECT_FALSE(crc.ok);
  // rfind at position 0 checks the prefix: the reader's message follows "PhaseImageBin error, ",
  // and the output ends in a newline.
  EXPECT_EQ(crc.output.rfind("PhaseImageBin error, ReadImgFile()->crc(0x", 0), 0u) << crc.output;
  EXPECT_EQ(crc.output.back(), '\n');
  const PhaseResult chain = Phase(shortChain);
  EXPECT_FALSE(chain.ok);
  EXPECT_EQ(chain.output.rfind("PhaseImageBin error, ReadImgFile()->section 1 descriptor", 0), 0u)
      << chain.output;
}

TEST(PhaseImageBin, PlainFilesAreTheImage) {
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  PhaseResult r = Phase(plain);
  EXPECT_TRUE(r.ok);
  // A file without the magic comes back as is, with the same pointer and length.
  EXPECT_EQ(r.image, plain.data());
  EXPECT_EQ(r.length, 10u);
  EXPECT_EQ(r.image[0], 1);
  // The magic alone (8 bytes) is not parsed.
  const std::vector<std::uint8_t> magicOnly(kImageBinMagic, kImageBinMagic + 8);
  r = Phase(magicOnly);
  EXPECT_TRUE(r.ok);
  // Length 8 is the whole file, so it was passed through rather than read as a bin.
  EXPECT_EQ(r.length, 8u);
}

}  // namespace
