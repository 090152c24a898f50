// SPDX-License-Identifier: MIT
// One Modbus request of a client answered: its function, quantity and addresses checked against
// the register map, reads answered from a unit's snapshot, writes turned into the unit owner's
// commands, and every refusal given as the Modbus exception that says why. It touches neither
// a socket nor a board: what it needs of the service it asks of a UnitAccess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "modbus_frame.h"
#include "unit_owner.h"
#include "unit_watch.h"

namespace tolvard {
namespace modbus {

// The exceptions tolvard answers with (the codes libmodbus names).
constexpr uint8_t IllegalFunction = 0x01;
constexpr uint8_t IllegalAddress = 0x02;
constexpr uint8_t IllegalValue = 0x03;
constexpr uint8_t DeviceFailure = 0x04;  // the board answered with an error, or not at all
constexpr uint8_t DeviceBusy = 0x06;     // the unit's command queue is full
constexpr uint8_t TargetFailed = 0x0B;   // the unit's board is absent, in use or not served

// The state code of a unit in the service's registers: 0 unchecked, 1 present, 2 not found,
// 3 in use, 4 not answering, 5 open failed (the order of UnitState).
uint16_t StateCode(unitwatch::UnitState state);

// 0 when snapshot holds a present board's complete reading; else the exception a read answers.
uint8_t ReadException(const unitwatch::UnitSnapshot& snapshot);
// 0 when the board carried the command out; else the exception a write answers.
uint8_t CommandException(const CommandDone& done);

class UnitAccess {
 public:
  virtual ~UnitAccess() = default;
  virtual bool Serves(int32_t unit) const = 0;
  // The unit as a read needs it: 0 with a present board's snapshot, or the exception.
  virtual uint8_t Read(int32_t unit, unitwatch::UnitSnapshot& snapshot) = 0;
  // What is known of the unit now, without waiting for anything.
  virtual std::optional<unitwatch::UnitSnapshot> Latest(int32_t unit) const = 0;
  // Has the unit's owner carry command out: 0, or the exception.
  virtual uint8_t Run(int32_t unit, const Command& command) = 0;
};

struct AnswerOptions {
  bool readOnly = false;        // every write function answered IllegalFunction
  bool upgradeAllowed = false;  // the upgrade register is there
};

// The answer to frame, written into out (capacity at least MostFrameSize): the whole Modbus TCP
// frame, header and PDU. Its size; 0 only when out is too small.
std::size_t Answer(const Frame& frame, UnitAccess& access, const AnswerOptions& options,
                   uint8_t* out, std::size_t capacity);

}  // namespace modbus
}  // namespace tolvard
