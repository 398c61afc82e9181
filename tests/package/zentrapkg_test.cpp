// zentrapkg end to end: the built program run on manifests and packages made
// here, and its manifest reader in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "package/package_file.h"
#include "package/package_format.h"
#include "test_util.h"
#include "tools/pkgtool.h"

namespace {

using pkgtest::ReadBytes;
using pkgtest::ScratchDir;
using pkgtest::WriteBytes;

struct RunResult {
  int rc;
  std::string out;
  std::string err;
};

std::string ReadText(const std::string& path) {
  const auto bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Runs zentrapkg with the arguments (already quoted for the shell).
RunResult RunTool(const ScratchDir& dir, const std::string& args) {
  const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt"), rc = dir.File("rc.txt");
  const std::string command = std::string("'") + ZENTRAPKG_PATH + "' " + args + " >'" + out + "' 2>'" + err +
                              "'; echo $? >'" + rc + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  RunResult r{std::atoi(ReadText(rc).c_str()), ReadText(out), ReadText(err)};
  return r;
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start ^ (i * 31));
  return v;
}

const char kManifest[] = R"({
  "_comment": "two entries, every field",
  "xorCheck": 1,
  "headerValue": 7,
  "entries": [
    {
      "ctrlName": "DM2263XT",
      "flashNames": ["FLASHA", "FLASHB"],
      "flashNames2": "LIST2",
      "targetVersion": "V2.0.1",
      "newFwRever": "REV00001",
      "flashIdText": "98DE98921072",
      "versionNames": ["V1.0.0", "V1.2.0"],
      "chipCount": 4,
      "haveSpi": true,
      "standardPath": 0,
      "hasPhy": 1,
      "twoStage": 1,
      "secondStageDelay": 9,
      "activateAfterUpdate": 1,
      "sections": [{"file": "main.bin"}, {"file": "images/phy.bin", "present": 1}, null],
      "patches": [{"offset": 771, "hex": "A1B2"}]
    },
    {
      "ctrlName": "DM1160",
      "flashNames": "SINGLE",
      "versionNames": ["A-WIDE-VERSION-1"],
      "wideVersionNames": true,
      "versionNameCount": 1,
      "sections": [{"file": "main.bin"}, null, {"file": "images/phy.bin"}]
    }
  ]
})";

class Zentrapkg : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "images");
    WriteBytes(dir_.File("main.bin"), Pattern(10000, 1));
    WriteBytes(dir_.File("images/phy.bin"), Pattern(333, 2));
    WriteText(dir_.File("m.json"), kManifest);
  }
  std::string Q(const std::string& name) const { return "'" + dir_.File(name) + "'"; }
  // Names in the scratch directory other than the tool's captured output.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n.find("zentrapkg-tmp") != std::string::npos) names.push_back(n);
    }
    return names;
  }
  ScratchDir dir_;
};

