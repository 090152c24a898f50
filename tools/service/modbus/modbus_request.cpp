// SPDX-License-Identifier: MIT
#include "modbus_request.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "register_map.h"
#include "tolvar_version.h"

namespace tolvard {
namespace modbus {

static_assert(IllegalFunction == MODBUS_EXCEPTION_ILLEGAL_FUNCTION &&
                  IllegalAddress == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS &&
                  IllegalValue == MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE &&
                  DeviceFailure == MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE &&
                  DeviceBusy == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY &&
                  TargetFailed == MODBUS_EXCEPTION_GATEWAY_TARGET,
              "the exception codes as libmodbus names them");
static_assert(MostFrameSize == MODBUS_TCP_MAX_ADU_LENGTH, "a Modbus TCP frame's most bytes");

namespace {

using unitwatch::UnitSnapshot;
using unitwatch::UnitState;

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The answer's PDU, written after the header; bounded by the frame's most size.
class Writer {
 public:
  Writer(uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void Byte(uint8_t b) {
    if (size_ < capacity_) out_[size_++] = b;
  }
  void Word(uint16_t w) {
    Byte(static_cast<uint8_t>(w >> 8));
    Byte(static_cast<uint8_t>(w & 0xFF));
  }
  std::size_t Size() const { return size_; }

 private:
  uint8_t* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Two bytes of text a register, the first in the high byte; zeros past its end. Text longer
// than the row is cut at a whole character.
uint16_t TextRegister(const std::string& text, std::size_t registers, std::size_t offset) {
  std::size_t length = std::min(text.size(), registers * 2);
  while (length < text.size() && length > 0 &&
         (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
    --length;  // text[length] continues a character that would not fit whole
  }
  auto at = [&](std::size_t i) -> uint8_t {
    return i < length ? static_cast<uint8_t>(text[i]) : 0;
  };
  return static_cast<uint16_t>(at(offset * 2) << 8 | at(offset * 2 + 1));
}

bool IsWrite(uint8_t function) {
  return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
         function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
         function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

class Request {
 public:
  Request(const Frame& frame, UnitAccess& access, const AnswerOptions& options, Writer& pdu)
      : frame_(frame),
        access_(access),
        options_(options),
        pdu_(pdu),
        function_(frame.pdu[0]),
        mapUnit_(frame.unit == ServiceUnitId ? MapUnit::Service : MapUnit::Board) {}

  // 0 with the answer's PDU written, or the exception that answers instead.
  uint8_t Carry() {
    const bool read =
        function_ >= MODBUS_FC_READ_COILS && function_ <= MODBUS_FC_READ_INPUT_REGISTERS;
    if (!read && !IsWrite(function_)) return IllegalFunction;
    if (mapUnit_ == MapUnit::Service && function_ != MODBUS_FC_READ_INPUT_REGISTERS) {
      return IllegalFunction;  // the service has its state registers only
    }
    if (IsWrite(function_) && options_.readOnly) return IllegalFunction;
    if (mapUnit_ == MapUnit::Board && !access_.Serves(frame_.unit)) return TargetFailed;
    switch (function_) {
      case MODBUS_FC_READ_COILS:
        return ReadBits(Table::Coils, MODBUS_MAX_READ_BITS);
      case MODBUS_FC_READ_DISCRETE_INPUTS:
        return ReadBits(Table::DiscreteInputs, MODBUS_MAX_READ_BITS);
      case MODBUS_FC_READ_HOLDING_REGISTERS:
        return ReadRegisters(Table::HoldingRegisters);
      case MODBUS_FC_READ_INPUT_REGISTERS:
        return ReadRegisters(Table::InputRegisters);
      case MODBUS_FC_WRITE_SINGLE_COIL:
        return WriteCoil();
      case MODBUS_FC_WRITE_MULTIPLE_COILS:
        return WriteCoils();
      case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return WriteRegister();
      default:
        return WriteRegisters();
    }
  }

 private:
  // Every address from first on for count is in the table (the quantity is checked first).
  bool Mapped(Table table, uint16_t first, unsigned count) const {
    for (unsigned i = 0; i < count; ++i) {
      if (first + i > 0xFFFF) return false;
      if (RowAt(mapUnit_, table, static_cast<uint16_t>(first + i), options_.upgradeAllowed) ==
          nullptr) {
        return false;
      }
    }
    return true;
  }

  uint8_t ReadBits(Table table, unsigned most) {
    if (frame_.pduSize != 5) return IllegalValue;
    const uint16_t first = Word(frame_.pdu + 1);
    const uint16_t count = Word(frame_.pdu + 3);
    if (count < 1 || count > most) return IllegalValue;
    if (!Mapped(table, first, count)) return IllegalAddress;
    UnitSnapshot unit;
    if (const uint8_t exception = access_.Read(frame_.unit, unit)) return exception;
    const uint16_t bits = table == Table::Coils ? unit.dout : unit.din;
    pdu_.Byte(function_);
    pdu_.Byte(static_cast<uint8_t>((count + 7) / 8));
    uint8_t byte = 0;
    for (unsigned i = 0; i < count; ++i) {
      if ((bits >> (first + i)) & 1) byte = static_cast<uint8_t>(byte | 1u << (i % 8));
      if (i % 8 == 7 || i + 1 == count) {
        pdu_.Byte(byte);
        byte = 0;
      }
    }
    return 0;
  }

  uint16_t RegisterValue(const MapRow& row, uint16_t address, const UnitSnapshot& unit,
                         uint8_t& exception) const {
    const std::size_t offset = address - row.first;
    switch (row.field) {
      case Field::InputWord:
        return unit.din;
      case Field::OutputWord:
      case Field::OutputByte:
        return unit.dout;
      case Field::Count: {
        const uint32_t count = static_cast<uint32_t>(unit.counts[row.index]);
        return static_cast<uint16_t>(offset == 0 ? count >> 16 : count & 0xFFFF);
      }
      case Field::VersionText:
        return TextRegister(unit.version, row.count, offset);
      case Field::DetailText:
        return TextRegister(unit.detail, row.count, offset);
      case Field::DefaultByte:
        if (!unit.defaultSet) exception = DeviceFailure;  // not set through the service
        return unit.defaultSet.value_or(0);
      case Field::CounterAction:
        return NoAction;
      case Field::Upgrade:
        return 0;
      case Field::UnitState: {
        if (!access_.Serves(row.index)) return NotServed;
        const auto latest = access_.Latest(row.index);
        return StateCode(latest ? latest->state : UnitState::Unchecked);
      }
      case Field::ServiceVersion:
        return TextRegister(TOLVAR_VERSION_TEXT, row.count, offset);
      case Field::Output:
      case Field::Input:
        break;
    }
    return 0;
  }

  uint8_t ReadRegisters(Table table) {
    if (frame_.pduSize != 5) return IllegalValue;
    const uint16_t first = Word(frame_.pdu + 1);
    const uint16_t count = Word(frame_.pdu + 3);
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) return IllegalValue;
    if (!Mapped(table, first, count)) return IllegalAddress;
    UnitSnapshot unit;
    if (mapUnit_ == MapUnit::Board) {
      if (const uint8_t exception = access_.Read(frame_.unit, unit)) return exception;
    }
    pdu_.Byte(function_);
    pdu_.Byte(static_cast<uint8_t>(count * 2));
    for (unsigned i = 0; i < count; ++i) {
      const uint16_t address = static_cast<uint16_t>(first + i);
      const MapRow* row = RowAt(mapUnit_, table, address, options_.upgradeAllowed);
      uint8_t exception = 0;
      const uint16_t value = RegisterValue(*row, address, unit, exception);
      if (exception != 0) return exception;
      pdu_.Word(value);
    }
    return 0;
  }

  // The request's first bytes again: FC5 and FC6 answer with their request, FC15 and FC16 with
  // its address and quantity.
  void Echo(std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) pdu_.Byte(frame_.pdu[i]);
  }

  uint8_t SetOutputs(uint8_t mask, uint8_t value) {
    Command command;
    command.kind = mask == 0xFF ? CommandKind::SetDout : CommandKind::SetDoutBits;
    command.mask = mask;
    command.value = value;
    return access_.Run(frame_.unit, command);
  }

  uint8_t WriteCoil() {
    if (frame_.pduSize != 5) return IllegalValue;
    const uint16_t address = Word(frame_.pdu + 1);
    const uint16_t value = Word(frame_.pdu + 3);
    if (value != 0xFF00 && value != 0x0000) return IllegalValue;
    if (!Mapped(Table::Coils, address, 1)) return IllegalAddress;
    const uint8_t mask = static_cast<uint8_t>(1u << address);
    if (const uint8_t exception = SetOutputs(mask, value == 0xFF00 ? mask : 0)) return exception;
    Echo(5);
    return 0;
  }

  uint8_t WriteCoils() {
    if (frame_.pduSize < 6) return IllegalValue;
    const uint16_t first = Word(frame_.pdu + 1);
    const uint16_t count = Word(frame_.pdu + 3);
    const std::size_t bytes = frame_.pdu[5];
    if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7u) / 8 ||
        frame_.pduSize != 6 + bytes) {
      return IllegalValue;
    }
    if (!Mapped(Table::Coils, first, count)) return IllegalAddress;
    uint8_t mask = 0;
    uint8_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned output = first + i;
      mask = static_cast<uint8_t>(mask | 1u << output);
      if ((frame_.pdu[6 + i / 8] >> (i % 8)) & 1)
        value = static_cast<uint8_t>(value | 1u << output);
    }
    if (const uint8_t exception = SetOutputs(mask, value)) return exception;
    Echo(5);
    return 0;
  }

