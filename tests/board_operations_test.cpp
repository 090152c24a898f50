// SPDX-License-Identifier: MIT
// The eight board operations through the exports, against a simulated board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using boardsim::BoardBehaviour;
using boardsim::Firmware;

// Runs the exported operations on a handle opened for unit 1 and checks the result code, the
// caller's output variables and the command line the simulated board received. Every test gets its
// own board, started before the handle is opened because the open has to find it. Tests that
// depend on a particular reply first install a behaviour through one of the helpers, and it stays
// in force for later calls until another replaces it. Where a reply carries no trace of an effect,
// the test looks into the simulated firmware's state instead.
class BoardOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = testsupport::StartBoard(1);
    handle_ = OpenRudo(1);
    // A fatal failure here skips the test body, but TearDown still runs and then passes
    // INVALID_HANDLE_VALUE to CloseRudo.
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseRudo(handle_); }

  // The board answers every query with this data line.
  void AnswerWith(const std::string& data) {
    // Built afresh on each call, so a status or rewrite set by an earlier helper is not carried
    // along with the new data line.
    BoardBehaviour behaviour;
    behaviour.data = data;
    board_->SetBehaviour(behaviour);
  }
  void RefuseEverything() {
    BoardBehaviour behaviour;
    behaviour.status = "ERROR";
    board_->SetBehaviour(behaviour);
  }
  // Echo and status only: an export that waited for a data line would time out.
  void AnswerWithoutData(const std::string& status) {
    BoardBehaviour behaviour;
    // The status is captured by value because the board calls this after the helper has returned.
    // The second argument, unused here, is left out of the reply.
    behaviour.rewrite = [status](const std::string& line, const std::string&) {
      return line + "\r\n" + status + "\r\n";
    };
    board_->SetBehaviour(behaviour);
  }
  std::string LastLine() {
    const auto lines = board_->ReceivedLines();
    // With nothing received this gives an empty string, so a comparison fails normally instead of
    // calling back() on an empty vector.
    return lines.empty() ? "" : lines.back();
  }
  std::size_t LinesReceived() { return board_->ReceivedLines().size(); }

  // Destroyed only after TearDown has run, so the handle is closed while the board still exists.
  std::unique_ptr<boardsim::PtyBoard> board_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(BoardOperationsTest, OutputByteGoesOutAsTwoUpperCaseDigits) {
  struct {
    uint8_t value;
    // 10 shows the leading zero and the upper-case letter together: it must go out as "0A", not
    // "A" or "0a".
    const char* digits;
  } cases[] = {{0, "00"}, {10, "0A"}, {165, "A5"}, {255, "FF"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SetDout(handle_, c.value), ResultOk);
    EXPECT_EQ(LastLine(), std::string("AT+SETDOPORT=") + c.digits);
    EXPECT_EQ(SetDoutDefault(handle_, c.value), ResultOk);
    EXPECT_EQ(LastLine(), std::string("AT+UPDSETDOPORT=") + c.digits);
    uint8_t read = 0;
    EXPECT_EQ(GetDout(handle_, &read), ResultOk);
    EXPECT_EQ(LastLine(), "AT+GETIOPORT=DOP0");
    EXPECT_EQ(read, c.value);
    // GetDout asks for the current output, so the stored default is read from the firmware itself.
    EXPECT_EQ(board_->WithFirmware([](Firmware& f) { return f.outputDefault; }), c.value);
  }
}

