// SPDX-License-Identifier: MIT
// What each result code of the library means, in plain words for the command line.
#pragma once

#include <cstdint>
#include <string>

std::string ResultName(int32_t result);
std::string ResultMeaning(int32_t result);
