// Package loader and builder: round trips, the header rules, entries and
// code sections that do not fit the buffer, and the file error codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "package/package_builder.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "test_util.h"

namespace {

using pkgtest::ReadBytes;
using pkgtest::ScratchDir;
using pkgtest::WriteBytes;

// Step 13 is odd, so the bytes repeat only every 256, and a misplaced copy fails the memcmp
// checks.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i * 13);
  return v;
}

// Sets every field the builder writes, including a two-byte patch at 772, so a round trip covers
// each offset. Sections 0 and 1 get data and section 2 stays empty.
EntryDefinition FullEntry() {
  EntryDefinition e;
  e.flashNames = "SIMFLASH,OTHERFL";
  e.flashNames2 = "F2LIST";
  e.targetVersion = "ZS030000";
  e.newFwRever = "REV3";
  e.ctrlName = "TK1202";
  e.flashIdText = "98DE98921072";
  e.versionNames = {"ZS01", "ZS02", "12345678"};
  e.chipCount = 4;
  e.haveSpi = 1;
  e.standardPath = 1;
  e.hasPhy = 1;
  e.twoStage = 1;
  e.secondStageDelay = 3;
  e.activateAfterUpdate = 1;
  e.sections[0].data = Pattern(5000, 1);
  e.sections[1].data = Pattern(300, 2);
  e.patches.push_back({772, {0xAB, 0xCD}});
  return e;
}

// Loads through the file loader.
struct Loaded {
  // This starting value differs from the codes these tests expect, so a code the loader never
  // wrote shows up.
  std::uint8_t code = 0xEE;
  std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(1);  // "untouched" marker
  std::uint32_t length = 0;
  std::uint32_t count = 0;
  std::uint32_t headerValue = 0;
  // Prefilled with 0x5A so tests can see which bytes the loader zeroes or fills.
  std::vector<std::uint8_t> area = std::vector<std::uint8_t>(kPackageEntryAreaSize, 0x5A);
  Loaded() = default;
  // Copying is deleted because the destructor frees buffer, and two copies would free it twice.
  Loaded(const Loaded&) = delete;
  ~Loaded() {
    // Frees only a buffer the loader replaced; tests that get nullptr set the sentinel back before
    // this runs.
    if (buffer != reinterpret_cast<std::uint8_t*>(1)) delete[] buffer;
  }
  bool untouched() const { return buffer == reinterpret_cast<std::uint8_t*>(1); }
};

// Defaults to the build key, and passing another key lets a test load with the wrong one.
void LoadFile(const std::string& path, Loaded* l, const std::uint8_t* key = settings::kPackageKey.data()) {
  l->code = LoadPackageFileWithKey(path.c_str(), key, &l->buffer, &l->length, l->area.data(), &l->count,
                                   &l->headerValue);
}

void LoadMemory(const std::vector<std::uint8_t>& file, Loaded* l) {
  // The same loading work without a file, on bytes already in memory.
  l->code = LoadPackageBytes(file.data(), file.size(), settings::kPackageKey.data(), &l->buffer, &l->length,
                             l->area.data(), &l->count, &l->headerValue);
}

