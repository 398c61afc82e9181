// The command interpreter of a simulated machine: the two disk queries are
// answered from the simulated drives, "pause" waits for a key as usual, and
// a restart is never carried out.
#include <cstring>

#include "sim/drive/bytes.h"
#include "sim/sim.h"

namespace sim {
namespace {

class TextReader : public platform::LineReader {
 public:
  explicit TextReader(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool ReadLine(char* buffer, int size) override {
    if (size <= 0) return false;
    if (next_ >= lines_.size()) return false;
    std::string& line = lines_[next_];
    // fgets: at most size-1 characters; a longer line continues on the next call
    const std::size_t n = std::min<std::size_t>(line.size() - pos_, static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, line.data() + pos_, n);
    buffer[n] = '\0';
    pos_ += n;
    if (pos_ >= line.size()) {
      ++next_;
      pos_ = 0;
    }
    return true;
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

SimCommandRunner::SimCommandRunner(Simulator& sim, std::FILE* output, std::FILE* pauseInput)
    : sim_(sim), output_(output), pauseInput_(pauseInput) {}

std::unique_ptr<platform::LineReader> SimCommandRunner::PipeOpen(const char* commandLine) {
  const std::string command = commandLine ? commandLine : "";
  commandLines_.push_back(command);
  std::vector<std::string> lines;
  if (command == kDeviceIdQuery) {
    for (std::size_t i = 0; i < sim_.DriveCount(); ++i)
      lines.push_back("\\\\.\\PHYSICALDRIVE" + std::to_string(sim_.DriveAt(i).Number()) + "\r\n");
  } else if (command == kModelQuery) {
    for (std::size_t i = 0; i < sim_.DriveCount(); ++i)
      lines.push_back(sim_.DriveAt(i).Config().model + "\r\n");
  }
  return std::make_unique<TextReader>(std::move(lines));
}

int SimCommandRunner::Shell(const char* commandLine) {
  const std::string command = commandLine ? commandLine : "";
  commandLines_.push_back(command);
  std::FILE* out = output_ ? output_ : stdout;
  if (command == "pause") {
    std::fputs("Press any key to continue . . . ", out);
    std::fflush(out);
    std::FILE* in = pauseInput_ ? pauseInput_ : stdin;
    std::fgetc(in);
    std::fputs("\n", out);
    return 0;
  }
  if (command == "shutdown /r /t 0") {
    std::fputs("[zentrafw-sim] would restart the computer now (\"shutdown /r /t 0\"); not carried out\n",
               out);
    std::fflush(out);
    return 0;
  }
  return 1;  // '...' is not recognized as an internal or external command
}

}  // namespace sim
