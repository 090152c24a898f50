// SPDX-License-Identifier: MIT
// tolvard's Modbus requests under arbitrary bytes on a connection: frames taken one after the
// other as the server takes them, each answered against a stand-in of the units. No read or
// write past a buffer, no answer over a frame's most size, a header that matches the request,
// only the exceptions the front-end gives, and no command from a read or a read-only server.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../service/modbus_fixture.h"
#include "modbus_frame.h"
#include "modbus_request.h"
#include "register_map.h"

using namespace tolvard::modbus;

namespace {

bool KnownException(uint8_t code) {
  return code == IllegalFunction || code == IllegalAddress || code == IllegalValue ||
         code == DeviceFailure || code == DeviceBusy || code == TargetFailed;
}

bool IsWrite(uint8_t function) {
  return function == 5 || function == 6 || function == 15 || function == 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the switches and what the units answer; the rest is the stream.
  const uint8_t choice = data[0];
  AnswerOptions options;
  options.readOnly = (choice & 1) != 0;
  options.upgradeAllowed = (choice & 2) != 0;
  FixtureAccess access;
  const uint8_t exceptions[] = {0, DeviceFailure, TargetFailed, DeviceBusy};
  access.readException = exceptions[(choice >> 2) & 3];
  access.runException = exceptions[(choice >> 4) & 3];
  if ((choice & 0x40) != 0) access.units.erase(2);
  if ((choice & 0x80) != 0) access.units[1].defaultSet = 0x5A;

  const uint8_t* stream = data + 1;
  std::size_t left = size - 1;
  for (;;) {
    Frame frame;
    std::size_t frameSize = 0;
    std::string why;
    const FrameCheck check = CheckFrame(stream, left, frame, frameSize, why);
    if (check != FrameCheck::Complete) {
      if (check == FrameCheck::Malformed && why.empty()) std::abort();
      break;
    }
    if (frameSize > left || frameSize > MostFrameSize || frame.pduSize + HeaderSize != frameSize) {
      std::abort();
    }
    // The request alone in a buffer of its own size, so a read past it is seen.
    uint8_t* request = static_cast<uint8_t*>(std::malloc(frameSize));
    std::memcpy(request, stream, frameSize);
    frame.pdu = request + HeaderSize;
    const std::size_t commandsBefore = access.commands.size();
    uint8_t* out = static_cast<uint8_t*>(std::malloc(MostFrameSize));
    const std::size_t answer = Answer(frame, access, options, out, MostFrameSize);
    const uint8_t function = frame.pdu[0];
    if (answer < HeaderSize + 2 || answer > MostFrameSize) std::abort();
    if (out[0] != request[0] || out[1] != request[1] || out[2] != 0 || out[3] != 0 ||
        static_cast<std::size_t>(out[4] << 8 | out[5]) != answer - HeaderSize + 1 ||
        out[6] != frame.unit) {
      std::abort();
    }
    const bool exception = out[HeaderSize] == (function | 0x80);
    if (!exception && out[HeaderSize] != function) std::abort();
    if (exception && (answer != HeaderSize + 2 || !KnownException(out[HeaderSize + 1]))) {
      std::abort();
    }
    const bool commanded = access.commands.size() != commandsBefore;
    if (commanded && (!IsWrite(function) || options.readOnly || frame.unit == ServiceUnitId)) {
      std::abort();
    }
    std::free(out);
    std::free(request);
    stream += frameSize;
    left -= frameSize;
  }
  return 0;
}