TEST(PackageBuilder, RoundTripThroughTheFileLoader) {
  ScratchDir dir;
  PackageDefinition def;
  def.headerValue = 0x01020304;
  def.entries = {FullEntry(), FullEntry()};
  // Entry 1 differs: another controller name, 16-byte version-name slots, no section 1 and a
  // 77-byte section 2.
  def.entries[1].ctrlName = "DM2263XT";
  def.entries[1].wideVersionNames = true;
  def.entries[1].versionNames = {"VERSION-SIXTEEN!", "b"};
  def.entries[1].sections[1].data.clear();
  def.entries[1].sections[2].data = Pattern(77, 3);
  BuiltPackage built;
  std::string error;
  ASSERT_TRUE(BuildPackage(def, &built, &error)) << error;
  // The plain package is made of whole 8-byte blocks.
  EXPECT_EQ(built.plain.size() % 8, 0u);
  EXPECT_NE(built.plain.size() % 512, 0u);  // exercises the loader's padding
  const std::string path = dir.File("p.pkg");
  WriteBytes(path, built.enciphered);

  Loaded l;
  LoadFile(path, &l);
  ASSERT_EQ(l.code, kPackageLoaded);
  ASSERT_FALSE(l.untouched());
  // The loaded length is the file size rounded up to 512; a 3000-byte file, for example, would
  // give 3072.
  EXPECT_EQ(l.length, (built.enciphered.size() + 511) / 512 * 512);
  EXPECT_EQ(l.count, 2u);
  EXPECT_EQ(l.headerValue, 0x01020304u);
  EXPECT_EQ(std::memcmp(l.buffer, built.plain.data(), built.plain.size()), 0);

  const PackageEntry e0(l.area.data());
  EXPECT_EQ(e0.flashNames(), "SIMFLASH,OTHERFL");
  EXPECT_EQ(e0.flashNames2(), "F2LIST");
  EXPECT_EQ(e0.targetVersion(), "ZS030000");
  EXPECT_EQ(e0.newFwRever(), "REV3");
  EXPECT_EQ(e0.ctrlName(), "TK1202");
  EXPECT_EQ(e0.flashIdText(), "98DE98921072");
  EXPECT_EQ(e0.versionNameCount(), 3);
  EXPECT_EQ(e0.versionName(2), "12345678");
  EXPECT_EQ(e0.chipCount(), 4);
  EXPECT_EQ(e0.haveSpi(), 1);
  EXPECT_EQ(e0.standardPath(), 1);
  EXPECT_EQ(e0.hasPhy(), 1);
  EXPECT_EQ(e0.twoStage(), 1);
  EXPECT_EQ(e0.secondStageDelay(), 3);
  EXPECT_EQ(e0.activateAfterUpdate(), 1);
  // The patch bytes overwrite whatever the builder placed at 772.
  EXPECT_EQ(e0.bytes()[772], 0xAB);
  EXPECT_EQ(e0.imageLength(), 5000u);
  EXPECT_EQ(e0.section(0).present, 1);
  EXPECT_EQ(e0.section(2).present, 0);
  // Section offsets in the entry count from the start of the loaded buffer.
  EXPECT_EQ(std::memcmp(l.buffer + e0.imageOffset(), def.entries[0].sections[0].data.data(), 5000), 0);
  EXPECT_EQ(std::memcmp(l.buffer + e0.phyOffset(), def.entries[0].sections[1].data.data(), 300), 0);
  EXPECT_EQ(e0.imageOffset() % 16, 0u);
  // The code sits past the 512-byte header and two 776-byte entries, aligned to 16.
  EXPECT_GE(e0.imageOffset(), 512u + 2 * 776u);

  const PackageEntry e1(l.area.data() + kPackageEntrySize);
  EXPECT_EQ(e1.ctrlName(), "DM2263XT");
  EXPECT_EQ(e1.versionName(0), "VERSION-SIXTEEN!");
  EXPECT_EQ(e1.versionName(1), "b");
  EXPECT_EQ(e1.phyLength(), 0u);
  // Section 2 has no named accessor, so its offset comes from the section record.
  EXPECT_EQ(std::memcmp(l.buffer + e1.section(2).offset, def.entries[1].sections[2].data.data(), 77), 0);
  // Unused slots are zeroed.
  for (std::size_t i = 2 * kPackageEntrySize; i < kPackageEntryAreaSize; ++i) ASSERT_EQ(l.area[i], 0) << i;
  // The XOR of the whole padded buffer is 0.
  std::uint8_t x = 0;
  for (std::uint32_t i = 0; i < l.length; ++i) x ^= l.buffer[i];
  EXPECT_EQ(x, 0);
}

TEST(PackageBuilder, XorFixupHoldsForEveryPaddingParity) {
  // The deciphered zero padding counts in the XOR; check both an odd and an
  // even number of padding blocks and a size that needs no padding.
  for (std::size_t imageSize : {8u, 16u, 24u, 512u * 4 - 512 - 776, 1000u}) {
    PackageDefinition def;
    def.entries = {EntryDefinition{}};
    def.entries[0].ctrlName = "TK1202";
    // An otherwise default entry needs only a controller name and section 0 to build.
    def.entries[0].sections[0].data = Pattern(imageSize, 9);
    Loaded l;
    LoadMemory(BuildPackageFile(def), &l);
    EXPECT_EQ(l.code, kPackageLoaded) << imageSize;
  }
}

