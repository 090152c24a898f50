// SPDX-License-Identifier: MIT
#include "http_json.h"

namespace panel {

using nlohmann::json;

const char* const JsonType = "application/json";

std::string Text(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void Fail(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(Text(json{{"error", message}}), JsonType);
}

void Reply(httplib::Response& response, const json& body) {
  response.status = 200;
  response.set_content(Text(body), JsonType);
}

bool BodyOf(const httplib::Request& request, httplib::Response& response, json& body) {
  if (request.body.empty()) {
    body = json::object();
    return true;
  }
  const std::string type = request.get_header_value("Content-Type");
  if (type.compare(0, 16, "application/json") != 0) {
    Fail(response, 415, "the body must be JSON, sent as Content-Type: application/json");
    return false;
  }
  try {
    body = json::parse(request.body);
  } catch (const json::parse_error& error) {
    Fail(response, 400, "the body is not valid JSON (at byte " + std::to_string(error.byte) + ")");
    return false;
  } catch (const json::exception&) {
    Fail(response, 400, "the body is not JSON the panel can take (a number out of range?)");
    return false;
  }
  if (!body.is_object()) {
    Fail(response, 400, "the body must be a JSON object, such as {\"value\": 165}");
    return false;
  }
  return true;
}

bool BoolOf(const json& body, const char* name, httplib::Response& response, bool& flag) {
  if (!body.contains(name) || !body[name].is_boolean()) {
    Fail(response, 400, std::string("the body needs \"") + name + "\": true or false");
    return false;
  }
  flag = body[name].get<bool>();
  return true;
}

void StreamEvents(httplib::Response& response,
                  std::function<bool(std::string& frame, std::chrono::milliseconds bound)> next,
                  std::function<bool()> stopped) {
  response.set_chunked_content_provider(
      "text/event-stream", [next, stopped](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          static const char retry[] = "retry: 1000\n\n";
          if (!sink.write(retry, sizeof retry - 1)) return false;
        }
        std::string frame;
        if (next(frame, std::chrono::milliseconds(1000))) {
          const std::string event = "data: " + frame + "\n\n";
          return sink.write(event.data(), event.size());
        }
        if (stopped()) {
          sink.done();
          return true;
        }
        static const char idle[] = ": idle\n\n";
        return sink.write(idle, sizeof idle - 1);
      });
}

}  // namespace panel
