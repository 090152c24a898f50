// SPDX-License-Identifier: MIT
// The panel's answers and request bodies as JSON, the one way every part of the panel (the
// units, the fleet) reads and answers them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace panel {

extern const char* const JsonType;

// As sent: request text echoed in a message may hold any bytes, so invalid UTF-8 is replaced.
std::string Text(const nlohmann::json& body);
// {"error": message} with status.
void Fail(httplib::Response& response, int status, const std::string& message);
void Reply(httplib::Response& response, const nlohmann::json& body);
// The request's JSON object; an empty body is an empty object. False once it has answered.
bool BodyOf(const httplib::Request& request, httplib::Response& response, nlohmann::json& body);
// body[name] as true or false. False once it has answered.
bool BoolOf(const nlohmann::json& body, const char* name, httplib::Response& response, bool& flag);

// Server-Sent Events on response: each frame next gives within a second, a comment line while
// none comes (which finds out whether the page is still there), and the end once stopped says so.
void StreamEvents(httplib::Response& response,
                  std::function<bool(std::string& frame, std::chrono::milliseconds bound)> next,
                  std::function<bool()> stopped);

}  // namespace panel