  // A register's write as a command; false (with exception) for a value the register refuses.
  // A write that carries nothing out leaves command.kind Read.
  bool Planned(const MapRow& row, uint16_t value, Command& command, uint8_t& exception) const {
    command = Command{};
    switch (row.field) {
      case Field::OutputByte:
      case Field::DefaultByte:
        if (value > 0xFF) break;
        command.kind =
            row.field == Field::OutputByte ? CommandKind::SetDout : CommandKind::SetDefault;
        command.value = static_cast<uint8_t>(value);
        return true;
      case Field::CounterAction:
        if (value == NoAction) return true;
        if (value > CounterDebounceDisable) break;
        command.kind = CommandKind::Counter;
        command.counter = row.index;
        command.action = value;
        return true;
      case Field::Upgrade:
        if (value > 1) break;
        if (value == 1) command.kind = CommandKind::Upgrade;
        return true;
      default:
        break;
    }
    exception = IllegalValue;
    return false;
  }

  // Each value checked before any is carried out; then one command each, in address order,
  // up to the first the board does not take.
  uint8_t WriteValues(uint16_t first, const uint8_t* values, unsigned count) {
    if (!Mapped(Table::HoldingRegisters, first, count)) return IllegalAddress;
    std::vector<Command> commands;
    for (unsigned i = 0; i < count; ++i) {
      const uint16_t address = static_cast<uint16_t>(first + i);
      const MapRow* row =
          RowAt(mapUnit_, Table::HoldingRegisters, address, options_.upgradeAllowed);
      Command command;
      uint8_t exception = 0;
      if (!Planned(*row, Word(values + 2 * i), command, exception)) return exception;
      if (command.kind != CommandKind::Read) commands.push_back(command);
    }
    for (const Command& command : commands) {
      if (const uint8_t exception = access_.Run(frame_.unit, command)) return exception;
    }
    return 0;
  }

