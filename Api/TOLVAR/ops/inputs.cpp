// SPDX-License-Identifier: MIT
// The sixteen inputs: GetDin.
#include "../link/command_words.h"
#include "export_frame.h"
#include "reply_fields.h"

namespace {
// The second field is looked for from six characters past the first '=': "=0xNN" and a
// separator.
constexpr std::size_t SecondFieldOffset = 6;
}  // namespace

extern "C" TOLVAR_API int32_t TOLVAR_CALL GetDin(TolvarHandle handle, uint16_t* inputs) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  if (inputs == nullptr) return ResultInvalidArgument;
  return RunQuery(handle, CommandGetIoPort, ParameterDin, [inputs](const char* line) {
    *inputs = 0;
    uint32_t low = 0;
    std::size_t firstEquals = 0;
    if (ReadHexField(line, 0, low, firstEquals) != HexField::Found) return ResultBadReply;
    *inputs = static_cast<uint16_t>(low & 0xFF);  // stored before the second field is sought
    uint32_t high = 0;
    std::size_t secondEquals = 0;
    if (ReadHexField(line, firstEquals + SecondFieldOffset, high, secondEquals) !=
        HexField::Found) {
      return ResultBadReply;
    }
    *inputs = static_cast<uint16_t>(((high & 0xFF) << 8) | (low & 0xFF));
    return ResultOk;
  });
}