TEST(PackageBuilder, RefusesFieldsThatDoNotFit) {
  struct Case {
    const char* what;
    std::function<void(EntryDefinition&)> change;
  };
  const Case cases[] = {
      {"ctrlName", [](EntryDefinition& e) { e.ctrlName = "ABCDEFGHI"; }},
      {"flashNames", [](EntryDefinition& e) { e.flashNames.assign(228, 'F'); }},
      {"flashNames2", [](EntryDefinition& e) { e.flashNames2.assign(32, 'F'); }},
      {"flashIdText", [](EntryDefinition& e) { e.flashIdText = "0123456789ABC"; }},
      {"version name", [](EntryDefinition& e) { e.versionNames = {"123456789"}; }},
      {"version names", [](EntryDefinition& e) { e.versionNames.assign(49, "v"); }},
      {"patch",
       [](EntryDefinition& e) {
         // 775 plus two bytes reaches 777, past the 776-byte entry.
         e.patches.push_back({775, {1, 2}});
       }},
  };
  for (const Case& c : cases) {
    PackageDefinition def;
    def.entries = {FullEntry()};
    // Each case breaks one field of an otherwise valid entry, so the refusal can only come from
    // that field.
    c.change(def.entries[0]);
    BuiltPackage built;
    std::string error;
    EXPECT_FALSE(BuildPackage(def, &built, &error)) << c.what;
    // Errors name the entry by its index.
    EXPECT_NE(error.find("entry 0"), std::string::npos) << error;
    // BuildPackageFile gives an empty vector in each case where BuildPackage refuses.
    EXPECT_TRUE(BuildPackageFile(def).empty());
  }
  PackageDefinition def;
  // A definition with no entries and alignment 3 is still refused, so the alignment is checked on
  // its own.
  def.sectionAlignment = 3;
  std::string error;
  BuiltPackage built;
  EXPECT_FALSE(BuildPackage(def, &built, &error));
}

TEST(LoadPackageFile, UsesTheBuildKey) {
  ScratchDir dir;
  PackageDefinition def;
  def.entries = {FullEntry()};
  ASSERT_TRUE(WritePackageFile(def, dir.File("p.pkg"), nullptr));
  std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0, count = 0, value = 0;
  // The plain entry point returns 0 on success, using the key the builder enciphered with.
  ASSERT_EQ(LoadPackageFile(dir.File("p.pkg").c_str(), &buffer, &length, area.data(), &count, &value), 0);
  EXPECT_EQ(count, 1u);
  // The loader's buffer is released with delete[], as in Loaded's destructor.
  delete[] buffer;
}

// Malformed packages: each refused with code 1 and no buffer.
struct BadPackage {
  const char* what;
  std::function<void(PackageDefinition&)> change;
};

class LoaderRefuses : public ::testing::TestWithParam<BadPackage> {};

