// SPDX-License-Identifier: MIT
#include "every_export.h"

#include <cwchar>

namespace testsupport {
namespace {

uint8_t dout;
uint16_t din;
int32_t count;
wchar_t version[TOLVAR_VERSION_CAPACITY];
wchar_t detail[TOLVAR_VERSION_CAPACITY];

std::string None() { return std::string(); }
void Nothing() {}

}  // namespace

const std::vector<ExportCall>& EveryExport() {
  static const std::vector<ExportCall> exports = {
      {"SetDout", [](TolvarHandle h) { return SetDout(h, 0x81); }, None, Nothing},
      {"SetDoutDefault", [](TolvarHandle h) { return SetDoutDefault(h, 0x18); }, None, Nothing},
      {"GetDout", [](TolvarHandle h) { return GetDout(h, &dout); },
       [] { return std::to_string(dout); }, [] { dout = 0x77; }},
      {"GetDin", [](TolvarHandle h) { return GetDin(h, &din); }, [] { return std::to_string(din); },
       [] { din = 0x7777; }},
      {"GetCounter", [](TolvarHandle h) { return GetCounter(h, 1, &count); },
       [] { return std::to_string(count); }, [] { count = 77; }},
      {"SetCounter", [](TolvarHandle h) { return SetCounter(h, 1, CounterEdgeBoth); }, None,
       Nothing},
      {"GetFwVersion", [](TolvarHandle h) { return GetFwVersion(h, version, detail); },
       [] {
         return std::to_string(std::wcslen(version)) + "/" + std::to_string(std::wcslen(detail));
       },
       [] {
         std::wcscpy(version, L"x");
         std::wcscpy(detail, L"y");
       }},
      {"UpdateFw", [](TolvarHandle h) { return UpdateFw(h); }, None, Nothing},
  };
  return exports;
}

}  // namespace testsupport
