// SPDX-License-Identifier: MIT
#include "modbus_frame.h"

#include "register_map.h"

namespace tolvard {
namespace modbus {

FrameCheck CheckFrame(const uint8_t* bytes, std::size_t available, Frame& frame, std::size_t& size,
                      std::string& why) {
  if (available < HeaderSize) return FrameCheck::Partial;
  const unsigned protocol = bytes[2] << 8 | bytes[3];
  const std::size_t length = static_cast<std::size_t>(bytes[4] << 8 | bytes[5]);
  const uint8_t unit = bytes[6];
  if (protocol != 0) {
    why = "protocol " + std::to_string(protocol) + ", not Modbus (0)";
    return FrameCheck::Malformed;
  }
  if (length < 2 || length > MostFrameSize - HeaderSize + 1) {
    why = "length " + std::to_string(length) + ", outside 2 to " +
          std::to_string(MostFrameSize - HeaderSize + 1);
    return FrameCheck::Malformed;
  }
  if (unit != 1 && unit != 2 && unit != ServiceUnitId) {
    why = "unit " + std::to_string(unit) + ", not 1, 2 or 255";
    return FrameCheck::Malformed;
  }
  const std::size_t whole = HeaderSize - 1 + length;
  if (available < whole) return FrameCheck::Partial;
  frame.transaction = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  frame.unit = unit;
  frame.pdu = bytes + HeaderSize;
  frame.pduSize = length - 1;
  size = whole;
  return FrameCheck::Complete;
}

}  // namespace modbus
}  // namespace tolvard
