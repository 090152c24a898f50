// SPDX-License-Identifier: MIT
// The panel's HTTP server: cpp-httplib's routing and responses, with the connections run here.
//
// A worker thread is given a request only once all of it has arrived: one thread reads the
// heads (and the small bodies) of every connection at once, within bounds of size, header
// lines and time, and hands a complete request to the workers. A client that sends slowly, or
// holds connections idle, so takes one place among its address's connections and no worker;
// the workers stay free for the requests that are whole. Kept-alive connections go back to that
// thread between requests. Only a live feed holds a worker for long.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket_io.h"

namespace panel {

struct ConnectionLimits {
  std::size_t headBytes = 8192;  // request line and header lines together, with their ends
  std::size_t headLines = 64;    // header lines of one request
  std::size_t bodyBytes = 4096;  // a request body; a larger one is refused with 413
  // From a request's first byte to its last (head and body).
  std::chrono::milliseconds requestTime{10000};
  // With no byte of a request, a connection is closed after this.
  std::chrono::milliseconds idleTime{5000};
  std::size_t perAddress = 32;    // connections of one client address at once
  std::size_t connections = 256;  // connections at once, of all addresses
  std::size_t workers = 8;        // threads that run complete requests
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(const ConnectionLimits& limits);
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Closes every connection and joins the threads; after stop() and the end of
  // listen_after_bind(). Also done on destruction.
  void Halt();

  struct Connection;

 private:
  // Called by cpp-httplib for each accepted socket: admitted (or refused) here, then left to
  // the reading thread.
  bool process_and_close_socket(socket_t sock) override;

  void ReadHeads();
  void Serve(const std::shared_ptr<Connection>& connection);
  void GiveBack(std::shared_ptr<Connection> connection);
  void Close(Connection& connection);
  void Wake();

  const ConnectionLimits limits_;
  std::mutex mutex_;
  bool halting_ = false;
  std::vector<std::shared_ptr<Connection>> arriving_;  // admitted or given back, not yet read
  std::map<std::string, std::size_t> perAddress_;
  std::size_t open_ = 0;
  netio::WakeSignal wake_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::thread reader_;
};

}  // namespace panel
