// SPDX-License-Identifier: MIT
#include "register_map.h"

namespace tolvard {
namespace modbus {

const MapRow* RowAt(MapUnit unit, Table table, uint16_t address, bool upgradeAllowed) {
  for (const MapRow& row : RegisterMap) {
    if (row.unit != unit || row.table != table) continue;
    if (address < row.first || address - row.first >= row.count) continue;
    if (row.field == Field::Upgrade && !upgradeAllowed) return nullptr;
    return &row;
  }
  return nullptr;
}

}  // namespace modbus
}  // namespace tolvard
