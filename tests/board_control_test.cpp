// SPDX-License-Identifier: MIT
// The simulator's control lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "control.h"

namespace {

TEST(BoardControl, LinesChangeTheBoardOrAreRefused) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  boardsim::BoardControl control;
  control.Add(1, &board);
  struct {
    const char* line;
    const char* replyStart;
  } cases[] = {{"inputs 1 0xBEEF", "ok"},   {"inputs 1 0b101", "ok"},
               {"inputs 1 65536", "error"}, {"pulse 1 1", "ok"},
               {"pulse 1 2", "error"},      {"count 1 0 42", "ok"},
               {"count 1 0 -1", "error"},   {"answer 1 silent", "ok"},
               {"answer 1 loud", "error"},  {"answer 1 normal", "ok"},
               {"status 0x1", "ok unit 1"}, {"status 2", "error"},
               {"status", "ok unit 1"},     {"inputs", "error"},
               {"frobnicate 1", "error"},   {"", "error"},
               {"help", "ok commands"},     {"plug 1", "ok"}};
  for (const auto& c : cases) {
    const std::string reply = control.Execute(c.line);
    EXPECT_EQ(reply.compare(0, std::string(c.replyStart).size(), c.replyStart), 0)
        << c.line << " -> " << reply;
  }
  EXPECT_EQ(board.WithFirmware([](boardsim::Firmware& f) { return f.inputs; }), 0x0005);
  EXPECT_EQ(board.WithFirmware([](boardsim::Firmware& f) { return f.counters[0].count; }), 42);
  EXPECT_EQ(control.Execute("unplug 1"), "ok");
  EXPECT_FALSE(board.Plugged());
  EXPECT_EQ(control.Execute("plug 1").compare(0, 8, "ok /dev/"), 0);
  EXPECT_TRUE(board.Plugged());
}

// answer xoff answers once the host's writes are held, holds them again after the host sets its
// line anew (which lets the output go) and after a re-plug, and answer normal lets them go.
TEST(BoardControl, AnswerXoffHoldsTheHostsWritesUntilNormal) {
  boardsim::PtyBoard board(1);
  std::string error;
  ASSERT_TRUE(board.Start(error)) << error;
  boardsim::BoardControl control;
  control.Add(1, &board);
  EXPECT_FALSE(board.HostWritesHeld());
  ASSERT_EQ(control.Execute("answer 1 xoff"), "ok");
  EXPECT_TRUE(board.HostWritesHeld());

  const int host = open(board.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(host, 0);
  EXPECT_LT(write(host, "AT\r", 3), 0);  // nothing goes out
  termios settings{};
  ASSERT_EQ(tcgetattr(host, &settings), 0);
  cfmakeraw(&settings);  // XON/XOFF off again: the stopped output restarts
  ASSERT_EQ(tcsetattr(host, TCSANOW, &settings), 0);
  EXPECT_TRUE(board.WaitHostWritesHeld(true, 30000));
  close(host);

  EXPECT_EQ(control.Execute("unplug 1"), "ok");
  EXPECT_EQ(control.Execute("plug 1").compare(0, 8, "ok /dev/"), 0);
  EXPECT_TRUE(board.WaitHostWritesHeld(true, 30000));

  ASSERT_EQ(control.Execute("answer 1 normal"), "ok");
  EXPECT_FALSE(board.HostWritesHeld());
  const int again = open(board.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_EQ(write(again, "AT\r", 3), 3);
  EXPECT_TRUE(board.WaitForReceived(1, 30000));
  close(again);
}

}  // namespace
