// SPDX-License-Identifier: MIT
#include "host_handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host_api.h"
#include "host_test_hooks.h"

namespace {

// A handle is the generation above a slot number, the low two bits clear, so no handle is
// ever INVALID_HANDLE_VALUE, and the generation never 0, so none is null. Slots are taken in
// turn and each slot's generation counts its uses, so a closed handle's value comes back only
// after every slot has gone through all its generations: 1024 times 2^52 - 1 handles with
// 64-bit pointers, 1024 times 2^20 - 1 (about 2^30) with 32-bit ones.
constexpr unsigned SlotShift = 2;
constexpr unsigned GenerationShift = 12;
constexpr std::uintptr_t Slots = std::uintptr_t{1} << (GenerationShift - SlotShift);
constexpr std::uintptr_t GenerationLimit = UINTPTR_MAX >> GenerationShift;

// Changed only under tableMutex; read by lookups without it. An object is put in after its
// kind and generation and taken out alone, so a lookup that finds an object in a slot also
// finds the generation it went in with, or a later one: a handle is never taken for the object
// of a later use of its slot. A lookup costs a few loads rather than a lock, and a search makes
// several for each device it walks.
struct Slot {
  std::atomic<std::uintptr_t> generation{0};
  std::atomic<HostObject> kind{HostObject::Count};
  std::atomic<void*> object{nullptr};
};

std::mutex tableMutex;
Slot table[Slots];
std::uintptr_t nextSlot = 0;  // where the search for a free slot starts
std::atomic<long> openObjects[static_cast<unsigned>(HostObject::Count)];

HANDLE Encode(std::uintptr_t slot, std::uintptr_t generation) {
  return reinterpret_cast<HANDLE>((generation << GenerationShift) | (slot << SlotShift));
}

// The slot and object of a live handle of that kind; null when there is none.
Slot* Decode(HANDLE handle, HostObject kind, void*& object) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if ((value & ((std::uintptr_t{1} << SlotShift) - 1)) != 0) return nullptr;
  Slot& slot = table[(value >> SlotShift) & (Slots - 1)];
  const std::uintptr_t generation = value >> GenerationShift;
  object = slot.object.load(std::memory_order_acquire);
  if (generation == 0 || object == nullptr ||
      slot.generation.load(std::memory_order_relaxed) != generation ||
      slot.kind.load(std::memory_order_relaxed) != kind) {
    return nullptr;
  }
  return &slot;
}

}  // namespace

HANDLE HostHandleAdd(HostObject kind, void* object) {
  std::lock_guard<std::mutex> guard(tableMutex);
  for (std::uintptr_t n = 0; n < Slots; ++n) {
    const std::uintptr_t i = (nextSlot + n) % Slots;
    Slot& slot = table[i];
    if (slot.object.load(std::memory_order_relaxed) != nullptr) continue;
    const std::uintptr_t last = slot.generation.load(std::memory_order_relaxed);
    const std::uintptr_t generation = last >= GenerationLimit ? 1 : last + 1;
    slot.kind.store(kind, std::memory_order_relaxed);
    slot.generation.store(generation, std::memory_order_relaxed);
    slot.object.store(object, std::memory_order_release);
    nextSlot = (i + 1) % Slots;
    HostCountObject(kind, +1);
    return Encode(i, generation);
  }
  return nullptr;
}

void* HostHandleLookup(HANDLE handle, HostObject kind) {
  void* object = nullptr;
  if (Decode(handle, kind, object) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

void* HostHandleRemove(HANDLE handle, HostObject kind) {
  std::lock_guard<std::mutex> guard(tableMutex);
  void* object = nullptr;
  Slot* slot = Decode(handle, kind, object);
  if (slot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  slot->object.store(nullptr, std::memory_order_release);
  HostCountObject(kind, -1);
  return object;
}

void HostCountObject(HostObject kind, int delta) {
  openObjects[static_cast<unsigned>(kind) % static_cast<unsigned>(HostObject::Count)] += delta;
}

unsigned long HostOpenObjects(HostObject kind) {
  const long n =
      openObjects[static_cast<unsigned>(kind) % static_cast<unsigned>(HostObject::Count)];
  return n < 0 ? 0 : static_cast<unsigned long>(n);
}

unsigned long long HostHandleGenerationLimit() { return GenerationLimit; }

void HostSetHandleGenerations(unsigned long long generation) {
  std::lock_guard<std::mutex> guard(tableMutex);
  const std::uintptr_t g =
      generation > GenerationLimit ? GenerationLimit : static_cast<std::uintptr_t>(generation);
  for (Slot& slot : table) {
    if (slot.object.load(std::memory_order_relaxed) == nullptr) {
      slot.generation.store(g, std::memory_order_relaxed);
    }
  }
}