TEST_F(BoardOperationsTest, SettingsEndAtTheStatusLine) {
  AnswerWithoutData("OK");
  EXPECT_EQ(SetDout(handle_, 1), ResultOk);
  EXPECT_EQ(SetDoutDefault(handle_, 1), ResultOk);
  EXPECT_EQ(SetCounter(handle_, 0, CounterStart), ResultOk);
  EXPECT_EQ(UpdateFw(handle_), ResultOk);
  EXPECT_EQ(LastLine(), "AT+FWUPG");
  // The rewrite replaces only the reply: the firmware still acts on the command, so the request is
  // recorded.
  EXPECT_TRUE(board_->WithFirmware([](Firmware& f) { return f.upgradeRequested; }));
  AnswerWith("EXTRA");  // a data line the board adds is not waited for, nor harmful
  EXPECT_EQ(SetDout(handle_, 2), ResultOk);
  // Sent a second time to show that the extra line from the previous exchange is not taken for
  // this call's reply.
  EXPECT_EQ(SetDout(handle_, 3), ResultOk);
}

TEST_F(BoardOperationsTest, StatusOtherThanOkLeavesOutputsUntouched) {
  AnswerWithoutData("ERROR");
  // Non-zero starting values reveal a stray clear as well as a stray write.
  uint8_t byte = 0x77;
  uint16_t word = 0x7777;
  int32_t count = 77;
  wchar_t version[TOLVAR_VERSION_CAPACITY] = L"old";
  wchar_t detail[TOLVAR_VERSION_CAPACITY] = L"old";
  EXPECT_EQ(SetDout(handle_, 1), ResultBadReply);
  EXPECT_EQ(SetDoutDefault(handle_, 1), ResultBadReply);
  EXPECT_EQ(GetDout(handle_, &byte), ResultBadReply);
  EXPECT_EQ(GetDin(handle_, &word), ResultBadReply);
  EXPECT_EQ(GetCounter(handle_, 1, &count), ResultBadReply);
  EXPECT_EQ(SetCounter(handle_, 1, CounterReset), ResultBadReply);
  EXPECT_EQ(GetFwVersion(handle_, version, detail), ResultBadReply);
  EXPECT_EQ(UpdateFw(handle_), ResultBadReply);
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(word, 0x7777);
  EXPECT_EQ(count, 77);
  EXPECT_STREQ(version, L"");  // emptied before the lock was sought
  EXPECT_STREQ(detail, L"");
}

struct DoutCase {
  const char* data;
  int32_t result;
  // Expected in the output even when the result is ResultBadReply.
  uint8_t value;
};

TEST_F(BoardOperationsTest, GetDoutReadsTheFirstHexField) {
  // A field needs '=' followed by a lower-case "0x" and at least one hex digit. Only the low eight
  // bits are kept: 0x1FF gives 255 and 0x100 gives 0, both with ResultOk.
  const DoutCase cases[] = {
      {"DOP0=0x3f", ResultOk, 63},
      {"DOP0=0x3F", ResultOk, 63},
      {"DOP0=0x003F", ResultOk, 63},
      {"=0x1FF", ResultOk, 255},
      {"=0x100", ResultOk, 0},
      {"A=0x12,B=0x34", ResultOk, 0x12},
      {"=0x123456789AB", ResultOk, 0xAB},
      {"DOP0=12", ResultBadReply, 0},
      {"DOP0=0X12", ResultBadReply, 0},
      {"DOP0=0x", ResultBadReply, 0},
      {"DOP0=0xZZ", ResultBadReply, 0},
  };
  for (const DoutCase& c : cases) {
    AnswerWith(c.data);
    // Starts non-zero so that the refused rows prove a write: an OK status without a usable field
    // sets the byte to 0, whereas a status other than OK leaves it alone.
    uint8_t value = 0x5A;
    EXPECT_EQ(GetDout(handle_, &value), c.result) << c.data;
    EXPECT_EQ(value, c.value) << c.data;
  }
}

struct DinCase {
  const char* data;
  int32_t result;
  uint16_t value;
};

