// SPDX-License-Identifier: MIT
// The Modbus front-end's own pieces, without a socket or a board: the framing, the answers to
// each function against the register map, the exceptions, and the admitted networks.
#include "modbus_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_network.h"
#include "modbus_fixture.h"
#include "modbus_frame.h"
#include "register_map.h"
#include "tolvar_version.h"

namespace tolvard {
namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& bytes) {
  std::string text;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%s%02X", text.empty() ? "" : " ", b);
    text += two;
  }
  return text;
}

Bytes Parse(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(ModbusFrame, EachHeaderJudgedOnceItsSevenBytesAreThere) {
  struct Case {
    const char* bytes;
    FrameCheck check;
    std::size_t size;  // when complete
  };
  const Case cases[] = {
      {"00 01 00 00 00 06 01", FrameCheck::Partial, 0},              // the header alone
      {"00 01 00 00 00 06 01 02 00 00 00", FrameCheck::Partial, 0},  // a PDU byte short
      {"00 01 00 00 00 06 01 02 00 00 00 10", FrameCheck::Complete, 12},
      {"00 01 00 00 00 02 FF 07 00 01", FrameCheck::Complete, 8},  // the next frame's bytes
      {"00 01 00 07 00 06 01", FrameCheck::Malformed, 0},          // protocol 7
      {"00 01 00 00 00 01 01", FrameCheck::Malformed, 0},          // length 1
      {"00 01 00 00 00 00 01", FrameCheck::Malformed, 0},          // length 0
      {"00 01 00 00 00 FF 01", FrameCheck::Malformed, 0},          // length 255: over 260 in all
      {"00 01 00 00 00 FE 01", FrameCheck::Partial, 0},            // 254: the longest there is
      {"00 01 00 00 00 06 03", FrameCheck::Malformed, 0},          // unit 3
      {"00 01 00 00 00 06 00", FrameCheck::Malformed, 0},          // unit 0
      {"47 45 54 20 2F 20 48", FrameCheck::Malformed, 0},          // "GET / H"
  };
  for (const Case& c : cases) {
    const Bytes bytes = Parse(c.bytes);
    Frame frame;
    std::size_t size = 0;
    std::string why;
    EXPECT_EQ(CheckFrame(bytes.data(), bytes.size(), frame, size, why), c.check) << c.bytes;
    if (c.check == FrameCheck::Complete) {
      EXPECT_EQ(size, c.size) << c.bytes;
      EXPECT_EQ(frame.pduSize, c.size - HeaderSize) << c.bytes;
      EXPECT_EQ(frame.pdu, bytes.data() + HeaderSize);
    }
    if (c.check == FrameCheck::Malformed) {
      EXPECT_FALSE(why.empty()) << c.bytes;
    }
  }
}

// A request's PDU to unit with the fixture's units and those options; the answer's PDU.
struct Exchange {
  FixtureAccess access;
  AnswerOptions options;

  Exchange() {
    unitwatch::UnitSnapshot& one = access.units[1];
    one.din = 0x8001;
    one.dout = 0x0F;
    one.counts[0] = 70000;
    one.counts[1] = 5;
  }

  std::string Ask(uint8_t unit, const std::string& pdu) {
    const Bytes request = Parse(pdu);
    Frame frame;
    frame.transaction = 0x1234;
    frame.unit = unit;
    frame.pdu = request.data();
    frame.pduSize = request.size();
    uint8_t out[MostFrameSize];
    const std::size_t size = Answer(frame, access, options, out, sizeof out);
    EXPECT_GE(size, HeaderSize + 2);
    const Bytes header(out, out + HeaderSize);
    const std::size_t length = size - HeaderSize + 1;
    EXPECT_EQ(Hex(header), Hex({0x12, 0x34, 0, 0, static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length & 0xFF), unit}));
    return Hex(Bytes(out + HeaderSize, out + size));
  }
};

