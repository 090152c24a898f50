// SPDX-License-Identifier: MIT
// The firmware: GetFwVersion, UpdateFw.
#include "../link/command_words.h"
#include "export_frame.h"
#include "reply_fields.h"

extern "C" TOLVAR_API int32_t TOLVAR_CALL GetFwVersion(TolvarHandle handle, wchar_t* version,
                                                       wchar_t* detail) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  if (version == nullptr || detail == nullptr) return ResultInvalidArgument;
  // Emptied before the lock is sought: from here on each holds an empty string or its field.
  version[0] = L'\0';
  detail[0] = L'\0';
  return RunQuery(handle, CommandFwVersion, NoParameter, [version, detail](const char* line) {
    return ReadVersionFields(line, version, detail);
  });
}

extern "C" TOLVAR_API int32_t TOLVAR_CALL UpdateFw(TolvarHandle handle) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  return RunSetting(handle, CommandFwUpgrade, NoParameter);
}
