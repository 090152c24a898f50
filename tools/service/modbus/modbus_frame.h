// SPDX-License-Identifier: MIT
// Modbus TCP framing: the 7-byte header (transaction, protocol, length, unit identifier) and
// the PDU the length field bounds. A header that cannot start a good frame is found as soon as
// its 7 bytes are there, so a broken stream is never read on into the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvard {
namespace modbus {

constexpr std::size_t HeaderSize = 7;       // the length field counts the unit id and the PDU
constexpr std::size_t MostFrameSize = 260;  // header and the longest PDU (253 bytes)

struct Frame {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  const uint8_t* pdu = nullptr;  // into the bytes looked at
  std::size_t pduSize = 0;       // at least 1: the function code
};

enum class FrameCheck { Complete, Partial, Malformed };

// Looks at the bytes a connection has received and not yet handled. Complete: frame and size
// (header and PDU) tell the first request. Partial: more bytes are needed. Malformed: why says
// what (a protocol other than 0, a length under 2 or over 254, a unit other than 1, 2 or 255);
// the connection cannot be read on.
FrameCheck CheckFrame(const uint8_t* bytes, std::size_t available, Frame& frame, std::size_t& size,
                      std::string& why);

}  // namespace modbus
}  // namespace tolvard