  uint8_t WriteRegister() {
    if (frame_.pduSize != 5) return IllegalValue;
    if (const uint8_t exception = WriteValues(Word(frame_.pdu + 1), frame_.pdu + 3, 1)) {
      return exception;
    }
    Echo(5);
    return 0;
  }

  uint8_t WriteRegisters() {
    if (frame_.pduSize < 6) return IllegalValue;
    const uint16_t first = Word(frame_.pdu + 1);
    const uint16_t count = Word(frame_.pdu + 3);
    const std::size_t bytes = frame_.pdu[5];
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != count * 2u ||
        frame_.pduSize != 6 + bytes) {
      return IllegalValue;
    }
    if (const uint8_t exception = WriteValues(first, frame_.pdu + 6, count)) return exception;
    Echo(5);
    return 0;
  }

  const Frame& frame_;
  UnitAccess& access_;
  const AnswerOptions& options_;
  Writer& pdu_;
  const uint8_t function_;
  const MapUnit mapUnit_;
};

}  // namespace

uint16_t StateCode(UnitState state) { return static_cast<uint16_t>(state); }

uint8_t ReadException(const UnitSnapshot& snapshot) {
  switch (snapshot.state) {
    case UnitState::Present:
      return snapshot.readResult == ResultOk && snapshot.hasValues ? 0 : DeviceFailure;
    case UnitState::NotAnswering:
      return DeviceFailure;
    default:
      return TargetFailed;  // not found, in use, not opened, not yet tried
  }
}

uint8_t CommandException(const CommandDone& done) {
  if (done.stopped) return DeviceFailure;
  if (!done.outcome.sent) {
    return done.outcome.state == UnitState::NotAnswering ? DeviceFailure : TargetFailed;
  }
  return done.outcome.result == ResultOk ? 0 : DeviceFailure;
}

std::size_t Answer(const Frame& frame, UnitAccess& access, const AnswerOptions& options,
                   uint8_t* out, std::size_t capacity) {
  if (capacity < MostFrameSize || frame.pduSize < 1) return 0;
  Writer pdu(out + HeaderSize, MostFrameSize - HeaderSize);
  Request request(frame, access, options, pdu);
  const uint8_t exception = request.Carry();
  std::size_t pduSize = pdu.Size();
  if (exception != 0) {  // in place of whatever of the answer was written
    out[HeaderSize] = static_cast<uint8_t>(frame.pdu[0] | 0x80);
    out[HeaderSize + 1] = exception;
    pduSize = 2;
  }
  const std::size_t length = pduSize + 1;  // the unit id and the PDU
  out[0] = static_cast<uint8_t>(frame.transaction >> 8);
  out[1] = static_cast<uint8_t>(frame.transaction & 0xFF);
  out[2] = 0;
  out[3] = 0;
  out[4] = static_cast<uint8_t>(length >> 8);
  out[5] = static_cast<uint8_t>(length & 0xFF);
  out[6] = frame.unit;
  return HeaderSize + pduSize;
}

}  // namespace modbus
}  // namespace tolvard
