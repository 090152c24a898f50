// The simulator's control lines.
#include <gtest/gtest.h>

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

}  // namespace