TEST(ModbusAnswer, ReadsFollowTheRegisterMap) {
  struct Case {
    uint8_t unit;
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {1, "01 00 00 00 08", "01 01 0F"},
      {1, "01 00 02 00 03", "01 01 03"},  // outputs 2, 3 and 4
      {1, "01 00 07 00 02", "81 02"},     // output 8 is not there
      {1, "01 00 00 00 00", "81 03"},
      {1, "01 00 09 07 D1", "81 03"},  // 2001 bits: the quantity is judged before the address
      {1, "01 00 00 00", "81 03"},     // a byte short
      {1, "02 00 00 00 10", "02 02 01 80"},
      {1, "02 00 0F 00 01", "02 01 01"},
      {1, "02 00 0F 00 02", "82 02"},
      {1, "04 00 00 00 06", "04 0C 80 01 00 0F 00 01 11 70 00 00 00 05"},
      {1, "04 00 06 00 03", "04 06 31 2E 31 2E 30 00"},  // "1.1.0"
      {1, "04 00 16 00 02", "04 04 73 69 6D 00"},        // "sim"
      {1, "04 00 25 00 01", "04 02 00 00"},              // the detail's last register
      {1, "04 00 26 00 01", "84 02"},
      {1, "04 00 00 00 7E", "84 03"},  // 126 registers
      {1, "03 00 00 00 01", "03 02 00 0F"},
      {1, "03 00 01 00 01", "83 04"},  // the default is not known
      {1, "03 00 02 00 02", "03 04 FF FF FF FF"},
      {1, "03 00 02 00 03", "83 02"},  // no upgrade register without allow-upgrade
      {255, "04 00 00 00 02", "04 04 00 01 00 01"},
      {255, "04 00 0A 00 01", "84 02"},
      {255, "01 00 00 00 01", "81 01"},
      {1, "07", "87 01"},
      {1, "2B 0E 01 00", "AB 01"},
  };
  for (const Case& c : cases) {
    Exchange exchange;
    exchange.options.upgradeAllowed = false;
    EXPECT_EQ(exchange.Ask(c.unit, c.request), c.answer) << c.request;
    EXPECT_TRUE(exchange.access.commands.empty()) << c.request;
  }
}

TEST(ModbusAnswer, WritesBecomeTheOwnersCommandsAfterEveryValueIsChecked) {
  struct Case {
    const char* request;
    const char* answer;
    const char* commands;  // kind:value/mask/counter/action, space-separated
    bool upgrade;
  };
  const Case cases[] = {
      {"05 00 01 FF 00", "05 00 01 FF 00", "bits:02/02", false},
      {"05 00 00 00 00", "05 00 00 00 00", "bits:00/01", false},
      {"05 00 01 12 34", "85 03", "", false},
      {"05 00 08 FF 00", "85 02", "", false},
      {"0F 00 00 00 08 01 A5", "0F 00 00 00 08", "dout:A5", false},
      {"0F 00 04 00 02 01 01", "0F 00 04 00 02", "bits:10/30", false},
      {"0F 00 00 00 08 02 A5 00", "8F 03", "", false},  // the byte count disagrees
      {"0F 00 07 00 02 01 03", "8F 02", "", false},
      {"06 00 00 01 00", "86 03", "", false},
      {"06 00 00 00 5A", "06 00 00 00 5A", "dout:5A", false},
      {"06 00 01 00 A5", "06 00 01 00 A5", "default:A5", false},
      {"06 00 02 00 01", "06 00 02 00 01", "counter:0/1", false},
      {"06 00 03 FF FF", "06 00 03 FF FF", "", false},  // no action
      {"06 00 02 00 09", "86 03", "", false},
      {"06 00 04 00 01", "86 02", "", false},
      {"06 00 04 00 01", "06 00 04 00 01", "upgrade", true},
      {"06 00 04 00 00", "06 00 04 00 00", "", true},
      {"06 00 04 00 02", "86 03", "", true},
      {"10 00 00 00 04 08 00 12 00 34 FF FF 00 03", "10 00 00 00 04",
       "dout:12 default:34 counter:1/3", false},
      {"10 00 00 00 02 04 00 12 01 00", "90 03", "", false},  // none of it carried out
      {"10 00 00 00 02 04 00 12", "90 03", "", false},
      {"10 00 03 00 02 04 00 01 00 01", "90 02", "", false},
  };
  for (const Case& c : cases) {
    Exchange exchange;
    exchange.options.upgradeAllowed = c.upgrade;
    EXPECT_EQ(exchange.Ask(1, c.request), c.answer) << c.request;
    std::string commands;
    char text[32];
    for (const Command& command : exchange.access.commands) {
      switch (command.kind) {
        case CommandKind::SetDout:
          std::snprintf(text, sizeof text, "dout:%02X", command.value);
          break;
        case CommandKind::SetDoutBits:
          std::snprintf(text, sizeof text, "bits:%02X/%02X", command.value, command.mask);
          break;
        case CommandKind::SetDefault:
          std::snprintf(text, sizeof text, "default:%02X", command.value);
          break;
        case CommandKind::Counter:
          std::snprintf(text, sizeof text, "counter:%d/%d", command.counter, command.action);
          break;
        case CommandKind::Upgrade:
          std::snprintf(text, sizeof text, "upgrade");
          break;
        default:
          std::snprintf(text, sizeof text, "other");
      }
      commands += (commands.empty() ? "" : " ") + std::string(text);
    }
    EXPECT_EQ(commands, c.commands) << c.request;
  }
}

