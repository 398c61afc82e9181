// Names of the support library's result codes, as they appear in log and
// result records.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ErrorCodeTable {
 public:
  // The process-wide table, built on the first call.
  static ErrorCodeTable* Instance();

  // The name of `code`, or "No find this err code:" followed by the code in
  // decimal when the table has no entry for it.
  std::string Name(std::int32_t code) const;

 private:
  ErrorCodeTable();
  std::map<std::int32_t, std::string> names_;
};
