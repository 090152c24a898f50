// SPDX-License-Identifier: MIT
// The tools' names and plain words for each result code: what tolvarctl, the panel and the
// bridge print and publish, which scripts match on.
#include "result_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TOLVAR.h"

namespace {

TEST(ResultText, EveryCodeHasItsOwnNameAndWords) {
  // The codes as numbers, as they arrive from the library or over the wire, and a word each
  // meaning must hold.
  const struct {
    int32_t code;
    const char* name;
    const char* word;
  } cases[] = {
      {0, "ResultOk", "done"},
      {1, "ResultBadReply", "answered with an error"},
      {4, "ResultBusy", "busy"},
      {16, "ResultInvalidHandle", "handle"},
      {32, "ResultInvalidArgument", "argument"},
      {-1, "ResultCommError", "did not answer"},
  };
  std::set<std::string> meanings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ResultName(c.code), c.name);
    const std::string meaning = ResultMeaning(c.code);
    EXPECT_NE(meaning.find(c.word), std::string::npos) << meaning;
    EXPECT_TRUE(meanings.insert(meaning).second) << "meaning shared: " << meaning;
  }
}

TEST(ResultText, AnUnknownCodeIsShownAsItsNumber) {
  for (const int32_t code : {2, 8, 64, -2, INT32_MIN}) {
    EXPECT_EQ(ResultName(code), "result " + std::to_string(code));
    EXPECT_EQ(ResultMeaning(code), "an unknown result");
  }
}

}  // namespace