TEST(ModbusAnswer, TheUnitsStateAndTheSwitchesAnswerAsExceptions) {
  {
    Exchange exchange;
    exchange.options.readOnly = true;
    EXPECT_EQ(exchange.Ask(1, "05 00 01 FF 00"), "85 01");
    EXPECT_EQ(exchange.Ask(1, "10 00 00 00 01 02 00 01"), "90 01");
    EXPECT_EQ(exchange.Ask(1, "03 00 00 00 01"), "03 02 00 0F");  // reads go on
    EXPECT_TRUE(exchange.access.commands.empty());
  }
  {
    Exchange exchange;
    exchange.access.units.erase(2);  // not served
    EXPECT_EQ(exchange.Ask(2, "02 00 00 00 01"), "82 0B");
    EXPECT_EQ(exchange.Ask(255, "04 00 00 00 02"), "04 04 00 01 FF FF");
    exchange.access.units[1].state = unitwatch::UnitState::NotFound;
    EXPECT_EQ(exchange.Ask(255, "04 00 00 00 01"), "04 02 00 02");
    EXPECT_EQ(exchange.Ask(1, "02 00 00 00 01"), "82 0B");
    exchange.access.units[1].state = unitwatch::UnitState::NotAnswering;
    EXPECT_EQ(exchange.Ask(1, "01 00 00 00 01"), "81 04");
    // The service's own version, whatever the board's state.
    std::string version = "04 10";
    for (std::size_t i = 0; i < 16; ++i) {
      char byte[4];
      const std::string text = TOLVAR_VERSION_TEXT;
      std::snprintf(byte, sizeof byte, " %02X",
                    i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
      version += byte;
    }
    EXPECT_EQ(exchange.Ask(255, "04 00 02 00 08"), version);
  }
  {
    Exchange exchange;
    exchange.access.runException = DeviceBusy;
    EXPECT_EQ(exchange.Ask(1, "06 00 00 00 01"), "86 06");
    exchange.access.units[1].defaultSet = 0x33;  // set through the service: now it is known
    EXPECT_EQ(exchange.Ask(1, "03 00 00 00 02"), "03 04 00 0F 00 33");
  }
}

TEST(ModbusAnswer, StatesAndOutcomesAsExceptions) {
  using unitwatch::UnitState;
  struct ReadCase {
    UnitState state;
    int32_t result;
    bool values;
    uint8_t exception;
  };
  const ReadCase reads[] = {
      {UnitState::Present, ResultOk, true, 0},
      {UnitState::Present, ResultBadReply, true, DeviceFailure},
      {UnitState::Present, ResultOk, false, DeviceFailure},
      {UnitState::NotAnswering, ResultCommError, false, DeviceFailure},
      {UnitState::NotFound, ResultOk, false, TargetFailed},
      {UnitState::InUse, ResultOk, false, TargetFailed},
      {UnitState::OpenFailed, ResultOk, false, TargetFailed},
      {UnitState::Unchecked, ResultOk, false, TargetFailed},
  };
  for (const ReadCase& c : reads) {
    unitwatch::UnitSnapshot s;
    s.state = c.state;
    s.readResult = c.result;
    s.hasValues = c.values;
    EXPECT_EQ(ReadException(s), c.exception) << static_cast<int>(c.state);
  }
  struct DoneCase {
    bool stopped, sent;
    int32_t result;
    UnitState state;
    uint8_t exception;
  };
  const DoneCase dones[] = {
      {false, true, ResultOk, UnitState::Present, 0},
      {false, true, ResultBadReply, UnitState::Present, DeviceFailure},
      {false, true, ResultCommError, UnitState::NotAnswering, DeviceFailure},
      {false, false, ResultOk, UnitState::NotFound, TargetFailed},
      {false, false, ResultOk, UnitState::InUse, TargetFailed},
      {false, false, ResultOk, UnitState::NotAnswering, DeviceFailure},
      {true, false, ResultOk, UnitState::Present, DeviceFailure},
  };
  for (const DoneCase& c : dones) {
    CommandDone done;
    done.stopped = c.stopped;
    done.outcome.sent = c.sent;
    done.outcome.result = c.result;
    done.outcome.state = c.state;
    EXPECT_EQ(CommandException(done), c.exception) << c.sent << " " << c.result;
  }
}

TEST(ModbusAnswer, NothingWrittenIntoTooSmallABuffer) {
  FixtureAccess access;
  const Bytes request = Parse("01 00 00 00 08");
  Frame frame;
  frame.unit = 1;
  frame.pdu = request.data();
  frame.pduSize = request.size();
  uint8_t out[MostFrameSize - 1] = {};
  EXPECT_EQ(Answer(frame, access, AnswerOptions{}, out, sizeof out), 0u);
  EXPECT_EQ(out[0], 0);
}

TEST(ModbusMap, RowsOfATableNeitherOverlapNorLeaveGaps) {
  for (MapUnit unit : {MapUnit::Board, MapUnit::Service}) {
    for (Table table :
         {Table::Coils, Table::DiscreteInputs, Table::InputRegisters, Table::HoldingRegisters}) {
      unsigned next = 0;
      for (const MapRow& row : RegisterMap) {
        if (row.unit != unit || row.table != table) continue;
        EXPECT_EQ(row.first, next) << row.what;
        EXPECT_GT(row.count, 0) << row.what;
        next = row.first + row.count;
        EXPECT_EQ(RowAt(unit, table, row.first, true), &row) << row.what;
      }
      EXPECT_EQ(RowAt(unit, table, static_cast<uint16_t>(next), true), nullptr);
    }
  }
}

sockaddr_storage Peer(const char* text) {
  sockaddr_storage peer{};
  auto* four = reinterpret_cast<sockaddr_in*>(&peer);
  auto* six = reinterpret_cast<sockaddr_in6*>(&peer);
  if (inet_pton(AF_INET, text, &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &six->sin6_addr), 1) << text;
    six->sin6_family = AF_INET6;
  }
  return peer;
}