TEST_F(BoardOperationsTest, GetDinCombinesTwoFields) {
  // The first field is the low byte and the second the high byte, so 0x12 and 0x34 give 0x3412.
  // Each is cut to eight bits before joining: 0x1FF and 0x100 give 0x00FF. The second '=' must lie
  // at least six characters past the first, the length of "=0x12,". When only the first field can
  // be read, the result is ResultBadReply but its byte is still stored.
  const DinCase cases[] = {
      {"DIP0=0x12,DIP1=0x34", ResultOk, 0x3412},
      {"DIP0=0x5,DIP1=0x34", ResultOk, 0x3405},  // second '=' more than six past the first
      {"=0x12,=0x34", ResultOk, 0x3412},         // exactly six
      {"=0x1FF,=0x100", ResultOk, 0x00FF},
      {"DIP0=0x12", ResultBadReply, 0x0012},   // one field only
      {"=0x12=0x34", ResultBadReply, 0x0012},  // five apart
      {"=0x5=0x34", ResultBadReply, 0x0005},   // four apart
      {"=0x1", ResultBadReply, 0x0001},        // the line ends within six characters
      {"=0x12,=0x", ResultBadReply, 0x0012},
      {"=0x12,=0X34", ResultBadReply, 0x0012},
      {"NONE", ResultBadReply, 0},
      {"=0xZ,=0x12", ResultBadReply, 0},
      {"DIP0=0X12,DIP1=0x34", ResultBadReply, 0x0034},  // "0X" is no field: the next one is first
  };
  for (const DinCase& c : cases) {
    AnswerWith(c.data);
    // Both bytes start non-zero, so an expected 0x0012 also shows that the high byte was cleared.
    uint16_t value = 0xA5A5;
    EXPECT_EQ(GetDin(handle_, &value), c.result) << c.data;
    EXPECT_EQ(value, c.value) << c.data;
  }
}

TEST_F(BoardOperationsTest, GetDinReadsTheBoardsInputs) {
  // Two different bytes, so swapping the fields would show as 0xEFBE.
  board_->WithFirmware([](Firmware& f) { return f.inputs = 0xBEEF; });
  uint16_t value = 0;
  EXPECT_EQ(GetDin(handle_, &value), ResultOk);
  EXPECT_EQ(LastLine(), "AT+GETIOPORT=DIP0,DIP1");
  EXPECT_EQ(value, 0xBEEF);
}

TEST_F(BoardOperationsTest, GetCounterReadsTheCountAtTheStartOfTheLine) {
  struct {
    const char* data;
    int32_t result;
    int32_t value;
  } cases[] = {{"123", ResultOk, 123},
               {"42 pulses", ResultOk, 42},
               {"  -17", ResultOk, -17},
               {"CNT0=5", ResultBadReply, 77},
               {"   ", ResultBadReply, 77},
               {"x1", ResultBadReply, 77},
               {"4294967296", ResultBadReply, 77}};
  for (const auto& c : cases) {
    AnswerWith(c.data);
    // Leading blanks and text after the number are accepted, but a refused line leaves 77 in
    // place, unlike GetDout and GetDin, which write even then. 4294967296 is 2^32: cut to 32 bits
    // it would pass as 0, so it must be refused.
    int32_t value = 77;
    EXPECT_EQ(GetCounter(handle_, 0, &value), c.result) << c.data;
    EXPECT_EQ(value, c.value) << c.data;
  }
}

TEST_F(BoardOperationsTest, GetCounterAsksForTheCounterNamed) {
  // Only counter 1 gets a count, so a call that read the wrong counter would return the other
  // value.
  board_->WithFirmware([](Firmware& f) { return f.counters[1].count = 4321; });
  int32_t value = 0;
  EXPECT_EQ(GetCounter(handle_, 0, &value), ResultOk);
  EXPECT_EQ(LastLine(), "AT+GETCNT=CNT0");
  EXPECT_EQ(value, 0);
  EXPECT_EQ(GetCounter(handle_, 1, &value), ResultOk);
  EXPECT_EQ(LastLine(), "AT+GETCNT=CNT1");
  EXPECT_EQ(value, 4321);
}