TEST_F(Zentrapkg, BuildListRoundTripShowsEveryField) {
  RunResult r = RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = RunTool(dir_, "list " + Q("out.pkg"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const char* expected[] = {
      "xorCheck 1, entryCount 2",
      "headerValue 7",
      "entry 0:",
      "ctrlName            \"DM2263XT\"",
      "flashNames          \"FLASHA,FLASHB\"",
      "flashNames2         \"LIST2\"",
      "targetVersion       \"V2.0.1\"",
      "newFwRever          \"REV00001\"",
      "flashIdText         \"98DE98921072\"",
      "wideVersionNames    0 (8-byte slots)",
      "versionNameCount    2",
      "versionName[0]    \"V1.0.0\"",
      "versionName[1]    \"V1.2.0\"",
      "chipCount           4",
      "haveSpi             1",
      "standardPath        0",
      "hasPhy              1",
      "twoStage            1",
      "secondStageDelay    9",
      "activateAfterUpdate 1",
      "section 0           length 10000 offset 2064 present 1",
      "section 1           length 333 offset 12064 present 1",
      "section 2           length 0 offset 0 present 0",
      "entry 1:",
      "ctrlName            \"DM1160\"",
      "flashNames          \"SINGLE\"",
      "wideVersionNames    1 (16-byte slots)",
      "versionName[0]    \"A-WIDE-VERSION-1\"",
      "section 2           length 333",
  };
  for (const char* line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  // The updater's loader reads the same package.
  std::vector<std::uint8_t> area(kPackageEntryAreaSize);
  std::uint8_t* buffer = nullptr;
  std::uint32_t length = 0, count = 0, value = 0;
  ASSERT_EQ(LoadPackageFile(dir_.File("out.pkg").c_str(), &buffer, &length, area.data(), &count, &value), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(value, 7u);
  const PackageEntry e0(area.data());
  EXPECT_EQ(e0.bytes()[771], 0xA1);
  EXPECT_EQ(e0.bytes()[772], 0xB2);
  const auto main = Pattern(10000, 1);
  EXPECT_EQ(std::memcmp(buffer + e0.imageOffset(), main.data(), main.size()), 0);
  delete[] buffer;

  r = RunTool(dir_, "verify " + Q("out.pkg"));
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("is a valid package (2 entries)"), std::string::npos) << r.out;
}

TEST_F(Zentrapkg, ExtractWritesTheSection) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg")).rc, 0);
  RunResult r = RunTool(dir_, "extract " + Q("out.pkg") + " --entry 1 --section 2 -o " + Q("phy.out"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir_.File("phy.out")), Pattern(333, 2));
  r = RunTool(dir_, "extract " + Q("out.pkg") + " --entry 0 -o " + Q("main.out"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir_.File("main.out")), Pattern(10000, 1));
}

TEST_F(Zentrapkg, OwnKey) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("k.pkg") + " --key 0123456789abcdef").rc, 0);
  EXPECT_EQ(RunTool(dir_, "list " + Q("k.pkg") + " --key 0123456789ABCDEF").rc, 0);
  const RunResult r = RunTool(dir_, "list " + Q("k.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("not a valid package: magic is"), std::string::npos) << r.err;
}

TEST_F(Zentrapkg, VerifyNamesEachFailure) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg")).rc, 0);
  // Damage one byte of the last block: the content is still a package, but
  // the XOR check fails.
  auto bytes = ReadBytes(dir_.File("out.pkg"));
  bytes[bytes.size() - 3] ^= 0x40;
  WriteBytes(dir_.File("bad.pkg"), bytes);
  RunResult r = RunTool(dir_, "verify " + Q("bad.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("FAIL: XOR check failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is NOT a valid package"), std::string::npos) << r.out;

  // Not a package at all: verify reports, on standard output, and fails.
  r = RunTool(dir_, "verify " + Q("m.json"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("FAIL: magic is"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAIL: file size field"), std::string::npos) << r.out;

  // Wrong key: the magic is named.
  r = RunTool(dir_, "verify " + Q("out.pkg") + " --key 0000000000000000");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("FAIL: magic is"), std::string::npos) << r.out;

  // Unknown controller in entry 0, entry count beyond the file.
  PackageDefinition def;
  std::string error;
  ASSERT_TRUE(pkgtool::LoadManifest(dir_.File("m.json"), &def, &error)) << error;
  def.entries[0].ctrlName = "XX9999";
  def.entries[1].versionNameCount = 30;  // wide slots: only 24
  ASSERT_TRUE(WritePackageFile(def, dir_.File("odd.pkg"), &error)) << error;
  r = RunTool(dir_, "verify " + Q("odd.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("FAIL: entry 0: controller name \"XX9999\" is not a known controller"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FAIL: entry 1: versionNameCount 30 exceeds the 24 version-name slots"),
            std::string::npos)
      << r.out;
  def.entries[0].ctrlName = "DM2263";
  def.entries[1].versionNameCount.reset();
  def.entryCountOverride = 40;
  ASSERT_TRUE(WritePackageFile(def, dir_.File("count.pkg"), &error)) << error;
  r = RunTool(dir_, "verify " + Q("count.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("FAIL: entry count 40"), std::string::npos) << r.out;
}

// A section named after a device that never ends (or a FIFO) is refused
// at once instead of being read forever.
TEST_F(Zentrapkg, SectionFromADeviceIsRefused) {
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero here";
  WriteText(
      dir_.File("dev.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":[],"sections":[{"file":"/dev/zero"}]}]})");
  const RunResult r = RunTool(dir_, "build " + Q("dev.json") + " -o " + Q("out.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("entry 0 section 0: cannot read /dev/zero: not a regular file"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.pkg")));
}

struct ErrorCase {
  const char* what;
  std::string args;  // NAME is replaced by the quoted scratch path of "NAME"
  int rc;
  const char* message;
};

class ZentrapkgErrors : public Zentrapkg, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ZentrapkgErrors, OneLineAndNothingWritten) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("good.pkg")).rc, 0);
  WriteText(dir_.File("badjson.json"), "{ \"entries\": [ {\n \"ctrlName\": \"TK1202\",, } ] }");
  WriteText(dir_.File("noctrl.json"),
            R"({"entries":[{"flashNames":"A","versionNames":[],"sections":[{"file":"main.bin"}]}]})");
  WriteText(
      dir_.File("unknown.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashname":"A","flashNames":"A","versionNames":[],"sections":[{"file":"main.bin"}]}]})");
  WriteText(
      dir_.File("nofile.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":[],"sections":[{"file":"gone.bin"}]}]})");
  WriteText(
      dir_.File("longname.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":["123456789"],"sections":[{"file":"main.bin"}]}]})");
  WriteText(
      dir_.File("badnum.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":[],"chipCount":256,"sections":[{"file":"main.bin"}]}]})");
  WriteText(
      dir_.File("badid.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","flashIdText":"98de98921072","versionNames":[],"sections":[{"file":"main.bin"}]}]})");

  std::string args = GetParam().args;
  for (std::size_t at; (at = args.find('@')) != std::string::npos;) {
    const std::size_t end = args.find('@', at + 1);
    args = args.substr(0, at) + Q(args.substr(at + 1, end - at - 1)) + args.substr(end + 1);
  }
  const RunResult r = RunTool(dir_, args);
  EXPECT_EQ(r.rc, GetParam().rc) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("zentrapkg: error: ", 0), 0u) << r.err;
  if (GetParam().rc == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.pkg")));
  EXPECT_TRUE(Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZentrapkgErrors,
    ::testing::Values(
        ErrorCase{"missing manifest", "build @none.json@ -o @out.pkg@", 1, "cannot open"},
        ErrorCase{"bad json", "build @badjson.json@ -o @out.pkg@", 1, "is not valid JSON (near line 2)"},
        ErrorCase{"missing field", "build @noctrl.json@ -o @out.pkg@", 1,
                  "entry 0: missing field \"ctrlName\""},
        ErrorCase{"unknown field", "build @unknown.json@ -o @out.pkg@", 1,
                  "entry 0: unknown field \"flashname\""},
        ErrorCase{"section file missing", "build @nofile.json@ -o @out.pkg@", 1,
                  "entry 0 section 0: cannot open"},
        ErrorCase{"version name too long", "build @longname.json@ -o @out.pkg@", 1,
                  "version name \"123456789\" is longer than 8"},
        ErrorCase{"number out of range", "build @badnum.json@ -o @out.pkg@", 1,
                  "chipCount must be a whole number from 0 to 255"},
        ErrorCase{"flash id", "build @badid.json@ -o @out.pkg@", 1,
                  "flashIdText must be 12 upper-case hex digits"},
        ErrorCase{"output directory missing", "build @m.json@ -o @nodir/out.pkg@", 1, "cannot create"},
        ErrorCase{"bad hex key", "build @m.json@ -o @out.pkg@ --key 12345", 2, "bad key \"12345\""},
        ErrorCase{"non-hex key", "list @good.pkg@ --key 0123456789ABCDEG", 2, "expected 16 hex digits"},
        ErrorCase{"no output", "build @m.json@", 2, "build needs -o"},
        ErrorCase{"unknown command", "pack @m.json@", 2, "unknown command \"pack\""},
        ErrorCase{"unknown option", "list @good.pkg@ --verbose", 2, "unknown option --verbose"},
        ErrorCase{"unreadable package", "list @none.pkg@", 1, "cannot open"},
        ErrorCase{"wrong key", "list @good.pkg@ --key 1111111111111111", 1,
                  "is not a valid package: magic is"},
        ErrorCase{"entry out of range", "extract @good.pkg@ --entry 2 -o @out.pkg@", 1,
                  "entry 2 does not exist"},
        ErrorCase{"empty section", "extract @good.pkg@ --entry 0 --section 2 -o @out.pkg@", 1,
                  "entry 0 section 2 is empty"},
        ErrorCase{"bad section", "extract @good.pkg@ --entry 0 --section 3 -o @out.pkg@", 2,
                  "bad section number"}));

TEST(ZentrapkgManifest, ReadsListsFlagsAndDefaults) {
  ScratchDir dir;
  WriteBytes(dir.File("a.bin"), {1, 2, 3});
  PackageDefinition def;
  std::string error;
  ASSERT_TRUE(pkgtool::ParseManifest(
      R"({"xorCheck": false, "sectionAlignment": 512, "entries": [{"ctrlName": "TK1202", "flashNames": ["X", "Y", "Z"],
          "versionNames": ["1"], "standardPath": true, "sections": [{"file": "a.bin", "present": 0}]}]})",
      dir.path().string(), &def, &error))
      << error;
  EXPECT_EQ(def.xorCheck, 0u);
  EXPECT_EQ(def.sectionAlignment, 512u);
  ASSERT_EQ(def.entries.size(), 1u);
  EXPECT_EQ(def.entries[0].flashNames, "X,Y,Z");
  EXPECT_EQ(def.entries[0].standardPath, 1);
  EXPECT_EQ(def.entries[0].hasPhy, 0);
  EXPECT_EQ(def.entries[0].sections[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(def.entries[0].sections[0].present, std::optional<std::uint8_t>(0));
  EXPECT_FALSE(pkgtool::ParseManifest(R"({"entries": []})", dir.path().string(), &def, &error));
  EXPECT_NE(error.find("at least one entry"), std::string::npos);
  EXPECT_FALSE(pkgtool::ParseManifest(R"([1])", dir.path().string(), &def, &error));
  EXPECT_NE(error.find("must be a JSON object"), std::string::npos);
}

TEST(ZentrapkgManifest, KeyHex) {
  std::array<std::uint8_t, 8> key{};
  ASSERT_TRUE(pkgtool::ParseKeyHex("5A454E5452414657", &key));
  EXPECT_EQ(key, settings::kPackageKey);
  EXPECT_FALSE(pkgtool::ParseKeyHex("5A454E545241465", &key));
  EXPECT_FALSE(pkgtool::ParseKeyHex("5A454E54524146570", &key));
  EXPECT_FALSE(pkgtool::ParseKeyHex("5A454E545241465Z", &key));
}

}  // namespace
