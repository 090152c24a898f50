// SPDX-License-Identifier: MIT
#include "line_assembly.h"

#include <cstring>

#include "../TOLVAR.h"
#include "command_words.h"
#include "reply_lines.h"

namespace {

void JudgeLine(LineAssembly& state, const char* line, int expectData) {
  switch (state.lineIndex) {
    case EchoLine:
      break;  // the echo is not examined, but it must come
    case StatusLine:
      if (std::strcmp(line, StatusAccepted) == 0) {
        state.result = ResultOk;
        state.complete = expectData == 0;
      } else {
        state.result = ResultBadReply;
        state.complete = true;
      }
      break;
    default:
      state.complete = true;  // the data line
      break;
  }
}

}  // namespace

void AssembleReplyBytes(LineAssembly& state, const char* bytes, std::size_t capacity,
                        char* const* lines, int expectData) {
  constexpr int LineCharacterLimit = static_cast<int>(ReplyLineCapacity) - 1;
  for (std::size_t i = 0; i < capacity && bytes[i] != '\0' && !state.complete; ++i) {
    const char byte = bytes[i];
    char* line = lines[state.lineIndex];
    if (byte == '\r' || byte == '\n') {
      if (state.position == 0) continue;  // no empty lines: CR LF, LF CR and blank lines
      line[state.position] = '\0';
      JudgeLine(state, line, expectData);
      if (!state.complete) {
        state.lineIndex += 1;
        state.position = 0;
      }
    } else if (state.position < LineCharacterLimit) {
      line[state.position++] = byte;
    }
  }
}
