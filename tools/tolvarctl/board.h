// SPDX-License-Identifier: MIT
// One unit's board as tolvarctl's verbs see it: the calls they make, each answering with the
// library's result code, whether the board is reached through the library directly or through
// tolvard. The verbs print the same either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "verbs.h"

class Board {
 public:
  virtual ~Board() = default;
  virtual int32_t FwVersion(std::string& version, std::string& detail) = 0;
  virtual int32_t Din(uint16_t& inputs) = 0;
  virtual int32_t Dout(uint8_t& outputs) = 0;
  virtual int32_t Count(int32_t counter, int32_t& value) = 0;
  virtual int32_t SetDout(uint8_t value) = 0;
  virtual int32_t SetDoutDefault(uint8_t value) = 0;
  // Output bit on or off, the others as outputs holds them (the byte as just read); outputs
  // becomes the byte afterwards.
  virtual int32_t SetDoutBit(int bit, bool on, uint8_t& outputs) = 0;
  virtual int32_t SetCounter(int32_t counter, int32_t action) = 0;
  virtual int32_t UpdateFw() = 0;
  // The next reading of the inputs, at most interval milliseconds apart; false once
  // interrupted.
  virtual bool NextDin(uint32_t interval, int32_t& result, uint16_t& inputs) = 0;
};

// Why a unit's board could not be opened: a short stable name (as tolvard names a unit's
// state) and the words for people.
struct OpenFailureText {
  std::string name;
  std::string words;
};
OpenFailureText DescribeOpenFailure(int error);

struct BoardOpen {
  std::unique_ptr<Board> board;  // null when it could not be opened
  int error = 0;                 // then errno (GetLastError() on Windows) of the open
  OpenFailureText failure;
};

// The library's own: opens the unit's port.
BoardOpen OpenDirect(int32_t unit);
// The board of unit, through the service when the call has one that serves the unit, else
// directly.
BoardOpen OpenBoard(const Invocation& call, int32_t unit);

// A failure of the service rather than of the board: main reports it with exitStatus.
struct ServiceFailure {
  int exitStatus;
  int64_t code;
  std::string name;
  std::string message;
};
