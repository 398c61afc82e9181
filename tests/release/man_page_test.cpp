// The manual pages against the programs: every option a program's usage
// text shows is documented under OPTIONS of its page, and every documented
// option is shown by the usage text, except the few each case names as
// documented ahead of the program (they are reported, not failed, when the
// usage text shows them too).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using OptionSet = std::set<std::string>;

// Standard output and error of a command, with nothing on standard input.
std::string RunCommand(const std::string& command) {
  std::string output;
  std::FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  pclose(pipe);
  return output;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Option names in running text: a dash or two and a letter (or "?"), after
// the start of a line, a blank, or one of ",|[(".
OptionSet OptionsIn(const std::string& text) {
  static const std::regex option(R"((?:^|[\s,|\[(])(--?[A-Za-z?][A-Za-z0-9-]*))");
  OptionSet options;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    options.insert((*it)[1]);
  return options;
}

// The roff text with its escapes for a minus and for fonts resolved.
std::string PlainRoff(std::string line) {
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  return std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
}

// The options of the tag lines (the line after each ".TP") of the page's
// OPTIONS section.
OptionSet DocumentedOptions(const std::string& page) {
  std::istringstream in(page);
  std::string line;
  bool inOptions = false;
  bool tagNext = false;
  OptionSet options;
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0) {
      inOptions = line.find("OPTIONS") != std::string::npos;
      continue;
    }
    if (!inOptions) continue;
    if (tagNext) {
      const OptionSet tag = OptionsIn(PlainRoff(line));
      options.insert(tag.begin(), tag.end());
    }
    tagNext = line.rfind(".TP", 0) == 0;
  }
  return options;
}

struct ProgramCase {
  const char* name;
  std::string helpCommand;
  const char* page;
  OptionSet aheadOfProgram;  // documented, not yet in the usage text
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ManPageOptions : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ManPageOptions, AgreeWithUsageText) {
  const ProgramCase& c = GetParam();
  const std::string page = ReadText(std::string(ZF_MAN_DIR) + "/" + c.page);
  ASSERT_FALSE(page.empty()) << c.page;
  const OptionSet documented = DocumentedOptions(page);
  ASSERT_FALSE(documented.empty()) << c.page << " has no OPTIONS section with tags";
  const std::string help = RunCommand(c.helpCommand);
  const OptionSet shown = OptionsIn(help);
  ASSERT_FALSE(shown.empty()) << c.helpCommand << " printed:\n" << help;

  for (const std::string& option : shown)
    EXPECT_TRUE(documented.count(option))
        << c.name << ": usage text shows " << option << ", " << c.page << " does not document it";
  for (const std::string& option : documented) {
    if (c.aheadOfProgram.count(option)) {
      if (shown.count(option))
        std::printf("note: %s now shows %s: it need no longer be listed as ahead of the program\n", c.name,
                    option.c_str());
      continue;
    }
    EXPECT_TRUE(shown.count(option)) << c.name << ": " << c.page << " documents " << option
                                     << ", the usage text does not show it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ManPageOptions,
    ::testing::Values(ProgramCase{"zentrafw",
                                  std::string("\"") + ZF_ZENTRAFW + "\" -h",
                                  "zentrafw.8.in",
                                  {"-h", "--help", "-help", "--version", "-dbg", "--disk", "--package",
                                   "--list", "--no-pause"}},
                      ProgramCase{"zentrapkg",
                                  std::string("\"") + ZF_ZENTRAPKG + "\" --help",
                                  "zentrapkg.1.in",
                                  {"-h", "--help", "--version", "--any-controller"}},
                      ProgramCase{"zentrafw_sim",
                                  std::string("\"") + ZF_ZENTRAFW_SIM + "\" --help",
                                  "zentrafw-sim.1.in",
                                  {"-?", "--version", "--strict-faults", "--serve", "--listen", "--attach"}}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// The readers themselves, on the forms the pages and usage texts use.
TEST(ManPageReader, TagLinesOfOptionsSectionOnly) {
  const std::string page =
      ".SH SYNOPSIS\n.B prog \\-\\-notanoption\n.SH OPTIONS\n.TP\n.BR \\-h \", \" \\-\\-help \", \" \\-?\n"
      "Print \\-\\-notatag.\n.TP\n.BI \\-t \" n\"\nCount.\n.TP\n\\fB\\-\\-no\\-pause\\fR\n.SH FILES\n.TP\n"
      ".B \\-\\-neither\n";
  EXPECT_EQ(DocumentedOptions(page), (OptionSet{"-h", "--help", "-?", "-t", "--no-pause"}));
}

TEST(ManPageReader, OptionsInUsageText) {
  EXPECT_EQ(OptionsIn("usage: zentrapkg build M -o OUT.pkg [--key HEX]\n  --drive KEY=V,...  x\n"
                      "zentrafw-sim -- 1 x.pkg -dbg (-t 30); sense=3/0x11/0 -1\n"),
            (OptionSet{"-o", "--key", "--drive", "-dbg", "-t"}));
}

}  // namespace
