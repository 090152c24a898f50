// SPDX-License-Identifier: MIT
#include "number_text.h"

bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value) {
  unsigned base = 10;
  std::size_t at = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    at = 2;
  }
  if (at >= text.size()) return false;
  uint64_t read = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return false;
    read = read * base + digit;
    if (read > max) return false;
  }
  value = static_cast<uint32_t>(read);
  return true;
}

std::string BitsText(uint32_t value, int width) {
  std::string bits;
  for (int bit = width - 1; bit >= 0; --bit) bits.push_back(((value >> bit) & 1u) ? '1' : '0');
  return bits;
}

std::string HexText(uint32_t value, int digits) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int i = digits - 1; i >= 0; --i) text.push_back(Digits[(value >> (4 * i)) & 0xFu]);
  return text;
}
