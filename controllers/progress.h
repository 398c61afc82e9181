// The progress line of an update procedure: "update progress:NN%" written
// once and then rewritten in place ("\r") as the procedure's steps go by,
// ended by a line end. Each family keeps the way it has always written the
// number; the percentage shown last stays readable, so that other output
// (a quiet or machine-readable mode) can follow the procedure's steps.
#pragma once

namespace cmdset {

// How the number is written.
enum class ProgressStyle {
  kPlain,      // "update progress:7%"
  kTwoDigits,  // "update progress:07%"
  kSpaced,     // "update progress: 7%"
};

class ProgressReporter {
 public:
  explicit ProgressReporter(ProgressStyle style) : style_(style) {}

  // The line's first text, where the line is new on the console.
  void Open(int percent);
  // The line rewritten at `percent` (a carriage return first).
  void Update(int percent);
  // The line end after the line.
  void Close();

  // The percentage shown last; -1 before the first.
  int percent() const { return percent_; }

 private:
  void Show(const char* lead, int percent);

  ProgressStyle style_;
  int percent_ = -1;
};

}  // namespace cmdset
