// SPDX-License-Identifier: MIT
#include "bounded_text.h"

#include <cwchar>

bool AppendBounded(wchar_t* destination, std::size_t capacity, const wchar_t* source) {
  std::size_t used = 0;
  while (used < capacity && destination[used] != L'\0') ++used;
  const std::size_t length = std::wcslen(source);
  if (used >= capacity || length >= capacity - used) return false;
  std::wmemcpy(destination + used, source, length + 1);
  return true;
}

bool CopyBounded(wchar_t* destination, std::size_t capacity, const wchar_t* source) {
  if (capacity == 0) return false;
  destination[0] = L'\0';
  return AppendBounded(destination, capacity, source);
}