TEST_F(BoardOperationsTest, SetCounterSendsEachActionsCommand) {
  // Indexed by the action's number, so the order must follow the constants: entry 4 with counter 1
  // becomes "AT+CFGCNT=CNT1:RISING".
  const char* expected[] = {
      "+RSTCNT=CNT{}",         "+SETCNT=CNT{}:START",     "+SETCNT=CNT{}:STOP",
      "+SETCNT=CNT{}:RESTART", "+CFGCNT=CNT{}:RISING",    "+CFGCNT=CNT{}:FALLING",
      "+CFGCNT=CNT{}:BOTH",    "+SETCNTDEB=CNT{}:ENABLE", "+SETCNTDEB=CNT{}:DISABLE"};
  for (int32_t counter : {0, 1}) {
    for (int32_t action = CounterReset; action <= CounterDebounceDisable; ++action) {
      EXPECT_EQ(SetCounter(handle_, counter, action), ResultOk) << action;
      std::string want = std::string("AT") + expected[action];
      want.replace(want.find("{}"), 2, std::to_string(counter));
      EXPECT_EQ(LastLine(), want);
    }
  }
}

TEST_F(BoardOperationsTest, CounterActionsDriveTheBoardsCounter) {
  auto pulse = [&](int times) {
    for (int i = 0; i < times; ++i)
      board_->WithFirmware([](Firmware& f) {
        f.PulseCounterInput(1);
        return 0;
      });
  };
  auto count = [&] {
    // Starts at -1 so that a failed read cannot pass for a count of 0.
    int32_t value = -1;
    EXPECT_EQ(GetCounter(handle_, 1, &value), ResultOk);
    return value;
  };
  EXPECT_EQ(SetCounter(handle_, 1, CounterStart), ResultOk);
  pulse(3);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(SetCounter(handle_, 1, CounterEdgeBoth), ResultOk);
  pulse(1);
  // With both edges counted a single pulse adds two: 3 + 2 = 5.
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(SetCounter(handle_, 1, CounterStop), ResultOk);
  pulse(4);
  // Stopping keeps the count but ignores the four pulses; the restart below is what returns it to
  // 0.
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(SetCounter(handle_, 1, CounterRestart), ResultOk);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(SetCounter(handle_, 1, CounterDebounceEnable), ResultOk);
  EXPECT_TRUE(board_->WithFirmware([](Firmware& f) { return f.counters[1].debounce; }));
  pulse(2);
  EXPECT_EQ(SetCounter(handle_, 1, CounterReset), ResultOk);
  EXPECT_EQ(count(), 0);
}

TEST_F(BoardOperationsTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  int32_t value = 77;
  // Counters 0 and 1 exist, so 2 and -1 are the nearest values outside the range. For actions
  // these are 9 and -1.
  EXPECT_EQ(GetCounter(handle_, 2, &value), ResultInvalidArgument);
  EXPECT_EQ(GetCounter(handle_, -1, &value), ResultInvalidArgument);
  EXPECT_EQ(SetCounter(handle_, 2, CounterReset), ResultInvalidArgument);
  EXPECT_EQ(SetCounter(handle_, -1, CounterReset), ResultInvalidArgument);
  EXPECT_EQ(SetCounter(handle_, 0, 9), ResultInvalidArgument);
  EXPECT_EQ(SetCounter(handle_, 0, -1), ResultInvalidArgument);
  EXPECT_EQ(GetDout(handle_, nullptr), ResultInvalidArgument);
  EXPECT_EQ(GetDin(handle_, nullptr), ResultInvalidArgument);
  // The handle is tested first.
  EXPECT_EQ(GetCounter(nullptr, 2, nullptr), ResultInvalidHandle);
  EXPECT_EQ(SetCounter(INVALID_HANDLE_VALUE, -1, 9), ResultInvalidHandle);
  EXPECT_EQ(GetDout(nullptr, nullptr), ResultInvalidHandle);
  EXPECT_EQ(GetDin(nullptr, nullptr), ResultInvalidHandle);
  EXPECT_EQ(GetFwVersion(nullptr, nullptr, nullptr), ResultInvalidHandle);
  EXPECT_EQ(value, 77);
  // Zero also shows that opening the handle in SetUp sends no line of its own.
  EXPECT_EQ(LinesReceived(), 0u);
}

