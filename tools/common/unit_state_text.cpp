// SPDX-License-Identifier: MIT
// The unit states' names for programs and words for people.
#include "unit_watch.h"

namespace unitwatch {

namespace {

// Each state's name for programs and its words for people, in UnitState order.
struct UnitStateText {
  UnitState state;
  const char* name;
  const char* words;
};
constexpr UnitStateText UnitStateTexts[] = {
    {UnitState::Unchecked, "unchecked", "not checked yet"},
    {UnitState::Present, "present", "present"},
    {UnitState::NotFound, "not-found", "not found"},
    {UnitState::InUse, "in-use", "in use by another program"},
    {UnitState::NotAnswering, "not-answering", "not answering"},
    {UnitState::OpenFailed, "open-failed", "its port could not be opened"},
};

const UnitStateText* TextOf(UnitState state) {
  for (const UnitStateText& text : UnitStateTexts) {
    if (text.state == state) return &text;
  }
  return nullptr;
}

}  // namespace

const char* UnitStateName(UnitState state) {
  const UnitStateText* text = TextOf(state);
  return text != nullptr ? text->name : "unknown";
}

const char* UnitStateWords(UnitState state) {
  const UnitStateText* text = TextOf(state);
  return text != nullptr ? text->words : "unknown";
}

}  // namespace unitwatch
