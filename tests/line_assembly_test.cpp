// SPDX-License-Identifier: MIT
// Line assembly on its own: bytes in, reply lines and verdict out.
#include "link/line_assembly.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/session.h"

namespace {

struct Lines {
  char storage[ReplyLineCount][ReplyLineCapacity] = {};
  char* table[ReplyLineCount] = {storage[0], storage[1], storage[2]};
};

struct Outcome {
  bool complete;
  int32_t result;
  std::string echo, status, data;
};

// Feeds each read in turn, as the transaction would, and stops once the reply is complete.
Outcome Assemble(const std::vector<std::string>& reads, int expectData) {
  Lines lines;
  LineAssembly state;
  for (const std::string& read : reads) {
    char buffer[ReceiveBufferCapacity] = {};
    std::memcpy(buffer, read.data(), std::min(read.size(), ReceiveReadLimit));
    AssembleReplyBytes(state, buffer, ReceiveBufferCapacity, lines.table, expectData);
    if (state.complete) break;
  }
  return {state.complete, state.result, lines.storage[0], lines.storage[1], lines.storage[2]};
}

struct Case {
  const char* name;
  std::vector<std::string> reads;
  int expectData;
  Outcome want;
};

class LineAssemblyCases : public ::testing::TestWithParam<Case> {};

TEST_P(LineAssemblyCases, YieldsLinesAndVerdict) {
  const Case& c = GetParam();
  const Outcome got = Assemble(c.reads, c.expectData);
  EXPECT_EQ(got.complete, c.want.complete);
  EXPECT_EQ(got.result, c.want.result);
  EXPECT_EQ(got.echo, c.want.echo);
  EXPECT_EQ(got.status, c.want.status);
  EXPECT_EQ(got.data, c.want.data);
}

const std::string k31(31, 'd');

INSTANTIATE_TEST_SUITE_P(
    Replies, LineAssemblyCases,
    ::testing::Values(
        Case{"SettingEchoAndOk", {"AT+X\r\nOK\r\n"}, 0, {true, ResultOk, "AT+X", "OK", ""}},
        Case{"QueryInOneRead",
             {"AT+Q\r\nOK\r\nDATA\r\n"},
             1,
             {true, ResultOk, "AT+Q", "OK", "DATA"}},
        Case{"QueryDataInLaterRead",
             {"AT+Q\r\nOK\r\n", "DATA\r\n"},
             1,
             {true, ResultOk, "AT+Q", "OK", "DATA"}},
        Case{"QueryWaitsForData", {"AT+Q\r\nOK\r\n"}, 1, {false, ResultOk, "AT+Q", "OK", ""}},
        Case{"LineSplitOverReads",
             {"AT+", "Q\r", "\nO", "K\r\nDA", "TA", "\r"},
             1,
             {true, ResultOk, "AT+Q", "OK", "DATA"}},
        Case{"CrAlone", {"E\rOK\rD\r"}, 1, {true, ResultOk, "E", "OK", "D"}},
        Case{"LfAlone", {"E\nOK\nD\n"}, 1, {true, ResultOk, "E", "OK", "D"}},
        Case{"LfCr", {"E\n\rOK\n\rD\n\r"}, 1, {true, ResultOk, "E", "OK", "D"}},
        Case{"RunsOfLineEnds",
             {"\r\n\r\nE\r\r\n\n\rOK\n\n\n\rD\r"},
             1,
             {true, ResultOk, "E", "OK", "D"}},
        Case{"LowerCaseStatus", {"E\r\nok\r\nD\r\n"}, 1, {true, ResultBadReply, "E", "ok", ""}},
        Case{"TrailingBlankStatus",
             {"E\r\nOK \r\nD\r\n"},
             1,
             {true, ResultBadReply, "E", "OK ", ""}},
        Case{"ErrorStatus", {"E\r\nERROR\r\n"}, 0, {true, ResultBadReply, "E", "ERROR", ""}},
        Case{"StatusPrefixOfOk", {"E\r\nO\r\n"}, 0, {true, ResultBadReply, "E", "O", ""}},
        Case{"BytesAfterCompletionIgnored",
             {"E\r\nOK\r\nJUNK\r\n"},
             0,
             {true, ResultOk, "E", "OK", ""}},
        Case{"ZeroByteEndsTheRead",
             {std::string("E\r\n\0ERR\r\n", 9), "OK\r\n"},
             0,
             {true, ResultOk, "E", "OK", ""}},
        Case{"Data31Kept", {"E\r\nOK\r\n" + k31 + "\r\n"}, 1, {true, ResultOk, "E", "OK", k31}},
        Case{"OverlongDataKeepsFirst31",
             {"E\r\nOK\r\n" + k31, "XYZ\r\n"},
             1,
             {true, ResultOk, "E", "OK", k31}},
        Case{"OverlongStatusIsNotOk",
             {"E\r\nOK" + std::string(40, ' '), "\r\n"},
             0,
             {true, ResultBadReply, "E", "OK" + std::string(29, ' '), ""}},
        Case{"OverlongEchoCountsAsOneLine",
             {std::string(50, 'e'), "\r\nOK\r\n"},
             0,
             {true, ResultOk, std::string(31, 'e'), "OK", ""}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(LineAssembly, StopsAtCapacityWithoutZeroByte) {
  Lines lines;
  LineAssembly state;
  const char bytes[4] = {'E', 'C', 'H', 'O'};  // no terminator inside the capacity
  AssembleReplyBytes(state, bytes, sizeof bytes, lines.table, 0);
  EXPECT_EQ(state.position, 4);
  EXPECT_FALSE(state.complete);
}

}  // namespace
