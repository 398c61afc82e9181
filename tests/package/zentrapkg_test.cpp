// zentrapkg end to end: the built program run on manifests and packages made
// here, and its manifest reader in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "package/package_builder.h"
#include "package/package_file.h"
#include "package/package_format.h"
#include "test_util.h"
#include "tools/pkgtool.h"

namespace {

using pkgtest::ReadBytes;
using pkgtest::ScratchDir;
using pkgtest::WriteBytes;

struct RunResult {
  // This is the tool's exit status, read from the file that the shell's echo $? writes, and not
  // the return value of std::system.
  int rc;
  std::string out;
  std::string err;
};

// Goes through ReadBytes, so a missing file gives an empty string.
std::string ReadText(const std::string& path) {
  const auto bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Runs zentrapkg with the arguments (already quoted for the shell).
RunResult RunTool(const ScratchDir& dir, const std::string& args) {
  // Both streams and the exit status go to files in the scratch directory. Every path is wrapped
  // in single quotes for the shell.
  const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt"), rc = dir.File("rc.txt");
  const std::string command = std::string("'") + ZENTRAPKG_PATH + "' " + args + " >'" + out + "' 2>'" + err +
                              "'; echo $? >'" + rc + "'";
  // The command ends with echo, so the shell returns 0 even when the tool fails. A nonzero value
  // here means the shell itself could not run the command.
  EXPECT_EQ(std::system(command.c_str()), 0);
  RunResult r{std::atoi(ReadText(rc).c_str()), ReadText(out), ReadText(err)};
  return r;
}

// Byte i is start ^ (i * 31), cut to 8 bits. For start 1 that gives 1, 30, 63, and so on. The
// tests rebuild expected section contents by calling this again.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start ^ (i * 31));
  return v;
}

// Entry 0 sets every field and has a null third section, so list shows section 2 as length 0,
// offset 0, present 0. Entry 1 gives flashNames as a plain string and uses 16-byte version-name
// slots. Its phy.bin is in section 2 and section 1 is null.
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
    // images/ is created first because WriteBytes opens the file directly and makes no
    // directories.
    std::filesystem::create_directories(dir_.path() / "images");
    WriteBytes(dir_.File("main.bin"), Pattern(10000, 1));
    WriteBytes(dir_.File("images/phy.bin"), Pattern(333, 2));
    WriteText(dir_.File("m.json"), kManifest);
  }
  // Quotes a scratch path for the shell command line that RunTool builds.
  std::string Q(const std::string& name) const { return "'" + dir_.File(name) + "'"; }
  // Names in the scratch directory other than the tool's captured output.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    // Only names containing "zentrapkg-tmp" are collected. The error tests expect none to remain
    // after a failed run.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n.find("zentrapkg-tmp") != std::string::npos) names.push_back(n);
    }
    return names;
  }
  // There is one directory per test. It is created before SetUp runs and removed when the fixture
  // is destroyed.
  ScratchDir dir_;
};

// Builds from kManifest, then checks list output by substring for each expected line, so the
// lines' order is not checked.
TEST_F(Zentrapkg, BuildListRoundTripShowsEveryField) {
  RunResult r = RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = RunTool(dir_, "list " + Q("out.pkg"));
  ASSERT_EQ(r.rc, 0) << r.err;
  // The offsets follow the section sizes: section 1 starts at 12064 = 2064 + 10000, right after
  // main.bin. versionNameCount 2 is printed although the manifest leaves it unset, and equals the
  // number of names given.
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
  // LoadPackageFile fills count with the entry count and value with headerValue (7). It hands back
  // an allocated buffer, which is released with delete[] below.
  ASSERT_EQ(LoadPackageFile(dir_.File("out.pkg").c_str(), &buffer, &length, area.data(), &count, &value), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(value, 7u);
  const PackageEntry e0(area.data());
  // The patch {offset 771, hex "A1B2"} puts 0xA1 at byte 771 and 0xB2 at byte 772 of entry 0.
  EXPECT_EQ(e0.bytes()[771], 0xA1);
  EXPECT_EQ(e0.bytes()[772], 0xB2);
  const auto main = Pattern(10000, 1);
  // imageOffset() points into the loaded buffer at entry 0's main.bin bytes.
  EXPECT_EQ(std::memcmp(buffer + e0.imageOffset(), main.data(), main.size()), 0);
  delete[] buffer;

  r = RunTool(dir_, "verify " + Q("out.pkg"));
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("is a valid package (2 entries)"), std::string::npos) << r.out;
}

