// SPDX-License-Identifier: MIT
#include "result_text.h"

#include "TOLVAR.h"

namespace {

// Each result code's name and its meaning in plain words, in one table.
struct ResultText {
  int32_t result;
  const char* name;
  const char* meaning;
};
constexpr ResultText ResultTexts[] = {
    {ResultOk, "ResultOk", "done"},
    {ResultBadReply, "ResultBadReply",
     "the board answered with an error, or with a reply that holds no value"},
    {ResultBusy, "ResultBusy", "the library was busy with another caller and nothing was sent"},
    {ResultInvalidHandle, "ResultInvalidHandle", "the port handle is not valid"},
    {ResultInvalidArgument, "ResultInvalidArgument", "an argument was out of range"},
    {ResultCommError, "ResultCommError", "the board did not answer, or the port failed"},
};

const ResultText* TextOf(int32_t result) {
  for (const ResultText& text : ResultTexts) {
    if (text.result == result) return &text;
  }
  return nullptr;
}

}  // namespace

std::string ResultName(int32_t result) {
  const ResultText* text = TextOf(result);
  return text != nullptr ? text->name : "result " + std::to_string(result);
}

std::string ResultMeaning(int32_t result) {
  const ResultText* text = TextOf(result);
  return text != nullptr ? text->meaning : "an unknown result";
}
