// SPDX-License-Identifier: MIT
// tolvarctl history: what tolvard recorded of the units, a row a line as text, JSON or CSV.
// The history lives in the service, so this verb goes through it alone.
#pragma once

#include <string>

#include "verbs.h"

std::string HistoryHelp();
void HistoryOptions(CLI::App& verb, Invocation& call);
Job HistoryJob(const Invocation& call);