TEST_F(Zentrapkg, ExtractWritesTheSection) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg")).rc, 0);
  // Entry 1's section 2 is phy.bin. The second run gives no --section and gets entry 0's main.bin
  // bytes.
  RunResult r = RunTool(dir_, "extract " + Q("out.pkg") + " --entry 1 --section 2 -o " + Q("phy.out"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir_.File("phy.out")), Pattern(333, 2));
  r = RunTool(dir_, "extract " + Q("out.pkg") + " --entry 0 -o " + Q("main.out"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir_.File("main.out")), Pattern(10000, 1));
}

TEST_F(Zentrapkg, OwnKey) {
  // The key is given in lower case to build and in upper case to list; both must work. A list
  // without --key then fails with exit 1 and a magic message.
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
  // The byte three from the end sits in the last block. Flipping bit 0x40 there leaves the header
  // readable but breaks the XOR check.
  bytes[bytes.size() - 3] ^= 0x40;
  WriteBytes(dir_.File("bad.pkg"), bytes);
  RunResult r = RunTool(dir_, "verify " + Q("bad.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("FAIL: XOR check failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is NOT a valid package"), std::string::npos) << r.out;

  // Not a package at all, or the wrong key: one line from the header block,
  // on standard output, and a failure.
  for (const std::string& args :
       {"verify " + Q("m.json"), "verify " + Q("out.pkg") + " --key 0000000000000000"}) {
    // Both cases must fail on the header block alone: exit 1, a single line on standard output,
    // and no further checks printed.
    SCOPED_TRACE(args);
    r = RunTool(dir_, args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find(" is NOT a valid package: magic is "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(wrong key or not a package)\n"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }

  // Unknown controller in entry 0, entry count beyond the file.
  PackageDefinition def;
  std::string error;
  // The manifest is read in-process so fields can be changed, and the library's WritePackageFile
  // writes what the tool's build step would refuse. verify must then report both faults in one
  // run.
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
  // Entry 0 gets a known name and the count override on entry 1 is cleared, so the entry count of
  // 40 in a two-entry file is the only fault left.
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
  // The test is skipped on systems without /dev/zero. The build must fail at once with exit 1 and
  // leave no output file.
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
  // Used only as a label for the case.
  const char* what;
  // Each @NAME@ becomes Q("NAME"); the name is written between two @ signs.
  std::string args;  // NAME is replaced by the quoted scratch path of "NAME"
  // In the table, 1 is used for bad input and 2 for bad command-line usage.
  int rc;
  const char* message;
};

// Reuses the Zentrapkg fixture's scratch files and adds one ErrorCase parameter per instantiation.
class ZentrapkgErrors : public Zentrapkg, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ZentrapkgErrors, OneLineAndNothingWritten) {
  // good.pkg is built first so the list and extract cases have a real package to work on.
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("good.pkg")).rc, 0);
  WriteText(dir_.File("badjson.json"), "{ \"entries\": [ {\n \"ctrlName\": \"TK1202\",, } ] }");
  WriteText(dir_.File("noctrl.json"),
            R"({"entries":[{"flashNames":"A","versionNames":[],"sections":[{"file":"main.bin"}]}]})");
  // "flashname" differs from the known "flashNames" only in case, so it must be reported as an
  // unknown field.
  WriteText(
      dir_.File("unknown.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashname":"A","flashNames":"A","versionNames":[],"sections":[{"file":"main.bin"}]}]})");
  WriteText(
      dir_.File("nofile.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":[],"sections":[{"file":"gone.bin"}]}]})");
  // "123456789" has nine characters, one more than an 8-byte version-name slot holds.
  WriteText(
      dir_.File("longname.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":["123456789"],"sections":[{"file":"main.bin"}]}]})");
  // 256 is one past the largest value a byte field accepts.
  WriteText(
      dir_.File("badnum.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","versionNames":[],"chipCount":256,"sections":[{"file":"main.bin"}]}]})");
  // The digits are right but in lower case, which flashIdText refuses.
  WriteText(
      dir_.File("badid.json"),
      R"({"entries":[{"ctrlName":"TK1202","flashNames":"A","flashIdText":"98de98921072","versionNames":[],"sections":[{"file":"main.bin"}]}]})");

  std::string args = GetParam().args;
  // Replaces @NAME@ pairs left to right. For example, "build @m.json@ -o @out.pkg@" becomes "build
  // '<dir>/m.json' -o '<dir>/out.pkg'".
  for (std::size_t at; (at = args.find('@')) != std::string::npos;) {
    const std::size_t end = args.find('@', at + 1);
    args = args.substr(0, at) + Q(args.substr(at + 1, end - at - 1)) + args.substr(end + 1);
  }
  const RunResult r = RunTool(dir_, args);
  EXPECT_EQ(r.rc, GetParam().rc) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // rfind with position 0 only matches at the start, so the error text must begin with this
  // prefix.
  EXPECT_EQ(r.err.rfind("zentrapkg: error: ", 0), 0u) << r.err;
  // Only input failures must be a single line; usage errors (exit 2) are not held to that.
  if (GetParam().rc == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Several cases name out.pkg with -o, and none may leave it behind or leave temporary files.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.pkg")));
  EXPECT_TRUE(Leftovers().empty());
}

