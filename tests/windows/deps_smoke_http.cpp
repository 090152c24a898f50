// SPDX-License-Identifier: MIT
// cpp-httplib's server and client against each other on 127.0.0.1, the body by nlohmann-json.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "check_lines.h"
#include "deps_smoke.h"

namespace depssmoke {

using checklines::Check;
using checklines::CheckEqual;

void CheckHttp() {
  const nlohmann::json document = {{"unit", 1}, {"outputs", 0xA5}};
  httplib::Server server;
  server.Get("/state", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(document.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  Check(port > 0, "httplib: the server has a port on 127.0.0.1", port, 1);
  if (port <= 0) return;
  std::thread serving([&] { server.listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(BoundSeconds);
  client.set_read_timeout(BoundSeconds);
  client.set_write_timeout(BoundSeconds);
  const httplib::Result fetched = client.Get("/state");
  Check(static_cast<bool>(fetched), "httplib: the client got an answer",
        static_cast<long>(fetched.error()), static_cast<long>(httplib::Error::Success));
  if (fetched) {
    CheckEqual(fetched->status, 200, "httplib: GET /state answered 200");
    Check(fetched->get_header_value("Content-Type") == "application/json",
          "httplib: the answer is application/json");
    Check(nlohmann::json::parse(fetched->body, nullptr, false) == document,
          "httplib: the body is the served document, read by nlohmann-json");
  }
  server.stop();
  serving.join();
  Check(!server.is_running(), "httplib: the server stopped");
}

}  // namespace depssmoke
