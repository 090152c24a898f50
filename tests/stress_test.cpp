// SPDX-License-Identifier: MIT
// Many threads calling every board operation on both units at once, for a fixed number of
// operations: every result is an allowed one, none is refused for want of the lock, every value
// read is one the board could hold then, the board sees every command line whole, and the lock
// is free at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int OperationsPerThread = 150;
const std::set<uint8_t> OutputValues = {0x00, 0x11, 0x22, 0x44, 0x88};
const std::set<uint16_t> InputValues[2] = {{0x1234, 0x4321}, {0xBEEF, 0xFEEB}};

struct Totals {
  std::atomic<int> ok{0};
  std::atomic<int> busy{0};
  std::atomic<int> wrong{0};
  std::atomic<int> sent[2] = {0, 0};  // operations that reached each unit's board
};

void Worker(int id, HANDLE units[2], Totals& totals) {
  int32_t lastCount[2] = {0, 0};
  for (int i = 0; i < OperationsPerThread; ++i) {
    const int unit = (id + i) % 2;
    HANDLE h = units[unit];
    int32_t result = ResultOk;
    bool valueOk = true;
    switch ((id * 3 + i) % 8) {
      case 0: {
        auto it = OutputValues.begin();
        std::advance(it, (id + i) % OutputValues.size());
        result = SetDout(h, *it);
        break;
      }
      case 1: {
        uint8_t value = 0xFF;
        result = GetDout(h, &value);
        valueOk = result != ResultOk || OutputValues.count(value) == 1;
        break;
      }
      case 2: {
        uint16_t value = 0;
        result = GetDin(h, &value);
        valueOk = result != ResultOk || InputValues[unit].count(value) == 1;
        break;
      }
      case 3: {
        int32_t value = -1;
        result = GetCounter(h, 1, &value);
        // Counter 1 only ever counts up while this runs.
        valueOk = result != ResultOk || value >= lastCount[unit];
        if (result == ResultOk) lastCount[unit] = value;
        break;
      }
      case 4:
        result = SetCounter(h, 0, static_cast<int32_t>(CounterStart + (i % 8)));
        break;
      case 5: {
        wchar_t version[TOLVAR_VERSION_CAPACITY];
        wchar_t detail[TOLVAR_VERSION_CAPACITY];
        result = GetFwVersion(h, version, detail);
        valueOk = result != ResultOk ||
                  (std::wcscmp(version, L"1.1.0") == 0 && std::wcscmp(detail, L"2026-12-18") == 0);
        break;
      }
      case 6:
        result = SetDoutDefault(h, 0x5A);
        break;
      default:
        result = UpdateFw(h);
        break;
    }
    if (result == ResultOk && valueOk) {
      ++totals.ok;
      ++totals.sent[unit];
    } else if (result == ResultBusy) {
      ++totals.busy;
    } else {
      ++totals.wrong;
      if (result != ResultBusy) ++totals.sent[unit];
    }
  }
}

TEST(Stress, EveryOperationOnBothUnitsFromManyThreads) {
  std::unique_ptr<boardsim::PtyBoard> boards[2] = {testsupport::StartBoard(1),
                                                   testsupport::StartBoard(2)};
  HANDLE units[2] = {OpenRudo(1), OpenRudo(2)};
  ASSERT_NE(units[0], INVALID_HANDLE_VALUE);
  ASSERT_NE(units[1], INVALID_HANDLE_VALUE);
  for (int u = 0; u < 2; ++u) {
    boards[u]->WithFirmware([u](boardsim::Firmware& f) {
      f.inputs = *InputValues[u].begin();
      f.counters[1].running = true;
      return 0;
    });
  }
  // The board's side changes while the callers run: inputs flip, counter 1 counts.
  std::atomic<bool> done{false};
  std::thread boardSide([&] {
    for (unsigned n = 0; !done; ++n) {
      for (int u = 0; u < 2; ++u) {
        boards[u]->WithFirmware([u, n](boardsim::Firmware& f) {
          f.inputs = n % 2 == 0 ? *InputValues[u].begin() : *InputValues[u].rbegin();
          f.PulseCounterInput(1);
          return 0;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Totals totals;
  std::vector<std::thread> workers;
  for (int id = 0; id < kThreads; ++id) workers.emplace_back(Worker, id, units, std::ref(totals));
  for (std::thread& worker : workers) worker.join();
  done = true;
  boardSide.join();

  EXPECT_EQ(totals.wrong.load(), 0);
  // Each caller waits behind at most the others' calls, far fewer than its tries would cover.
  EXPECT_EQ(totals.busy.load(), 0);
  EXPECT_EQ(totals.ok + totals.busy, kThreads * OperationsPerThread);
  EXPECT_GT(totals.ok.load(), 0);
  std::printf("%d threads, %d operations: %d ok, %d busy\n", kThreads,
              kThreads * OperationsPerThread, totals.ok.load(), totals.busy.load());
  // Every command reached the board whole: each line is one the firmware accepts.
  for (int u = 0; u < 2; ++u) {
    boardsim::Firmware judge;
    const auto lines = boards[u]->ReceivedLines();
    EXPECT_EQ(static_cast<int>(lines.size()), totals.sent[u].load()) << "unit " << u + 1;
    for (const std::string& line : lines) EXPECT_EQ(judge.Handle(line).status, "OK") << line;
  }
  EXPECT_TRUE(testsupport::LockIsFree());
  CloseRudo(units[0]);
  CloseRudo(units[1]);
}

}  // namespace
