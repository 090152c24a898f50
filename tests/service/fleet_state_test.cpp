// SPDX-License-Identifier: MIT
// The fleet's state as the broker's messages fill it: what each topic and payload changes, what
// is left alone, and the frames a page is sent, whole and since its last.
#include "fleet_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fleet {
namespace {

using nlohmann::json;

json FrameOf(const FleetState& state, uint64_t since, uint64_t& upTo) {
  return json::parse(state.Frame(since, false, upTo));
}

TEST(FleetState, EachTopicOfAMachineSetsWhatItSaysAndNothingElseChangesAnything) {
  FleetState state("plant");
  state.Take("plant/m1/status", "online");
  state.Take("plant/m1/unit2/status", R"({"state":"present","detail":"present","ts":"T1"})");
  state.Take("plant/m1/unit2/din", R"({"value":32769,"hex":"0x8001","ts":"T2"})");
  state.Take("plant/m1/unit2/dout", R"({"value":165,"ts":"T3"})");
  state.Take("plant/m1/unit2/firmware", R"({"version":"1.1.0","detail":"d","ts":"T4"})");
  uint64_t version = 0;
  const json whole = FrameOf(state, 0, version);
  ASSERT_EQ(whole["machines"].size(), 1u);
  EXPECT_EQ(whole["machines"][0],
            json::parse(R"({"id":"m1","status":"online","gone":false,"units":[{"unit":2,
              "state":"present","din":32769,"dout":165,"firmware":"1.1.0","ts":"T3"}]})"));

  // None of these is of the fleet, or says what its topic holds.
  const char* const ignored[][2] = {
      {"other/m2/status", "online"},
      {"plant/m2/status", "maybe"},
      {"plant/m+2/status", "online"},
      {"plant/m2/unit0/din", R"({"value":1})"},
      {"plant/m2/unit100/din", R"({"value":1})"},
      {"plant/m2/unitx/din", R"({"value":1})"},
      {"plant/m2/unit1/din/3", "ON"},
      {"plant/m2/unit1/counter", R"({"count":1})"},
      {"plant/m2/unit1/din", "not json"},
      {"plant/m2/unit1/din", R"([1])"},
      {"plant/m1/unit2/din", R"({"value":65536})"},
      {"plant/m1/unit2/din", R"({"value":-1})"},
      {"plant/m1/unit2/dout", R"({"value":256})"},
      {"plant/m1/unit2/dout", R"({"value":165,"ts":"T9"})"},  // the same value again
      {"plant/m1/unit2/status", R"({"detail":"x"})"},
      {"plant/m1/status", "online"},
  };
  for (const auto& message : ignored) state.Take(message[0], message[1]);
  uint64_t after = 0;
  EXPECT_EQ(FrameOf(state, version, after)["machines"], json::array())
      << state.Frame(0, false, after);
  EXPECT_EQ(after, version);
  EXPECT_EQ(state.Machines(), 1u);
  state.Take("plant/m1/unit2/din", std::string(FleetState::MostPayload + 1, ' '));
  EXPECT_EQ(FrameOf(state, version, after)["machines"], json::array());
}

TEST(FleetState, APageIsSentWhatChangedSinceItsLastFrameAndAGoneMachineOnce) {
  FleetState state("plant");
  for (const char* machine : {"b", "a", "c"}) {
    state.Take(std::string("plant/") + machine + "/status", "online");
  }
  uint64_t first = 0;
  json frame = FrameOf(state, 0, first);
  EXPECT_TRUE(frame["full"]);
  ASSERT_EQ(frame["machines"].size(), 3u);
  EXPECT_EQ(frame["machines"][0]["id"], "a");  // in the order of their ids
  EXPECT_EQ(frame["link"], "down");

  state.Take("plant/c/status", "offline");
  state.Take("plant/a/unit1/din", R"({"value":4,"ts":"T"})");
  uint64_t second = 0;
  frame = FrameOf(state, first, second);
  EXPECT_FALSE(frame["full"]);
  ASSERT_EQ(frame["machines"].size(), 2u);
  EXPECT_EQ(frame["machines"][0]["units"][0]["din"], 4);
  EXPECT_EQ(frame["machines"][1]["status"], "offline");
  EXPECT_GT(second, first);

  // Its status cleared from the broker: gone, said once to the pages, and not in a whole frame.
  state.Take("plant/b/status", "");
  uint64_t third = 0;
  frame = FrameOf(state, second, third);
  ASSERT_EQ(frame["machines"].size(), 1u);
  EXPECT_EQ(frame["machines"][0]["gone"], true);
  EXPECT_EQ(FrameOf(state, 0, third)["machines"].size(), 2u);
  EXPECT_EQ(state.Machines(), 2u);
  state.Take("plant/b/status", "online");  // and back
  EXPECT_EQ(state.Machines(), 3u);

  state.Link(true);
  EXPECT_EQ(FrameOf(state, 0, third)["link"], "up");
}

TEST(FleetState, AWaitEndsWithAChangeOrItsBoundOrTheStop) {
  FleetState state("plant");
  EXPECT_EQ(state.WaitBeyond(0, std::chrono::milliseconds(10)), 0u);
  state.Take("plant/a/status", "online");
  EXPECT_EQ(state.WaitBeyond(0, std::chrono::milliseconds(10)), 1u);
  state.Stop();
  EXPECT_EQ(state.WaitBeyond(0, std::chrono::seconds(30)), 0u);
  EXPECT_FALSE(state.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace fleet
