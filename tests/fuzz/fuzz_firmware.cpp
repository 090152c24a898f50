// SPDX-License-Identifier: MIT
// The simulator's command parser under arbitrary command lines: a status of "OK" or "ERROR",
// and data lines short enough for the library's 31-character reply lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boardsim::Firmware firmware;  // state carries over, as on a board
  std::string script(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t end = script.find('\r', start);
    if (end == std::string::npos) end = script.size();
    const boardsim::FirmwareReply reply = firmware.Handle(script.substr(start, end - start));
    if (reply.status != "OK" && reply.status != "ERROR") std::abort();
    if (reply.status == "ERROR" && reply.hasData) std::abort();
    if (reply.hasData && reply.data.size() > 31) std::abort();
    start = end + 1;
  }
  return 0;
}
