// SPDX-License-Identifier: MIT
#include "transaction.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "bounded_text.h"
#include "command_words.h"
#include "line_assembly.h"

namespace {

void ClearSessionBuffers() {
  if (SessionBuffers.CommandBuffer != nullptr) {
    std::memset(SessionBuffers.CommandBuffer, 0, CommandBufferCapacity);
  }
  if (SessionBuffers.ReceiveBuffer != nullptr) {
    std::memset(SessionBuffers.ReceiveBuffer, 0, ReceiveReadLimit);
  }
  if (SessionBuffers.ReplyLines != nullptr) {
    for (std::size_t i = 0; i < ReplyLineCount; ++i) {
      if (SessionBuffers.ReplyLines[i] != nullptr) {
        std::memset(SessionBuffers.ReplyLines[i], 0, ReplyLineCapacity);
      }
    }
  }
}

// Reads min(waiting, 64) bytes into ReceiveBuffer, zero-terminated after the bytes asked for.
void ReadWaiting(HANDLE handle, int32_t waiting) {
  const DWORD wanted = waiting < static_cast<int32_t>(ReceiveReadLimit)
                           ? static_cast<DWORD>(waiting)
                           : static_cast<DWORD>(ReceiveReadLimit);
  std::memset(SessionBuffers.ReceiveBuffer, 0, ReceiveReadLimit);
  DWORD got = 0;
  ReadFile(handle, SessionBuffers.ReceiveBuffer, wanted, &got, nullptr);
  SessionBuffers.ReceiveBuffer[wanted] = '\0';
}

// "AT", the command word, the parameter and CR, in narrow characters in CommandBuffer.
// False when the line does not fit its buffers or does not convert: nothing shortened is sent.
bool BuildCommandLine(const wchar_t* commandWord, const wchar_t* parameter) {
  wchar_t line[CommandLineCapacity];
  std::wmemset(line, L'\0', CommandLineCapacity);
  if (!AppendBounded(line, CommandLineCapacity, CommandPrefix) ||
      !AppendBounded(line, CommandLineCapacity, commandWord) ||
      !AppendBounded(line, CommandLineCapacity, parameter) ||
      !AppendBounded(line, CommandLineCapacity, CommandEnd)) {
    return false;
  }
  std::mbstate_t state{};
  const wchar_t* source = line;
  const std::size_t converted =
      std::wcsrtombs(SessionBuffers.CommandBuffer, &source, CommandBufferCapacity, &state);
  // source is null only when the terminator was converted too, so the whole line fitted.
  return converted != static_cast<std::size_t>(-1) && source == nullptr;
}

}  // namespace

int32_t GetInQueueCount(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return 0;
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (!ClearCommError(handle, &errors, &status)) return -1;
  return status.cbInQue > static_cast<DWORD>(INT_MAX) ? INT_MAX
                                                      : static_cast<int32_t>(status.cbInQue);
}

int32_t SendCommand(HANDLE handle, const wchar_t* commandWord, const wchar_t* parameter,
                    int expectData) {
  ClearSessionBuffers();
  if (!IsValidHandle(handle) || commandWord == nullptr || parameter == nullptr ||
      !SessionBuffersAllocated()) {
    return ResultCommError;
  }
  if (!BuildCommandLine(commandWord, parameter)) return ResultCommError;
  const DWORD length =
      static_cast<DWORD>(strnlen(SessionBuffers.CommandBuffer, CommandBufferCapacity));

  // Drain what nobody read, such as a late answer to an earlier command. A board that never
  // stops sending must not hold the lock forever: after DrainReadLimit reads, give up.
  int32_t waiting = GetInQueueCount(handle);
  for (int reads = 0; waiting != 0; ++reads) {
    if (waiting < 0 || reads == DrainReadLimit) return ResultCommError;
    ReadWaiting(handle, waiting);
    waiting = GetInQueueCount(handle);
  }

  // A line that did not go out whole gets no reply worth waiting for: a failed or timed-out
  // write ends the transaction at once, so a board that stops taking data costs one write
  // time-out under the lock, not that and every poll as well.
  DWORD written = 0;
  if (!WriteFile(handle, SessionBuffers.CommandBuffer, length, &written, nullptr) ||
      written != length) {
    return ResultCommError;
  }

  LineAssembly assembly;
  ShortWaits waits;
  for (int poll = 0; poll < ReplyPollLimit; ++poll) {
    waits.Wait(1);
    waiting = GetInQueueCount(handle);
    if (waiting < 0) return ResultCommError;
    if (waiting == 0) continue;
    ReadWaiting(handle, waiting);
    AssembleReplyBytes(assembly, SessionBuffers.ReceiveBuffer, ReceiveBufferCapacity,
                       SessionBuffers.ReplyLines, expectData);
    if (assembly.complete) return assembly.result;
  }
  return ResultCommError;  // no complete reply within the polls
}
