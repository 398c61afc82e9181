// --version: which command lines ask for it, what it prints, and what it
// says about the package built into zentrafw.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "app/embedded_package_info.h"
#include "common/build_info.h"
#include "package/package_builder.h"
#include "platform/platform.h"

namespace {

// One command line for buildinfo::AsksForVersion and the answer it should give; the args exclude
// the program name, which the test prepends.
struct ArgsCase {
  std::vector<std::string> args;  // after the program name
  bool asks;
};

class AsksForVersion : public ::testing::TestWithParam<ArgsCase> {};

// Builds an argv the way main receives it: "prog", the case's arguments, then a null pointer. The
// char pointers point into `strings`, so `strings` must outlive the call. In the cases, only the
// exact spelling "--version" counts, anywhere before a "--" and never after one.
TEST_P(AsksForVersion, OnlyBeforeDoubleDash) {
  std::vector<std::string> strings{"prog"};
  strings.insert(strings.end(), GetParam().args.begin(), GetParam().args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  EXPECT_EQ(buildinfo::AsksForVersion(static_cast<int>(strings.size()), argv.data()), GetParam().asks);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, AsksForVersion,
    ::testing::Values(ArgsCase{{"--version"}, true}, ArgsCase{{"1", "x.pkg", "--version"}, true},
                      ArgsCase{{"--drive", "model=X", "--version"}, true}, ArgsCase{{}, false},
                      ArgsCase{{"-v"}, false}, ArgsCase{{"-V"}, false}, ArgsCase{{"--versions"}, false},
                      ArgsCase{{"-version"}, false}, ArgsCase{{"--", "--version"}, false},
                      ArgsCase{{"--summary", "--", "1", "--version"}, false}));

// regex_match must cover the whole text, so the lines have to come in this order with nothing
// after the extra line. The commit is 12 hex digits, optionally "-dirty", or "unknown".
TEST(VersionText, NamesVersionCommitDateWidthAndExtraLines) {
  const std::string text = buildinfo::VersionText("zentrafw", {"embedded package: none"});
  const std::regex form(
      "zentrafw [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "commit: ([0-9a-f]{12}(-dirty)?|unknown)\n"
      "build date: [0-9]{4}-[0-9]{2}-[0-9]{2}\n"
      "pointer width: (32|64)-bit\n"
      "embedded package: none\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  // For example, 8-byte pointers must give 64.
  EXPECT_EQ(buildinfo::PointerBits(), static_cast<int>(sizeof(void*) * 8));
  EXPECT_NE(text.find(std::string(" ") + buildinfo::Version() + "\n"), std::string::npos);
}

// A minimal table entry: a controller name and 512 bytes of 0x5A as its first section.
EntryDefinition Entry(const std::string& ctrlName) {
  EntryDefinition e;
  e.ctrlName = ctrlName;
  e.sections[0].data.assign(512, 0x5A);
  return e;
}

// Keeps the embedded bytes in bytes_ for the whole test. TearDown clears the override so that
// later tests run without an embedded package.
class EmbeddedPackage : public ::testing::Test {
 protected:
  void TearDown() override { platform::ClearEmbeddedResourceOverride(); }
  void Embed(std::vector<std::uint8_t> bytes) {
    bytes_ = std::move(bytes);
    platform::SetEmbeddedResourceOverride(true, bytes_);
  }
  std::vector<std::uint8_t> bytes_;
};

TEST_F(EmbeddedPackage, NoneWhenAbsent) {
  platform::SetEmbeddedResourceOverride(false, {});
  EXPECT_EQ(EmbeddedPackageLine(), "embedded package: none");
}

// Three entries with one name repeated: the line names each controller once, in the order it is
// first seen.
TEST_F(EmbeddedPackage, ControllerNamesOnceEachInTableOrder) {
  PackageDefinition d;
  d.entries = {Entry("TK1202"), Entry("DM5216"), Entry("TK1202")};
  Embed(BuildPackageFile(d));
  ASSERT_FALSE(bytes_.empty());
  EXPECT_EQ(EmbeddedPackageLine(), "embedded package: TK1202, DM5216");
}

// The package is enciphered with a key other than this build's. The line still reports the
// embedded size, taken here from bytes_.size().
TEST_F(EmbeddedPackage, SaysWhenItIsNoPackageForTheKey) {
  PackageDefinition d;
  d.entries = {Entry("TK1202")};
  const std::uint8_t otherKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BuiltPackage built;
  ASSERT_TRUE(BuildPackage(d, &built, nullptr, otherKey));
  Embed(built.enciphered);
  EXPECT_EQ(EmbeddedPackageLine(), "embedded package: present (" + std::to_string(bytes_.size()) +
                                       " bytes) but not a package for this build's key");
}

}  // namespace
