// SPDX-License-Identifier: MIT
// The Modbus register map of tolvard, in one table: what each unit identifier serves in each of
// the four tables, at which addresses. The handler of requests, the README's table and
// tolvard.conf(5) all follow it; nothing else says where a value lies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvard {
namespace modbus {

// Unit identifiers 1 and 2 are the boards of those units; 255 is the service itself.
constexpr uint8_t ServiceUnitId = 255;

enum class MapUnit { Board, Service };
enum class Table { Coils, DiscreteInputs, InputRegisters, HoldingRegisters };

enum class Field {
  Output,          // coil n: output n (FC1, FC5, FC15)
  Input,           // discrete input n: input n (FC2)
  InputWord,       // the sixteen inputs as one word, input 0 in bit 0
  OutputWord,      // the output byte in the low byte
  Count,           // a counter's count: its high word, then its low word
  VersionText,     // UTF-8, two bytes a register (the first in the high byte), zero-padded
  DetailText,      // the same, for the firmware detail
  OutputByte,      // holding: read and write the output byte (0-255)
  DefaultByte,     // holding: the default byte set through the service (04 while unknown)
  CounterAction,   // holding: write an action code (0-8); reads NoAction
  Upgrade,         // holding: write 1 to ask for the firmware upgrade; only with allow-upgrade
  UnitState,       // service: a unit's state code (StateCode)
  ServiceVersion,  // service: tolvard's version as text
};

struct MapRow {
  MapUnit unit;
  Table table;
  uint16_t first;  // address of the row's first coil, input or register
  uint16_t count;  // how many
  Field field;
  int index;         // the counter (Count, CounterAction) or the unit (UnitState); else 0
  const char* what;  // for people: the README's and the manual's words
};

// What reading a counter's action register gives, and writing it does: nothing. A client that
// writes back a block it has read carries out no action.
constexpr uint16_t NoAction = 0xFFFF;
// What the service's state register of a unit it does not serve reads.
constexpr uint16_t NotServed = 0xFFFF;

inline constexpr MapRow RegisterMap[] = {
    {MapUnit::Board, Table::Coils, 0, 8, Field::Output, 0, "outputs 0-7 (FC1; FC5, FC15)"},
    {MapUnit::Board, Table::DiscreteInputs, 0, 16, Field::Input, 0, "inputs 0-15 (FC2)"},
    {MapUnit::Board, Table::InputRegisters, 0, 1, Field::InputWord, 0,
     "the inputs as one word, input 0 in bit 0"},
    {MapUnit::Board, Table::InputRegisters, 1, 1, Field::OutputWord, 0, "the output byte"},
    {MapUnit::Board, Table::InputRegisters, 2, 2, Field::Count, 0,
     "counter 0: high word, low word"},
    {MapUnit::Board, Table::InputRegisters, 4, 2, Field::Count, 1,
     "counter 1: high word, low word"},
    {MapUnit::Board, Table::InputRegisters, 6, 16, Field::VersionText, 0,
     "firmware version, UTF-8 text, zero-padded"},
    {MapUnit::Board, Table::InputRegisters, 22, 16, Field::DetailText, 0,
     "firmware detail, UTF-8 text, zero-padded"},
    {MapUnit::Board, Table::HoldingRegisters, 0, 1, Field::OutputByte, 0,
     "the output byte, 0-255 (FC3; FC6, FC16)"},
    {MapUnit::Board, Table::HoldingRegisters, 1, 1, Field::DefaultByte, 0,
     "the default output byte, 0-255; reading it while unknown answers 04"},
    {MapUnit::Board, Table::HoldingRegisters, 2, 1, Field::CounterAction, 0,
     "counter 0 action: write 0-8; reads 65535, and writing 65535 does nothing"},
    {MapUnit::Board, Table::HoldingRegisters, 3, 1, Field::CounterAction, 1,
     "counter 1 action: the same"},
    {MapUnit::Board, Table::HoldingRegisters, 4, 1, Field::Upgrade, 0,
     "firmware upgrade: write 1 to ask for it; reads 0; there only with allow-upgrade"},
    {MapUnit::Service, Table::InputRegisters, 0, 1, Field::UnitState, 1,
     "unit 1's state code; 65535 when not served"},
    {MapUnit::Service, Table::InputRegisters, 1, 1, Field::UnitState, 2,
     "unit 2's state code; 65535 when not served"},
    {MapUnit::Service, Table::InputRegisters, 2, 8, Field::ServiceVersion, 0,
     "tolvard's version, text as above"},
};

// The row holding address of that table, or null when none does (or it is the upgrade
// register and the upgrade is not allowed).
const MapRow* RowAt(MapUnit unit, Table table, uint16_t address, bool upgradeAllowed);

}  // namespace modbus
}  // namespace tolvard
