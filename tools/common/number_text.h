// SPDX-License-Identifier: MIT
// Numbers as a person types them: decimal, 0x-hexadecimal or 0b-binary.
#pragma once

#include <cstdint>
#include <string>

// True and value set when text is one whole number of at most max; digits of either case.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value);
// The low `width` bits of value, most significant first, as '0' and '1'.
std::string BitsText(uint32_t value, int width);
// "0x" and the low `digits` hexadecimal digits of value, upper case: HexText(165, 2) is "0xA5".
std::string HexText(uint32_t value, int digits);
