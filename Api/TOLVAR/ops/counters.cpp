// SPDX-License-Identifier: MIT
// The two counters: GetCounter, SetCounter.
#include "../link/bounded_text.h"
#include "../link/command_words.h"
#include "export_frame.h"
#include "reply_fields.h"

namespace {
constexpr uint32_t CounterCount = 2;
constexpr std::size_t CounterParameterCapacity = 64;
}  // namespace

extern "C" TOLVAR_API int32_t TOLVAR_CALL GetCounter(TolvarHandle handle, int32_t counter,
                                                     int32_t* value) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  if (static_cast<uint32_t>(counter) >= CounterCount || value == nullptr) {
    return ResultInvalidArgument;
  }
  return RunQuery(handle, CommandGetCounter, CounterSelectors[counter], [value](const char* line) {
    int32_t count = 0;
    if (!ReadCount(line, count)) return ResultBadReply;
    *value = count;
    return ResultOk;
  });
}

extern "C" TOLVAR_API int32_t TOLVAR_CALL SetCounter(TolvarHandle handle, int32_t counter,
                                                     int32_t action) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  if (static_cast<uint32_t>(counter) >= CounterCount ||
      static_cast<uint32_t>(action) >= CounterActionCount) {
    return ResultInvalidArgument;
  }
  wchar_t parameter[CounterParameterCapacity] = {};
  if (!AppendBounded(parameter, CounterParameterCapacity, CounterSelectors[counter]) ||
      !AppendBounded(parameter, CounterParameterCapacity, CounterActionCommands[action].suffix)) {
    return ResultInvalidArgument;  // cannot happen: the longest parameter has 13 characters
  }
  return RunSetting(handle, CounterActionCommands[action].commandWord, parameter);
}
