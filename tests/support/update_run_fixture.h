// The whole update run (FwUpdateProc::Run with the product's command-set
// factory) on top of a family fixture: the run's singletons start clean, the
// drive is drive 1, and the run's output is captured like any other call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/controller_table.h"
#include "app/fw_update_proc.h"
#include "common/cmp_client.h"
#include "common/log_mgr.h"
#include "controllers/command_set_factory.h"
#include "tests/support/family_fixture.h"

namespace family_test {

// The row of controller `name` in the controller table.
inline std::uint32_t RowOf(const char* name) {
  for (int i = 0; i < kControllerRows; ++i)
    if (std::strcmp(ControllerTable[i].name, name) == 0) return static_cast<std::uint32_t>(i);
  ADD_FAILURE() << "no controller row " << name;
  return 0;
}

// `Fixture` is a family fixture (a DriveTest). `row` names the controller
// row every test of the fixture runs with; without one, each test sets
// proc_.ctrlIndex itself.
template <typename Fixture>
class UpdateRunTest : public Fixture {
 protected:
  explicit UpdateRunTest(const char* row = nullptr) : row_(row) {}

  void SetUp() override {
    Fixture::SetUp();
    CxepCMPClient::Instance()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
    SetCommandSetFactory(nullptr);
    std::strcpy(proc_.driveId, "1");
    if (row_ != nullptr) proc_.ctrlIndex = RowOf(row_);
  }
  void TearDown() override {
    CxepCMPClient::Instance()->ResetForTest();
    CxepLogMgr::Instance()->ResetForTest();
    Fixture::TearDown();
  }
  Captured Run(const std::string& packagePath) {
    std::snprintf(proc_.pkgPath, sizeof proc_.pkgPath, "%s", packagePath.c_str());
    return this->Capture([&] { return proc_.Run(); });
  }
  FwUpdateProc proc_;

 private:
  const char* row_;
};

}  // namespace family_test
