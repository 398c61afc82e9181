/*
 * Answers "--version" for every program from values fixed at build time: AsksForVersion scans the
 * arguments, VersionText builds the block, and PrintVersion writes it, turning a short write or a
 * failed flush into exit code 1.
 */
#include "common/build_info.h"

#include <cstdio>
#include <cstring>

#include "build_info_values.h"

namespace buildinfo {

const char* Version() { return ZF_BUILD_VERSION; }
const char* Commit() { return ZF_BUILD_COMMIT; }
const char* Date() { return ZF_BUILD_DATE; }
int PointerBits() { return static_cast<int>(sizeof(void*) * 8); }

bool AsksForVersion(int argc, char** argv) {
  // The scan stops at a null argument and at "--": {"prog", "--", "--version"} gives false.
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--version") == 0) return true;
  }
  return false;
}

std::string VersionText(const char* program, const std::vector<std::string>& extra) {
  std::string text = std::string(program) + " " + Version() + "\n";
  // An empty commit string prints as "unknown".
  text += std::string("commit: ") + (Commit()[0] ? Commit() : "unknown") + "\n";
  text += std::string("build date: ") + Date() + "\n";
  text += "pointer width: " + std::to_string(PointerBits()) + "-bit\n";
  for (const std::string& line : extra) text += line + "\n";
  return text;
}

int PrintVersion(const char* program, const std::vector<std::string>& extra) {
  const std::string text = VersionText(program, extra);
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace buildinfo
