// SPDX-License-Identifier: MIT
// The Modbus rows of the benchmark: tolvard's Modbus TCP front-end against the library called
// directly, the requests per second of 1 and 16 clients, and the board reads they cause. Apart
// from tolvar_bench.cpp, whose host layer headers and libmodbus's would clash (TRUE, FALSE).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TOLVAR.h"
#include "pty_board.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p50, p99;
};

Stats StatsOf(std::vector<double> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return {samples[n / 2], samples[std::min(n - 1, (n * 99) / 100)]};
}

// tolvard serving one simulated board of unit 1 over Modbus TCP, as its own process: the board
// announced where tolvard looks ($XDG_RUNTIME_DIR/tolvar), every query it receives counted.
class ModbusService {
 public:
  bool Start(std::string& error) {
    char pattern[] = "/tmp/tolvar-bench-modbus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error = "mkdtemp failed";
      return false;
    }
    runtime_ = pattern;
    const std::string announce = runtime_ + "/tolvar";
    mkdir(announce.c_str(), 0700);
    board_ = std::make_unique<boardsim::PtyBoard>(1);
    if (!board_->Start(error) || !board_->Announce(announce, "unit1-bench", error)) return false;
    board_->SetTrace([this](const char* direction, const std::string& text) {
      if (std::string(direction) == "<" && text.find("DIP0") != std::string::npos) ++reads_;
    });
    port_ = FreePort();
    const std::string config = runtime_ + "/tolvard.conf";
    std::ofstream(config) << "[service]\nunits = [1]\n[modbus]\nenabled = true\nport = " << port_
                          << "\nmax-connections = 16\n";
    const std::string runtimeVariable = "XDG_RUNTIME_DIR=" + runtime_;
    pid_ = fork();
    if (pid_ == 0) {
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDERR_FILENO);
      putenv(const_cast<char*>(runtimeVariable.c_str()));
      execl(TOLVARD_PROGRAM, "tolvard", "--config", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Serving once a connection is taken; the probe closes again at once.
    for (int i = 0; i < 3000; ++i) {
      modbus_t* probe = Connect();
      if (probe != nullptr) {
        modbus_close(probe);
        modbus_free(probe);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "tolvard did not serve Modbus";
    return false;
  }

  ~ModbusService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (board_) board_->Unannounce();
    board_.reset();
    if (!runtime_.empty()) {
      std::remove((runtime_ + "/tolvard.conf").c_str());
      std::remove((runtime_ + "/tolvar/tolvard.sock").c_str());
      rmdir((runtime_ + "/tolvar").c_str());
      rmdir(runtime_.c_str());
    }
  }

  modbus_t* Connect() const {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    if (ctx == nullptr) return nullptr;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
      modbus_free(ctx);
      return nullptr;
    }
    return ctx;
  }
  uint64_t Reads() const { return reads_; }

 private:
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }

  std::string runtime_;
  std::unique_ptr<boardsim::PtyBoard> board_;
  std::atomic<uint64_t> reads_{0};
  int port_ = 0;
  pid_t pid_ = -1;
};

// The sixteen inputs over Modbus TCP (FC2, libmodbus as the client) against GetDin called
// directly; then requests per second of 1 and 16 clients, and the board reads they cause.
void BM_Modbus(benchmark::State& state) {
  constexpr int Calls = 1000;
  ModbusService service;
  std::string error;
  if (!service.Start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    TolvarHandle handle = OpenRudo(1);
    if (handle == TOLVAR_INVALID_HANDLE) {
      state.SkipWithError("no board");
      return;
    }
    // The two alternate, so both meet the same load.
    modbus_t* client = service.Connect();
    std::vector<double> direct, overModbus;
    uint8_t bits[16];
    long failed = 0;
    for (int i = 0; i < Calls; ++i) {
      auto start = Clock::now();
      uint16_t inputs = 0;
      failed += GetDin(handle, &inputs) != ResultOk;
      direct.push_back(Micros(Clock::now() - start));
      start = Clock::now();
      failed += modbus_read_input_bits(client, 0, 16, bits) != 16;
      overModbus.push_back(Micros(Clock::now() - start));
    }
    CloseRudo(handle);
    const Stats d = StatsOf(direct);
    const Stats m = StatsOf(overModbus);
    state.counters["direct_p50_us"] = d.p50;
    state.counters["modbus_p50_us"] = m.p50;
    state.counters["modbus_p99_us"] = m.p99;
    state.counters["modbus_to_direct"] = m.p50 / d.p50;

    for (int clients : {1, 16}) {
      std::vector<modbus_t*> contexts;
      for (int c = 0; c < clients; ++c) contexts.push_back(c == 0 ? client : service.Connect());
      std::atomic<long> errors{0};
      std::atomic<long> requests{0};
      // Long enough for many of the poller's intervals (50 ms), so the reads per second tell.
      const auto until = Clock::now() + std::chrono::seconds(2);
      const uint64_t readsBefore = service.Reads();
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (modbus_t* ctx : contexts) {
        threads.emplace_back([ctx, until, &errors, &requests] {
          uint8_t got[16];
          while (Clock::now() < until) {
            errors += ctx == nullptr || modbus_read_input_bits(ctx, 0, 16, got) != 16;
            ++requests;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double reads = static_cast<double>(service.Reads() - readsBefore);
      const double asked = static_cast<double>(requests.load());
      const std::string prefix = "c" + std::to_string(clients) + "_";
      state.counters[prefix + "requests_per_s"] = asked / seconds;
      state.counters[prefix + "board_reads_per_s"] = reads / seconds;
      state.counters[prefix + "board_reads_per_request"] = reads / asked;
      failed += errors;
      for (std::size_t c = 1; c < contexts.size(); ++c) {
        if (contexts[c] == nullptr) continue;
        modbus_close(contexts[c]);
        modbus_free(contexts[c]);
      }
    }
    modbus_close(client);
    modbus_free(client);
    state.counters["failed_calls"] = static_cast<double>(failed);
  }
}

}  // namespace

// After every other row: the direct calls find unit 1's board announced by tolvar_bench's main.
BENCHMARK(BM_Modbus)->Iterations(1)->Unit(benchmark::kMillisecond);
