#include "host_handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host_api.h"

namespace {

constexpr std::uintptr_t kSlots = 1024;
constexpr std::uintptr_t kGenerationShift = 16;
constexpr std::uintptr_t kGenerationMask = 0x7FFF;

struct Slot {
  std::uintptr_t generation = 0;
  HostObject kind = HostObject::Count;
  void* object = nullptr;
};

std::mutex tableMutex;
Slot table[kSlots];
std::atomic<long> openObjects[static_cast<unsigned>(HostObject::Count)];

HANDLE Encode(std::uintptr_t slot, std::uintptr_t generation) {
  // Low two bits stay clear, so no handle is ever null or INVALID_HANDLE_VALUE.
  return reinterpret_cast<HANDLE>((generation << kGenerationShift) | ((slot + 1) << 2));
}

Slot* Decode(HANDLE handle, HostObject kind) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if ((value & 3) != 0) return nullptr;
  const std::uintptr_t slotPlusOne = (value & ((std::uintptr_t{1} << kGenerationShift) - 1)) >> 2;
  if (slotPlusOne == 0 || slotPlusOne > kSlots) return nullptr;
  Slot& slot = table[slotPlusOne - 1];
  const std::uintptr_t generation = value >> kGenerationShift;
  if (slot.object == nullptr || slot.kind != kind || slot.generation != generation) return nullptr;
  return &slot;
}

}  // namespace

HANDLE HostHandleAdd(HostObject kind, void* object) {
  std::lock_guard<std::mutex> guard(tableMutex);
  for (std::uintptr_t i = 0; i < kSlots; ++i) {
    Slot& slot = table[i];
    if (slot.object != nullptr) continue;
    slot.generation = (slot.generation % kGenerationMask) + 1;
    slot.kind = kind;
    slot.object = object;
    HostCountObject(kind, +1);
    return Encode(i, slot.generation);
  }
  return nullptr;
}

void* HostHandleLookup(HANDLE handle, HostObject kind) {
  std::lock_guard<std::mutex> guard(tableMutex);
  Slot* slot = Decode(handle, kind);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return slot->object;
}

void* HostHandleRemove(HANDLE handle, HostObject kind) {
  std::lock_guard<std::mutex> guard(tableMutex);
  Slot* slot = Decode(handle, kind);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* object = slot->object;
  slot->object = nullptr;
  HostCountObject(kind, -1);
  return object;
}

void HostCountObject(HostObject kind, int delta) {
  openObjects[static_cast<unsigned>(kind) % static_cast<unsigned>(HostObject::Count)] += delta;
}

unsigned long HostOpenObjects(HostObject kind) {
  const long n = openObjects[static_cast<unsigned>(kind) % static_cast<unsigned>(HostObject::Count)];
  return n < 0 ? 0 : static_cast<unsigned long>(n);
}
