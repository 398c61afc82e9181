/*
 * Pins the text that the ErrorCodeTable singleton gives for each code. It checks every named code
 * from 0 to 47, the fallback text for codes with no entry, and that Instance hands back one shared
 * object.
 */
#include "common/error_code_table.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(ErrorCodeTable, EveryName) {
  // Code 11 has no entry here and is checked below as unnamed. Code 40 is the one name written as
  // a phrase rather than an err-prefixed identifier, and it must match exactly.
  const std::pair<int, const char*> kNames[] = {
      {0, "success"},
      {1, "errFunc"},
      {2, "errInvalidArgument"},
      {3, "errOpenLogFile"},
      {4, "errJSONParse"},
      {5, "errCfgValue"},
      {6, "errMountDisk"},
      {7, "errMallocFailed"},
      {8, "errPointerIsNullptr"},
      {9, "errCfgNotExist"},
      {10, "errFileOpen"},
      {12, "errNoSpc"},
      {13, "errFileRead"},
      {14, "errFileWrite"},
      {15, "errFileDelete"},
      {16, "errCreateDir"},
      {17, "errDeleteDir"},
      {18, "errOpenDir"},
      {19, "errGetCapacity"},
      {20, "errDataCmp"},
      {21, "errPowerOn"},
      {22, "errPowerOff"},
      {23, "errFindDevice"},
      {24, "errDeviceOpen"},
      {25, "errDeviceRead"},
      {26, "errDeviceWrite"},
      {27, "errOnceRWSectorTooBig"},
      {28, "errTestSectorTooLength"},
      {29, "errSafePowerDownPopenFail"},
      {30, "errSafePowerDownFail"},
      {31, "errGetDiskPath"},
      {32, "errDiskPathMgrNoInit"},
      {33, "errDiskPathMgrInitFail"},
      {34, "errDateMiss"},
      {35, "errDiskCount"},
      {36, "errUMount"},
      {37, "errTestProgramNoExist"},
      {38, "errTestProgramTooMuch"},
      {39, "errDiskNoExist"},
      {40, "mount path not exist"},
      {41, "errCreateMountDir"},
      {42, "errTemperature"},
      {43, "errVCC"},
      {44, "errConnect"},
      {45, "errDataNotReceivedComplete"},
      {46, "errInvalidData"},
      {47, "errXOR"},
  };
  // All 47 checks share this one assertion, so the code is streamed into the failure message to
  // show which entry differed.
  for (const auto& [code, name] : kNames) EXPECT_EQ(ErrorCodeTable::Instance()->Name(code), name) << code;
}

TEST(ErrorCodeTable, CodesWithoutName) {
  // A code the table lacks yields "No find this err code:" followed by the code in decimal, with
  // the minus sign kept for negatives. The cases cover the hole at 11, the first code past 47, and
  // negative and large values.
  const std::pair<int, const char*> kUnnamed[] = {
      {11, "No find this err code:11"}, {48, "No find this err code:48"},   {-5, "No find this err code:-5"},
      {-1, "No find this err code:-1"}, {255, "No find this err code:255"},
  };
  for (const auto& [code, text] : kUnnamed) EXPECT_EQ(ErrorCodeTable::Instance()->Name(code), text);
}

// Comparing the two pointers shows that Instance returns the same object on each call instead of
// building a new table.
TEST(ErrorCodeTable, OneInstance) { EXPECT_EQ(ErrorCodeTable::Instance(), ErrorCodeTable::Instance()); }

}  // namespace
