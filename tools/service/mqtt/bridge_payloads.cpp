// SPDX-License-Identifier: MIT
#include "bridge_payloads.h"

#include <cstdio>

#include "TOLVAR.h"
#include "number_text.h"
#include "result_text.h"

namespace tolvard {

using nlohmann::json;

namespace {

json Answer(const std::string& leaf, const json& id, const std::string& time) {
  json answer = {{"command", leaf}};
  if (!id.is_null()) answer["id"] = id;
  answer["ts"] = time;
  return answer;
}

}  // namespace

std::string BridgeStatusTopic(const std::string& root) { return root + "/status"; }

std::string UnitTopic(const std::string& root, int32_t unit, const std::string& leaf) {
  return root + "/unit" + std::to_string(unit) + "/" + leaf;
}

json InputsValue(uint16_t inputs) {
  return {{"value", inputs}, {"hex", HexText(inputs, 4)}, {"bits", BitsText(inputs, 16)}};
}

json ByteValue(uint8_t value) {
  return {{"value", value}, {"hex", HexText(value, 2)}, {"bits", BitsText(value, 8)}};
}

json CountValue(int32_t count) { return {{"count", count}}; }

json FirmwareValue(const std::string& version, const std::string& detail) {
  return {{"version", version}, {"detail", detail}};
}

json StatusValue(const std::string& state, const std::string& detail) {
  json value = {{"state", state}};
  if (!detail.empty()) value["detail"] = detail;
  return value;
}

std::string Stamped(json value, const std::string& time) {
  value["ts"] = time;
  return value.dump();
}

std::string RefusedResult(const std::string& leaf, const json& id, const std::string& error,
                          const std::string& time) {
  json answer = Answer(leaf, id, time);
  answer["ok"] = false;
  answer["error"] = error;
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string BoardResult(const std::string& leaf, const json& id, int32_t result,
                        const std::string& time) {
  json answer = Answer(leaf, id, time);
  answer["ok"] = result == ResultOk;
  answer["result"] = result;
  answer["name"] = ResultName(result);
  if (result != ResultOk) answer["error"] = ResultMeaning(result);
  return answer.dump();
}

}  // namespace tolvard