TEST_P(LoaderRefuses, WithCodeOne) {
  PackageDefinition def;
  def.entries = {FullEntry(), FullEntry()};
  GetParam().change(def);
  // Each override must still give a file, so the refusal comes from the loader and not from the
  // builder.
  const std::vector<std::uint8_t> file = BuildPackageFile(def);
  ASSERT_FALSE(file.empty());
  Loaded l;
  LoadMemory(file, &l);
  EXPECT_EQ(l.code, kPackageInvalid) << GetParam().what;
  // On refusal the buffer comes back null.
  EXPECT_EQ(l.buffer, nullptr);
  l.buffer = reinterpret_cast<std::uint8_t*>(1);

  // The checker names the failure.
  const std::vector<std::uint8_t> plain = [&] {
    // Pads the file to whole 512-byte blocks before deciphering, as the loader's padded length
    // shows.
    std::vector<std::uint8_t> padded(file);
    padded.resize((file.size() + 511) / 512 * 512, 0);
    return DecipherPackageBytes(padded, settings::kPackageKey.data());
  }();
  std::vector<std::string> problems;
  EXPECT_FALSE(CheckPackageContent(plain.data(), static_cast<std::uint32_t>(plain.size()),
                                   static_cast<std::uint32_t>(file.size()), &problems));
  EXPECT_FALSE(problems.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderRefuses,
    ::testing::Values(
        BadPackage{"magic",
                   [](PackageDefinition& d) {
                     // A magic other than the builder's.
                     d.magicOverride = std::array<std::uint8_t, 4>{'g', 'k', 'p', 'x'};
                   }},
        BadPackage{"xor", [](PackageDefinition& d) { d.xorFixupOverride = 0x55; }},
        BadPackage{"file size", [](PackageDefinition& d) { d.fileSizeOverride = 512; }},
        BadPackage{"entry count beyond the buffer",
                   [](PackageDefinition& d) { d.entryCountOverride = 1000; }},
        BadPackage{"entry count far beyond",
                   [](PackageDefinition& d) { d.entryCountOverride = 0xFFFFFFFFu; }},
        BadPackage{"section 0 past the end",
                   [](PackageDefinition& d) { d.entries[1].sections[0].lengthOverride = 0x100000; }},
        BadPackage{"section 0 offset wraps",
                   [](PackageDefinition& d) { d.entries[0].sections[0].offsetOverride = 0xFFFFFFF0u; }},
        BadPackage{"empty section 0 beyond the buffer",
                   [](PackageDefinition& d) {
                     // A zero length with an offset past the buffer is still refused for section
                     // 0, unlike sections 1 and 2 in EmptySectionsOneAndTwoAreNotChecked.
                     d.entries[0].sections[0].lengthOverride = 0;
                     d.entries[0].sections[0].offsetOverride = 0x7FFFFFFF;
                   }},
        BadPackage{"section 1 past the end",
                   [](PackageDefinition& d) { d.entries[0].sections[1].offsetOverride = 0x10000000; }},
        BadPackage{"section 2 past the end", [](PackageDefinition& d) {
                     d.entries[1].sections[2].offsetOverride = 0;
                     // Offset 0 with length 0xFFFFFFFF covers more than any buffer.
                     d.entries[1].sections[2].lengthOverride = 0xFFFFFFFFu;
                   }}));

TEST(LoadPackageFile, EmptySectionsOneAndTwoAreNotChecked) {
  PackageDefinition def;
  def.entries = {FullEntry()};
  def.entries[0].sections[1].data.clear();
  def.entries[0].sections[1].offsetOverride = 0xFFFFFFF0u;  // length 0: never read
  // Section 2 has no data, so its length is also 0.
  def.entries[0].sections[2].offsetOverride = 0x7FFFFFFF;
  Loaded l;
  LoadMemory(BuildPackageFile(def), &l);
  EXPECT_EQ(l.code, kPackageLoaded);
}

TEST(LoadPackageFile, XorCheckOffSkipsTheXorTest) {
  PackageDefinition def;
  def.entries = {FullEntry()};
  // xorCheck 0 is carried in the package and makes the loader skip its XOR test.
  def.xorCheck = 0;
  def.xorFixupOverride = 0x77;  // the XOR is wrong, but not checked
  Loaded l;
  LoadMemory(BuildPackageFile(def), &l);
  EXPECT_EQ(l.code, kPackageLoaded);
}

TEST(LoadPackageFile, ZeroEntriesGiveZeroedSlots) {
  PackageDefinition def;
  Loaded l;
  LoadMemory(BuildPackageFile(def), &l);
  ASSERT_EQ(l.code, kPackageLoaded);
  EXPECT_EQ(l.count, 0u);
  // With no entries, the padded length is a single 512-byte block.
  EXPECT_EQ(l.length, 512u);
  // Every slot is cleared, not only the count.
  for (std::uint8_t b : l.area) ASSERT_EQ(b, 0);
}

TEST(LoadPackageFile, MoreThan48EntriesFillAllSlots) {
  PackageDefinition def;
  for (int i = 0; i < 50; ++i) {
    EntryDefinition e;
    // Built with snprintf: MinGW's GCC 12 at -O3 warns (-Wrestrict, a false
    // positive) on "E" + std::to_string(i).
    char name[8];
    std::snprintf(name, sizeof name, "E%d", i);
    e.ctrlName = name;
    // One code byte per entry, so each entry has a non-empty section 0.
    e.sections[0].data = {static_cast<std::uint8_t>(i)};
    def.entries.push_back(e);
  }
  Loaded l;
  LoadMemory(BuildPackageFile(def), &l);
  ASSERT_EQ(l.code, kPackageLoaded);
  // The count reports all 50 entries, while the check reaches slot 47, the last of the 48 the test
  // name refers to.
  EXPECT_EQ(l.count, 50u);
  EXPECT_EQ(PackageEntry(l.area.data() + 47 * kPackageEntrySize).ctrlName(), "E47");
}

TEST(LoadPackageFile, EmptyFileIsInvalid) {
  ScratchDir dir;
  // A zero-byte file opens but is invalid, with no buffer and a zero length.
  WriteBytes(dir.File("empty.pkg"), {});
  Loaded l;
  LoadFile(dir.File("empty.pkg"), &l);
  EXPECT_EQ(l.code, kPackageInvalid);
  EXPECT_EQ(l.buffer, nullptr);
  EXPECT_EQ(l.length, 0u);
  l.buffer = reinterpret_cast<std::uint8_t*>(1);
}

TEST(LoadPackageFile, WrongKeyIsInvalid) {
  ScratchDir dir;
  PackageDefinition def;
  def.entries = {FullEntry()};
  ASSERT_TRUE(WritePackageFile(def, dir.File("p.pkg"), nullptr));
  const std::uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Loaded l;
  // A different 8-byte key deciphers to bytes that fail the checks.
  LoadFile(dir.File("p.pkg"), &l, other);
  EXPECT_EQ(l.code, kPackageInvalid);
  EXPECT_EQ(l.buffer, nullptr);
  l.buffer = reinterpret_cast<std::uint8_t*>(1);
}

TEST(LoadPackageFile, MissingFileLeavesTheBufferUntouched) {
  ScratchDir dir;
  Loaded l;
  LoadFile(dir.File("missing.pkg"), &l);
  EXPECT_EQ(l.code, kPackageOpenFailed);
  // The open fails before any allocation, so buffer keeps the sentinel.
  EXPECT_TRUE(l.untouched());
  std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(1);
  std::uint32_t length = 0, count = 0, value = 0;
  // A null path is handled as a failed open.
  EXPECT_EQ(LoadPackageFile(nullptr, &buffer, &length, l.area.data(), &count, &value), kPackageOpenFailed);
}

TEST(LoadPackageFile, ADirectoryCannotBeReadWhole) {
  ScratchDir dir;
  Loaded l;
  LoadFile(dir.path().string(), &l);
  // No regular file: refused at open (a system that opens it fails to read it).
  EXPECT_TRUE(l.code == kPackageReadFailed || l.code == kPackageOpenFailed) << int(l.code);
  if (l.code == kPackageReadFailed) {
    EXPECT_EQ(l.buffer, nullptr);
    l.buffer = reinterpret_cast<std::uint8_t*>(1);
  }
}

TEST(LoadPackageFile, TruncatedPackageIsInvalid) {
  PackageDefinition def;
  def.entries = {FullEntry()};
  std::vector<std::uint8_t> file = BuildPackageFile(def);
  // Dropping one 8-byte block keeps whole cipher blocks but breaks the size match.
  file.resize(file.size() - 8);  // the size field no longer matches
  Loaded l;
  LoadMemory(file, &l);
  EXPECT_EQ(l.code, kPackageInvalid);
  EXPECT_EQ(l.buffer, nullptr);
  l.buffer = reinterpret_cast<std::uint8_t*>(1);
}

// Bytes this process has read from files so far (Linux: "rchar" of
// /proc/self/io); nothing when the system does not tell.
std::optional<std::uint64_t> BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Reads key and value pairs until "rchar:" or until the stream fails, as it does at once when
  // the file is missing.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

// A package whose header already shows it is not one, padded (sparsely) to
// 64 MiB: the loader must see that in the first block and read no further.
TEST(LoadPackageFile, HugeFileWithABadHeaderIsRefusedAfterTheFirstBlock) {
  // 64 MiB.
  static constexpr std::uint32_t kHuge = 64u << 20;
  const struct {
    const char* what;
    std::function<void(PackageDefinition&)> change;
  } kCases[] = {
      {"magic",
       [](PackageDefinition& d) {
         d.magicOverride = std::array<std::uint8_t, 4>{'g', 'k', 'p', 'x'};
         // Declares the huge size, so the magic is the only thing wrong.
         d.fileSizeOverride = kHuge;
       }},
      {"declared size", [](PackageDefinition&) {}},
      {"entry count",
       [](PackageDefinition& d) {
         d.fileSizeOverride = kHuge;
         // The size matches, but the entry count is one no file could hold.
         d.entryCountOverride = 0xFFFFFFFFu;
       }},
  };
  ScratchDir dir;
  // In the "declared size" case, the header keeps the built size, which differs from the 64 MiB on
  // disk.
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    PackageDefinition def;
    def.entries = {FullEntry()};
    k.change(def);
    const std::string path = dir.File("huge.pkg");
    ASSERT_TRUE(WritePackageFile(def, path, nullptr));
    // Extends the file without writing data, so it is sparse where the system allows.
    std::filesystem::resize_file(path, kHuge);
    const std::optional<std::uint64_t> before = BytesReadSoFar();
    if (!before) GTEST_SKIP() << "no read counter on this system";
    Loaded l;
    LoadFile(path, &l);
    EXPECT_EQ(l.code, kPackageInvalid);
    EXPECT_EQ(l.buffer, nullptr);
    l.buffer = reinterpret_cast<std::uint8_t*>(1);
    // Less than 1 MiB read out of 64 MiB shows the loader stopped early. The counter also includes
    // the small read of /proc/self/io itself.
    EXPECT_LT(*BytesReadSoFar() - *before, 1u << 20);
  }
}

}  // namespace

