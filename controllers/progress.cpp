/*
 * Writes the progress line through LogPrintf in one of three number formats. Open and Update both
 * go through Show, differing only in the leading carriage return, and Show records the percentage
 * for percent().
 */
#include "controllers/progress.h"

#include "common/console.h"

namespace cmdset {

void ProgressReporter::Open(int percent) { Show("", percent); }

void ProgressReporter::Update(int percent) { Show("\r", percent); }

// Prints only the line end and leaves the recorded percentage as it is.
void ProgressReporter::Close() { LogPrintf("\n"); }

void ProgressReporter::Show(const char* lead, int percent) {
  switch (style_) {
    case ProgressStyle::kPlain:
      LogPrintf("%supdate progress:%d%%", lead, percent);
      break;
    case ProgressStyle::kTwoDigits:
      LogPrintf("%supdate progress:%02d%%", lead, percent);
      break;
    case ProgressStyle::kSpaced:
      LogPrintf("%supdate progress: %d%%", lead, percent);
      break;
  }
  percent_ = percent;
}

}  // namespace cmdset
