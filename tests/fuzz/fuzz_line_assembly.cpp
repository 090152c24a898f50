// SPDX-License-Identifier: MIT
// Line assembly under arbitrary bytes, cut into reads of at most 64 bytes as the port gives
// them: no line over 31 characters, nothing written past a line, verdicts from the allowed set.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TOLVAR.h"
#include "link/line_assembly.h"
#include "link/session.h"

namespace {
constexpr std::size_t kGuard = 8;
constexpr unsigned char GuardByte = 0xA5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int expectData = data[0] & 1;
  const std::size_t readSize = 1 + data[1] % ReceiveReadLimit;
  data += 2;
  size -= 2;
  unsigned char storage[ReplyLineCount][ReplyLineCapacity + kGuard];
  std::memset(storage, GuardByte, sizeof storage);
  char* lines[ReplyLineCount];
  for (std::size_t i = 0; i < ReplyLineCount; ++i) {
    std::memset(storage[i], 0, ReplyLineCapacity);
    lines[i] = reinterpret_cast<char*>(storage[i]);
  }
  LineAssembly state;
  for (std::size_t at = 0; at < size && !state.complete; at += readSize) {
    char receive[ReceiveBufferCapacity] = {};
    const std::size_t n = size - at < readSize ? size - at : readSize;
    std::memcpy(receive, data + at, n);
    AssembleReplyBytes(state, receive, ReceiveBufferCapacity, lines, expectData);
    if (state.lineIndex < 0 || state.lineIndex > 2 || state.position < 0 || state.position > 31)
      std::abort();
  }
  for (std::size_t i = 0; i < ReplyLineCount; ++i) {
    if (strnlen(lines[i], ReplyLineCapacity) > ReplyLineCapacity - 1) std::abort();
    for (std::size_t g = 0; g < kGuard; ++g) {
      if (storage[i][ReplyLineCapacity + g] != GuardByte) std::abort();
    }
  }
  if (state.result != ResultOk && state.result != ResultBadReply) std::abort();
  if (state.complete && state.result == ResultOk && std::strcmp(lines[StatusLine], "OK") != 0)
    std::abort();
  if (state.complete && state.result == ResultBadReply && std::strcmp(lines[StatusLine], "OK") == 0)
    std::abort();
  return 0;
}
