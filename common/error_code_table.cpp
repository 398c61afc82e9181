/*
 * Maps result codes to the names used in log and result records, through one table built on first
 * use and kept until exit.
 */
#include "common/error_code_table.h"

#include <mutex>
#include <utility>

ErrorCodeTable* ErrorCodeTable::Instance() {
  static std::once_flag once;
  static ErrorCodeTable* table = nullptr;
  // call_once means concurrent first callers build exactly one table and all of them see it fully
  // built.
  std::call_once(once, [] { table = new ErrorCodeTable(); });  // lives until exit
  return table;
}

ErrorCodeTable::ErrorCodeTable() {
  // Code 11 has no name; 32 and 33 were added to the table after 38.
  static const std::pair<std::int32_t, const char*> kEntries[] = {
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
      {34, "errDateMiss"},
      {35, "errDiskCount"},
      {36, "errUMount"},
      {37, "errTestProgramNoExist"},
      {38, "errTestProgramTooMuch"},
      {32, "errDiskPathMgrNoInit"},
      {33, "errDiskPathMgrInitFail"},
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
  // The map sorts by code, so the order of the entries does not matter; if a code were listed
  // twice, its first name would be kept.
  for (const auto& [code, name] : kEntries) names_.emplace(code, name);  // never replaces
}

// Looks the code up in the sorted map, so each lookup is logarithmic in the table's size.
std::string ErrorCodeTable::Name(std::int32_t code) const {
  auto it = names_.find(code);
  if (it != names_.end()) return it->second;
  // Unknown codes still yield a printable name, so callers need no special case; code 11 gives "No
  // find this err code:11" and -1 gives "No find this err code:-1".
  return "No find this err code:" + std::to_string(code);
}
