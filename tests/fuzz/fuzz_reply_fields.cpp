// SPDX-License-Identifier: MIT
// The data-line readers under arbitrary data lines: no read past the line, no write past the
// caller's 32-character buffers, results only from the allowed set.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "TOLVAR.h"
#include "link/session.h"
#include "ops/reply_fields.h"

namespace {
constexpr std::size_t kGuard = 4;
constexpr wchar_t GuardChar = L'\x2603';
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_CTYPE, "C.UTF-8");  // multibyte sequences too, where the locale exists
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly as the transaction leaves it: at most 31 characters and a zero in 32 bytes.
  char* line = static_cast<char*>(std::malloc(ReplyLineCapacity));
  std::memset(line, 0, ReplyLineCapacity);
  std::memcpy(line, data, size < ReplyLineCapacity - 1 ? size : ReplyLineCapacity - 1);

  uint32_t value = 0;
  std::size_t equalsAt = 0;
  const std::size_t from = size > 0 ? data[0] % 40 : 0;
  const HexField field = ReadHexField(line, from, value, equalsAt);
  if (field == HexField::Found && (equalsAt < from || equalsAt + 3 >= ReplyLineCapacity))
    std::abort();

  int32_t count = 0;
  ReadCount(line, count);

  wchar_t version[VersionFieldCapacity + kGuard];
  wchar_t detail[VersionFieldCapacity + kGuard];
  for (std::size_t i = 0; i < VersionFieldCapacity + kGuard; ++i)
    version[i] = detail[i] = GuardChar;
  version[0] = detail[0] = L'\0';
  const int32_t result = ReadVersionFields(line, version, detail);
  if (result != ResultOk && result != ResultBadReply) std::abort();
  for (std::size_t g = 0; g < kGuard; ++g) {
    if (version[VersionFieldCapacity + g] != GuardChar ||
        detail[VersionFieldCapacity + g] != GuardChar)
      std::abort();
  }
  if (wcsnlen(version, VersionFieldCapacity) == VersionFieldCapacity) std::abort();
  if (wcsnlen(detail, VersionFieldCapacity) == VersionFieldCapacity) std::abort();
  std::free(line);
  return 0;
}
