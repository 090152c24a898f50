// SPDX-License-Identifier: MIT
// Control lines cut from a byte stream, however it arrives in pieces.
#include "control_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t Max = boardsim::ControlLines::MaxLine;

// Feeds chunks in order and lists what came out: a line as itself, an overlong one as "<long>".
std::vector<std::string> Cut(const std::vector<std::string>& chunks) {
  boardsim::ControlLines lines;
  std::vector<std::string> seen;
  for (const std::string& chunk : chunks) {
    lines.Feed(chunk.data(), chunk.size(), [&](const std::string& line, bool overlong) {
      seen.push_back(overlong ? "<long>" : line);
    });
  }
  return seen;
}

TEST(ControlLines, CutsBoundsAndResynchronises) {
  const std::string longest(Max, 'a');
  const std::string padded = "status 1" + std::string(Max - 8, ' ');
  struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain and crlf", {"help\nstatus 1\r\n"}, {"help", "status 1"}},
      {"split anywhere", {"sta", "tus", " 1\r", "\nhe", "lp\n"}, {"status 1", "help"}},
      {"empty lines skipped", {"\n\r\n\nhelp\n"}, {"help"}},
      {"unfinished line waits", {"help"}, {}},
      {"longest line taken", {padded + "\n"}, {padded}},
      {"longest line with cr over", {longest + "\r\n"}, {"<long>"}},
      {"one byte over", {longest + "b\n", "help\n"}, {"<long>", "help"}},
      // The tail of an overlong line is never a command, however the bytes are cut.
      {"tail not run", {std::string(768, '0') + " unplug 1\nstatus 1\n"}, {"<long>", "status 1"}},
      {"tail not run across chunks",
       {std::string(Max, '0'), std::string(300, '0'), " unplug 1", "\nhelp\n"},
       {"<long>", "help"}},
      {"long line reported once", {std::string(5000, 'x') + "\n"}, {"<long>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.chunks), c.expected) << c.name;
}

}  // namespace