// The package has entries 0 and 1 and sections 0 to 2. So --entry 2 is a missing entry (exit 1),
// section 2 of entry 0 is the null one (empty, exit 1), and --section 3 is refused as usage (exit
// 2).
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
  // The second argument is the directory that section file names are read from, here where a.bin
  // was written. false and true become 0 and 1, the name list is joined with commas, and hasPhy
  // defaults to 0.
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
  // An explicit "present": 0 is kept as a set optional holding 0, not as unset.
  EXPECT_EQ(def.entries[0].sections[0].present, std::optional<std::uint8_t>(0));
  // The same def and error are reused. Each failing call must leave a message that names its rule.
  EXPECT_FALSE(pkgtool::ParseManifest(R"({"entries": []})", dir.path().string(), &def, &error));
  EXPECT_NE(error.find("at least one entry"), std::string::npos);
  EXPECT_FALSE(pkgtool::ParseManifest(R"([1])", dir.path().string(), &def, &error));
  EXPECT_NE(error.find("must be a JSON object"), std::string::npos);
}

TEST(ZentrapkgManifest, KeyHex) {
  std::array<std::uint8_t, 8> key{};
  // Exactly 16 hex digits are needed. The string here decodes to the same eight bytes as
  // settings::kPackageKey, and 15 digits, 17 digits or a non-hex digit are refused.
  ASSERT_TRUE(pkgtool::ParseKeyHex("5A454E5452414657", &key));
  EXPECT_EQ(key, settings::kPackageKey);
  EXPECT_FALSE(pkgtool::ParseKeyHex("5A454E545241465", &key));
  EXPECT_FALSE(pkgtool::ParseKeyHex("5A454E54524146570", &key));
  EXPECT_FALSE(pkgtool::ParseKeyHex("5A454E545241465Z", &key));
}

}  // namespace

namespace {

// A large file that is no package is judged by its first block: at once, in
// one line, without reading the rest.
TEST_F(Zentrapkg, VerifyRefusesAFileOfZerosAtOnce) {
  {
    // Writes 8 MiB of zeros in 1 MiB blocks. The enclosing braces close the stream, so the data is
    // on disk before the tool runs.
    std::ofstream zeros(dir_.File("zeros.pkg"), std::ios::binary);
    const std::vector<char> block(1 << 20, 0);
    for (int i = 0; i < 8; ++i) zeros.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const RunResult r = RunTool(dir_, "verify " + Q("zeros.pkg"));
  EXPECT_EQ(r.rc, 1);
  // One line: the whole file deciphered would fail the XOR check, the size
  // field and every entry as well.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("(wrong key or not a package)"), std::string::npos) << r.out.substr(0, 2000);
}

// An unknown controller name is refused by default with the list of known names. The output file
// is not created, and --any-controller builds it anyway.
TEST_F(Zentrapkg, BuildRefusesAControllerTheUpdaterDoesNotKnow) {
  WriteText(
      dir_.File("new.json"),
      R"({"entries":[{"ctrlName":"XY7777","flashNames":"A","versionNames":[],"sections":[{"file":"main.bin"}]}]})");
  RunResult r = RunTool(dir_, "build " + Q("new.json") + " -o " + Q("new.pkg"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("entry 0: controller name \"XY7777\" is not one the updater knows (DM1120, DM1160, "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ZO1102_F; --any-controller builds it anyway)"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.pkg")));
  r = RunTool(dir_, "build " + Q("new.json") + " -o " + Q("new.pkg") + " --any-controller");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.File("new.pkg")));
}

TEST_F(Zentrapkg, EverySubcommandHasHelp) {
  // Each subcommand's --help must exit 0, start standard output with its own usage line, and write
  // nothing to standard error.
  for (const char* command : {"build", "list", "verify", "extract"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunTool(dir_, std::string(command) + " --help");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: zentrapkg ") + command, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Zentrapkg, DashOutputIsStandardOutput) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg")).rc, 0);
  // "-o -" must put exactly the same bytes as the file build on standard output. The status
  // message goes to standard error so it does not mix with the package bytes.
  RunResult r = RunTool(dir_, "build " + Q("m.json") + " -o -");
  EXPECT_EQ(r.rc, 0);
  const auto file = ReadBytes(dir_.File("out.pkg"));
  EXPECT_EQ(r.out, std::string(file.begin(), file.end()));
  EXPECT_NE(r.err.find("zentrapkg: wrote standard output"), std::string::npos) << r.err;
  r = RunTool(dir_, "extract " + Q("out.pkg") + " --entry 1 --section 2 -o -");
  EXPECT_EQ(r.rc, 0);
  const auto phy = Pattern(333, 2);
  EXPECT_EQ(r.out, std::string(phy.begin(), phy.end()));
}

