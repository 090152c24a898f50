// SPDX-License-Identifier: MIT
// What tolvarctl prints. Results go to standard output, as text or, with --json, as one JSON
// object a line; failures go to standard error as one message and its hint, and with --json
// also to standard output as {"error": {"code": N, "name": "...", "message": "..."}}, so a
// script reading the lines sees why a call failed as well as that it did.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Keys stay in the order they are written, as the lines scripts have always read.
using Json = nlohmann::ordered_json;

// One line of text, flushed at once (a watch prints as changes come).
void PrintLine(const std::string& text);
// One JSON object on a line of its own, flushed at once.
void PrintJson(const Json& value);

// The error object of a failure: code and name say what failed, message says it in words.
Json ErrorObject(int64_t code, const std::string& name, const std::string& message);

// Reports a failure, "tolvarctl: MESSAGE" and the hint (when there is one) on standard error
// and, with json, the error object on standard output; returns exitStatus.
int ReportFailure(bool json, int exitStatus, int64_t code, const std::string& name,
                  const std::string& message, const std::string& hint = "");