TEST(ClientNetworks, PeersAdmittedByPrefix) {
  struct Case {
    const char* network;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"192.168.4.0/24", "192.168.4.200", true},
      {"192.168.4.0/24", "192.168.5.1", false},
      {"192.168.4.0/23", "192.168.5.1", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // IPv4 through an IPv6 socket
      {"::ffff:127.0.0.0/104", "127.0.0.1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      {"::/0", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    ClientNetwork network;
    std::string error;
    ASSERT_TRUE(ParseClientNetwork(c.network, network, error)) << c.network << ": " << error;
    EXPECT_EQ(Admitted({network}, Peer(c.peer)), c.admitted) << c.network << " " << c.peer;
  }
  EXPECT_TRUE(Admitted(LoopbackNetworks(), Peer("127.8.9.10")));
  EXPECT_TRUE(Admitted(LoopbackNetworks(), Peer("::1")));
  EXPECT_FALSE(Admitted(LoopbackNetworks(), Peer("192.168.1.1")));
  EXPECT_FALSE(Admitted({}, Peer("127.0.0.1")));
}

TEST(ClientNetworks, BadNetworksRefusedSayingWhy) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"192.168.4.7/24", "'192.168.4.7/24' has bits set below its prefix of 24"},
      {"192.168.4.0/33", "'192.168.4.0/33': the prefix must be 0 to 32"},
      {"fd00::/129", "'fd00::/129': the prefix must be 0 to 128"},
      {"10.0.0.0/", "'10.0.0.0/': the prefix must be 0 to 32"},
      {"10.0.0.0/-1", "'10.0.0.0/-1': the prefix must be 0 to 32"},
      {"10.0.0.0/8x", "'10.0.0.0/8x': the prefix must be 0 to 32"},
      {"localhost", "'localhost' is not a network: an IPv4 or IPv6 address, then /BITS"},
      {"", "'' is not a network: an IPv4 or IPv6 address, then /BITS"},
  };
  for (const Case& c : cases) {
    ClientNetwork network;
    std::string error;
    EXPECT_FALSE(ParseClientNetwork(c.text, network, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace modbus
}  // namespace tolvard