// The loader's work after DES, on a package built in the clear: the same
// outcome as loading the enciphered file, and a refusal leaves the outputs
// as they were.
TEST(ParseDecipheredPackage, AcceptsWhatTheFileLoaderAcceptsAndRefusesAlike) {
  PackageDefinition def;
  def.headerValue = 0x0A0B0C0D;
  // The XOR check is off because the padding here is plain zeros, while the fixup counts the
  // deciphered padding of the enciphered file.
  def.xorCheck = 0;
  def.entries = {FullEntry()};
  BuiltPackage built;
  std::string error;
  ASSERT_TRUE(BuildPackage(def, &built, &error)) << error;
  std::vector<std::uint8_t> padded = built.plain;
  padded.resize((padded.size() + 511) / 512 * 512, 0);
  // The enciphered size is the file size the loader compares with the header.
  const auto size = static_cast<std::uint32_t>(built.enciphered.size());

  std::vector<std::uint8_t> area(kPackageEntryAreaSize, 0xEE);
  std::uint32_t count = 0, value = 0;
  ASSERT_EQ(ParseDecipheredPackage(padded.data(), static_cast<std::uint32_t>(padded.size()), size,
                                   area.data(), &count, &value),
            kPackageLoaded);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(value, 0x0A0B0C0Du);
  // Entry 0 is copied from the bytes right after the 512-byte header.
  EXPECT_EQ(std::memcmp(area.data(), padded.data() + 512, kPackageEntrySize), 0);
  // The remaining slots are cleared.
  for (std::size_t i = kPackageEntrySize; i < area.size(); ++i) ASSERT_EQ(area[i], 0) << i;

  // A file size other than the header's: refused, outputs untouched.
  std::fill(area.begin(), area.end(), 0xEE);
  // Sentinel values show that a refusal writes nothing.
  count = value = 7;
  EXPECT_EQ(ParseDecipheredPackage(padded.data(), static_cast<std::uint32_t>(padded.size()), size + 1,
                                   area.data(), &count, &value),
            kPackageInvalid);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(area[0], 0xEE);
}
