// The progress line, character for character, in each family's style.
#include "controllers/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using cmdset::ProgressReporter;
using cmdset::ProgressStyle;

// Flushes stdout before reading the capture, so output that printf still holds in its buffer is
// included.
template <typename Fn>
std::string Printed(Fn&& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct ProgressCase {
  ProgressStyle style;
  const char* expected;
};

// The styles differ only in how the number is printed: kTwoDigits pads values below 10 with a
// zero, and kSpaced puts a space after the colon; Open prints its value without a leading carriage
// return, and Close ends the line.
TEST(ProgressReporter, PrintsEachStyleExactly) {
  const ProgressCase cases[] = {
      {ProgressStyle::kPlain,
       "update progress:0%\rupdate progress:7%\rupdate progress:40%\rupdate progress:100%\n"},
      {ProgressStyle::kTwoDigits,
       "update progress:00%\rupdate progress:07%\rupdate progress:40%\rupdate progress:100%\n"},
      {ProgressStyle::kSpaced,
       "update progress: 0%\rupdate progress: 7%\rupdate progress: 40%\rupdate progress: 100%\n"},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.expected);
    ProgressReporter progress(c.style);
    const std::string out = Printed([&] {
      progress.Open(0);
      progress.Update(7);
      progress.Update(40);
      progress.Update(100);
      progress.Close();
    });
    EXPECT_EQ(c.expected, out);
  }
}

// percent() is -1 until something is shown; Update without Open starts with a carriage return, and
// Close keeps the last value.
TEST(ProgressReporter, KeepsThePercentageShownLast) {
  ProgressReporter progress(ProgressStyle::kPlain);
  EXPECT_EQ(-1, progress.percent());
  const std::string out = Printed([&] {
    progress.Update(8);
    progress.Update(16);
  });
  // A line may start with a carriage return (a family that rewrites from
  // its first step).
  EXPECT_EQ("\rupdate progress:8%\rupdate progress:16%", out);
  EXPECT_EQ(16, progress.percent());
  EXPECT_EQ("\n", Printed([&] { progress.Close(); }));
  EXPECT_EQ(16, progress.percent());
}

}  // namespace
