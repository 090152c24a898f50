// SPDX-License-Identifier: MIT
// malloc and operator new, interposed in the benchmark program so that every allocation of
// the library, its host layer and the C++ runtime on the calling thread is seen.
#include "allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* memory, std::size_t size);
extern "C" void __libc_free(void* memory);

namespace {
thread_local bool counting = false;
thread_local long counted = 0;
inline void Count() {
  if (counting) ++counted;
}
}  // namespace

namespace allocations {
void StartCounting() {
  counted = 0;
  counting = true;
}
long StopCounting() {
  counting = false;
  return counted;
}
}  // namespace allocations

extern "C" void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* memory, std::size_t size) {
  Count();
  return __libc_realloc(memory, size);
}
extern "C" void free(void* memory) { __libc_free(memory); }

void* operator new(std::size_t size) {
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, std::size_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { free(memory); }
