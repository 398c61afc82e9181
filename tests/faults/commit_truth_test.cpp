// Whole standard-path updates of the NVMe families on drives that activate a
// committed image at once or only at the next reset, with a writable or a
// read-only slot 1:
// a printed success always leaves the new image running or waiting to run,
// a waiting image always comes with the restart notice, and a committed
// image is never reported as a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sha256.h"
#include "tests/faults/fault_run.h"

namespace faultrun {
namespace {

constexpr const char* kRestartNotice =
    "New firmware will take effect after powering off and restart computer.\n";

enum class Variant { kActivatesAtOnce, kActivatesAtReset, kSlot1ReadOnly, kSlot1ReadOnlyAtReset };

rehearsal::Rehearsal Apply(rehearsal::Rehearsal r, Variant v) {
  if (v == Variant::kActivatesAtReset || v == Variant::kSlot1ReadOnlyAtReset)
    r = rehearsal::ActivatingAtReset(r);
  if (v == Variant::kSlot1ReadOnly || v == Variant::kSlot1ReadOnlyAtReset)
    r = rehearsal::WithReadOnlySlot1(r);
  return r;
}

bool WaitsForReset(Variant v) {
  return v == Variant::kActivatesAtReset || v == Variant::kSlot1ReadOnlyAtReset;
}

struct Row {
  const char* family;
  sim::Transport transport;
};

// Every NVMe family with a standard path, on each route that carries it.
const Row kRows[] = {
    {"TK1202", sim::Transport::kStorage}, {"TK1202", sim::Transport::kMiniport},
    {"DA5220", sim::Transport::kStorage}, {"DA5220", sim::Transport::kMiniport},
    {"DM5216", sim::Transport::kStorage}, {"DM5216", sim::Transport::kMiniport},
    {"DM1160", sim::Transport::kStorage}, {"DM2263XT", sim::Transport::kMiniport},
};

TEST(CommitTruthTest, SuccessMeansTheNewImageRunsOrWaitsWithTheNotice) {
  Runner runner;
  const std::string nothing = sim::Sha256Hex({});
  for (const Row& row : kRows) {
    const auto base = rehearsal::Make(row.family, row.transport, false);
    ASSERT_TRUE(base) << row.family;
    // The image the drive must end up with: what the immediate run leaves.
    const Outcome reference = runner.Run(*base, {});
    ASSERT_EQ(reference.exitCode, 0) << base->name << "\n" << reference.output;
    ASSERT_NE(reference.targetDigest, reference.initialTargetDigest) << base->name;

    for (Variant v : {Variant::kActivatesAtOnce, Variant::kActivatesAtReset, Variant::kSlot1ReadOnly,
                      Variant::kSlot1ReadOnlyAtReset}) {
      const rehearsal::Rehearsal r = Apply(*base, v);
      SCOPED_TRACE(r.name);
      const Outcome o = runner.Run(r, {});
      EXPECT_EQ(o.exitCode, 0) << o.output;
      EXPECT_TRUE(PrintedSuccess(o.output)) << o.output;
      EXPECT_EQ(o.targetDigest, reference.targetDigest) << "after the reset the drive must run the new image";
      EXPECT_EQ(o.targetDownloadedAtEnd, nothing) << "a download was left uncommitted";
      // Some procedures commit for the next reset on every drive; a drive
      // that needs one never runs the image at once.
      const bool waits = o.targetWaitingAtEnd != nothing;
      if (WaitsForReset(v)) {
        EXPECT_TRUE(waits);
      }
      if (waits) {
        EXPECT_EQ(o.targetRunningAtEnd, o.initialTargetDigest);
        EXPECT_EQ(o.targetWaitingAtEnd, reference.targetDigest);
        EXPECT_NE(o.output.find(kRestartNotice), std::string::npos) << o.output;
      } else {
        EXPECT_EQ(o.targetRunningAtEnd, reference.targetDigest);
      }
    }
  }
}

// A commit the drive carried out but whose answer was lost (the driver
// failed the request afterwards) is judged by the drive's slot information:
// the run succeeds, with the notice when the image waits for a reset. A
// drive that refuses the commit outright fails the run and keeps running
// its old image.
TEST(CommitTruthTest, LostAnswersAreJudgedByTheDriveRefusalsAreFailures) {
  Runner runner;
  for (const Row& row : kRows) {
    const auto base = rehearsal::Make(row.family, row.transport, false);
    ASSERT_TRUE(base);
    const Outcome clean = runner.Run(*base, {});
    ASSERT_EQ(clean.exitCode, 0) << clean.output;
    for (Variant v : {Variant::kActivatesAtOnce, Variant::kActivatesAtReset}) {
      const rehearsal::Rehearsal r = Apply(*base, v);
      SCOPED_TRACE(r.name);
      const Outcome lost = runner.Run(r, {"nvme=0x10,after,win=1117"});
      EXPECT_EQ(lost.exitCode, 0) << lost.output;
      if (lost.targetWaitingAtEnd != sim::Sha256Hex({})) {
        EXPECT_NE(lost.output.find(kRestartNotice), std::string::npos) << lost.output;
      }
      EXPECT_EQ(lost.targetDigest, clean.targetDigest);

      const Outcome refused = runner.Run(r, {"nvme=0x10,every,nvme_status=0x107"});
      EXPECT_EQ(refused.exitCode, 1) << refused.output;
      EXPECT_FALSE(PrintedSuccess(refused.output)) << refused.output;
      EXPECT_EQ(refused.targetDigest, refused.initialTargetDigest);
    }
  }
}

}  // namespace
}  // namespace faultrun