TEST_F(BoardOperationsTest, SilentBoardEndsWithCommErrorAndValueUnwritten) {
  BoardBehaviour silent;
  silent.silent = true;
  board_->SetBehaviour(silent);
  int32_t value = 77;
  EXPECT_EQ(GetCounter(handle_, 0, &value), ResultCommError);
  EXPECT_EQ(value, 77);
  // A setting returns no value but still waits for its status line, so silence fails it too.
  EXPECT_EQ(SetDout(handle_, 1), ResultCommError);
}

TEST_F(BoardOperationsTest, FirmwareVersionFields) {
  wchar_t version[TOLVAR_VERSION_CAPACITY];
  wchar_t detail[TOLVAR_VERSION_CAPACITY];
  EXPECT_EQ(GetFwVersion(handle_, version, detail), ResultOk);
  EXPECT_EQ(LastLine(), "AT+FWVER?");
  EXPECT_STREQ(version, L"1.1.0");
  EXPECT_STREQ(detail, L"2026-12-18");
  // The line is split at its first comma, and each part yields what follows its first colon. Later
  // colons and commas belong to the text, so "BUILD:a,b:c" gives "a,b:c". A version already read
  // stays in place when the second part has no colon.
  struct {
    const char* data;
    int32_t result;
    const wchar_t* version;
    const wchar_t* detail;
  } cases[] = {{"FW:2.0:beta,BUILD:a,b:c", ResultOk, L"2.0:beta", L"a,b:c"},
               {"V:,B:x", ResultOk, L"", L"x"},
               {"V:1,B:", ResultOk, L"1", L""},
               {"no colon", ResultBadReply, L"", L""},
               {"a,b:cd", ResultBadReply, L"", L""},
               {"V:1.0,no colon", ResultBadReply, L"1.0", L""},
               // The longest line a reply carries: 31 characters.
               {"V:vvvvvvvvvvvvvvvvvvvvvvvvvv,:d", ResultOk, L"vvvvvvvvvvvvvvvvvvvvvvvvvv", L"d"}};
  for (const auto& c : cases) {
    AnswerWith(c.data);
    // Refilled for each row so that no terminator from the previous one remains: the call must
    // write its own.
    std::wmemset(version, L'#', TOLVAR_VERSION_CAPACITY);
    std::wmemset(detail, L'#', TOLVAR_VERSION_CAPACITY);
    EXPECT_EQ(GetFwVersion(handle_, version, detail), c.result) << c.data;
    EXPECT_STREQ(version, c.version) << c.data;
    EXPECT_STREQ(detail, c.detail) << c.data;
  }
}

TEST_F(BoardOperationsTest, FirmwareVersionArgumentsAndBusy) {
  wchar_t version[TOLVAR_VERSION_CAPACITY] = L"kept";
  wchar_t detail[TOLVAR_VERSION_CAPACITY] = L"kept";
  // One null buffer is enough for refusal, and the other is left as it was.
  EXPECT_EQ(GetFwVersion(handle_, version, nullptr), ResultInvalidArgument);
  EXPECT_STREQ(version, L"kept");
  EXPECT_EQ(GetFwVersion(nullptr, version, detail), ResultInvalidHandle);
  EXPECT_STREQ(version, L"kept");
  EXPECT_STREQ(detail, L"kept");
  {
    // Holds the lock for this block only. The arguments are valid, so the call gets as far as
    // emptying both buffers before it gives up, and nothing is sent.
    testsupport::LockHolder holder;
    EXPECT_EQ(GetFwVersion(handle_, version, detail), ResultBusy);
  }
  EXPECT_STREQ(version, L"");
  EXPECT_STREQ(detail, L"");
  EXPECT_EQ(LinesReceived(), 0u);
}

}  // namespace
