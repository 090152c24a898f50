// SPDX-License-Identifier: MIT
// The output byte and its default: SetDout, SetDoutDefault, GetDout.
#include "../link/command_words.h"
#include "export_frame.h"
#include "reply_fields.h"

namespace {

constexpr std::size_t ByteParameterCapacity = 3;  // two digits and the terminator

// The byte as "%02X" forms it: two upper-case hexadecimal digits.
void FormatByteParameter(uint8_t value, wchar_t (&text)[ByteParameterCapacity]) {
  static const wchar_t HexDigits[] = L"0123456789ABCDEF";
  text[0] = HexDigits[value >> 4];
  text[1] = HexDigits[value & 0x0F];
  text[2] = L'\0';
}

int32_t SendOutputByte(HANDLE handle, const wchar_t* commandWord, uint8_t value) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  wchar_t parameter[ByteParameterCapacity];
  FormatByteParameter(value, parameter);
  return RunSetting(handle, commandWord, parameter);
}

}  // namespace

extern "C" TOLVAR_API int32_t TOLVAR_CALL SetDout(TolvarHandle handle, uint8_t value) {
  return SendOutputByte(handle, CommandSetDout, value);
}

extern "C" TOLVAR_API int32_t TOLVAR_CALL SetDoutDefault(TolvarHandle handle, uint8_t value) {
  return SendOutputByte(handle, CommandSetDoutDefault, value);
}

extern "C" TOLVAR_API int32_t TOLVAR_CALL GetDout(TolvarHandle handle, uint8_t* value) {
  if (!IsValidHandle(handle)) return ResultInvalidHandle;
  if (value == nullptr) return ResultInvalidArgument;
  return RunQuery(handle, CommandGetIoPort, ParameterDout, [value](const char* line) {
    *value = 0;
    uint32_t field = 0;
    std::size_t equalsAt = 0;
    if (ReadHexField(line, 0, field, equalsAt) != HexField::Found) return ResultBadReply;
    *value = static_cast<uint8_t>(field & 0xFF);
    return ResultOk;
  });
}