// extract's folder and manifest build the same package byte for byte.
void ExpectRoundTrip(const ScratchDir& dir, const std::string& package, const std::string& name) {
  const std::string folder = dir.File(name + ".d");
  // Extracting with a folder as -o and no --entry writes a folder that holds manifest.json, from
  // which build must remake the package.
  RunResult r = RunTool(dir, "extract '" + package + "' -o '" + folder + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = RunTool(dir, "build '" + folder + "/manifest.json' -o '" + dir.File(name + ".re.pkg") + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The comparison is byte for byte, so every field, offset and padding byte must survive the
  // extract-and-rebuild round trip.
  EXPECT_EQ(ReadBytes(dir.File(name + ".re.pkg")), ReadBytes(package)) << name;
}

TEST_F(Zentrapkg, ExtractedFolderRebuildsTheSamePackage) {
  ASSERT_EQ(RunTool(dir_, "build " + Q("m.json") + " -o " + Q("out.pkg")).rc, 0);
  ExpectRoundTrip(dir_, dir_.File("out.pkg"), "manifest");
#ifdef ZF_DEMO_PACKAGE_PATH
  // The extra package is tested only when the build defines ZF_DEMO_PACKAGE_PATH.
  ExpectRoundTrip(dir_, ZF_DEMO_PACKAGE_PATH, "demo");
#endif
}

// One package per controller family, each with the fields and byte layout
// its family uses (wide names, PHY and extra sections, family bytes, odd
// alignments, a count beyond the names).
TEST_F(Zentrapkg, ExtractedFolderRebuildsAPackageOfEveryFamily) {
  // Each row gives a controller name, a section alignment, whether version names use 16-byte
  // slots, and whether a PHY section is present.
  const struct {
    const char* ctrlName;
    std::uint32_t alignment;
    bool wide;
    bool phy;
  } kFamilies[] = {
      {"DM1120", 16, false, true},    {"DM1160", 512, false, false}, {"DM2263XT", 4096, false, false},
      {"DL1079", 1, false, true},     {"DI9343", 8, false, false},   {"ZO1102", 64, false, false},
      {"VUZ0902", 2, false, false},   {"DM5216", 16, true, false},   {"DA5220", 256, false, true},
      {"TK1202", 16, false, false},   {"TK1602", 32, true, false},   {"DM1602", 128, false, false},
      {"ZO1102_F", 16, false, false},
  };
  for (const auto& k : kFamilies) {
    SCOPED_TRACE(k.ctrlName);
    PackageDefinition d;
    d.sectionAlignment = k.alignment;
    d.headerValue = 3;
    for (int n = 0; n < 2; ++n) {
      EntryDefinition e;
      e.ctrlName = k.ctrlName;
      e.flashNames = n ? "FLASHB" : "FLASHA,FLASHC";
      e.flashNames2 = "F2";
      e.targetVersion = "V9";
      e.newFwRever = "R" + std::to_string(n);
      e.flashIdText = "98DE98921072";
      e.wideVersionNames = k.wide;
      e.versionNames = {"V1", "V2"};
      // This gives a count of 5 with only two names, so the count must be carried on its own and
      // not derived from the names.
      if (n == 1) e.versionNameCount = 5;  // more than the names given
      e.chipCount = 4;
      e.haveSpi = 1;
      e.standardPath = static_cast<std::uint8_t>(n);
      e.hasPhy = k.phy;
      e.twoStage = 1;
      e.secondStageDelay = 7;
      // Section 0 is 700 bytes in entry 0 and 800 bytes in entry 1. This gives the two entries
      // different section sizes to align.
      e.sections[0].data = Pattern(700 + 100 * n, static_cast<std::uint8_t>(n));
      if (k.phy) e.sections[1].data = Pattern(512, 9);
      if (n == 1) {
        e.sections[2].data = Pattern(33, 4);
        // A present value of 2, other than 0 or 1, must come back unchanged from the extracted
        // manifest.
        e.sections[2].present = 2;
      }
      e.patches.push_back({771, {0xA1, 0xB2, 0xC3}});
      d.entries.push_back(e);
    }
    std::string error;
    const std::string package = dir_.File(std::string(k.ctrlName) + ".pkg");
    // Written through the library, so the rebuild has no manifest of its own to compare against,
    // only these bytes.
    ASSERT_TRUE(WritePackageFile(d, package, &error)) << error;
    ExpectRoundTrip(dir_, package, k.ctrlName);
  }
}

}  // namespace
