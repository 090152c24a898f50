// SPDX-License-Identifier: MIT
// The host layer's handle table: a closed handle is refused, and its value is not handed out
// again, however often slots are reused, up to and across the generation's wrap.
#include "platform/host/host_handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "platform/host/host_test_hooks.h"

namespace {

int object;  // what the table stores; never dereferenced by it

// Adds and removes one handle, and checks it was live in between and refused after.
HANDLE Cycle() {
  HANDLE handle = HostHandleAdd(HostObject::HeapBlock, &object);
  EXPECT_NE(handle, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(HostHandleLookup(handle, HostObject::HeapBlock), &object);
  EXPECT_EQ(HostHandleLookup(handle, HostObject::Port), nullptr);  // the kind counts too
  EXPECT_EQ(HostHandleRemove(handle, HostObject::HeapBlock), &object);
  EXPECT_EQ(HostHandleLookup(handle, HostObject::HeapBlock), nullptr);
  return handle;
}

TEST(HostHandles, AClosedHandleIsNotHandedOutAgainAcrossManyReuses) {
  // One slot stays busy throughout, as a port does while its searches open and close keys.
  HANDLE busy = HostHandleAdd(HostObject::Port, &object);
  HANDLE closed = Cycle();
  // Far more reuses than one slot's generations once allowed.
  unsigned long returned = 0;
  for (int i = 0; i < (1 << 17); ++i) {
    HANDLE handle = HostHandleAdd(HostObject::HeapBlock, &object);
    if (handle == closed) ++returned;
    HostHandleRemove(handle, HostObject::HeapBlock);
  }
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(HostHandleLookup(closed, HostObject::HeapBlock), nullptr);
  EXPECT_EQ(HostHandleLookup(busy, HostObject::Port), &object);
  HostHandleRemove(busy, HostObject::Port);
}

TEST(HostHandles, AClosedHandleIsRefusedOnceItsSlotHoldsAnotherObject) {
  int other = 0;
  HANDLE closed = Cycle();
  // Filling the table puts a new object of the same kind in every free slot, the closed
  // handle's among them: only its generation tells the two apart.
  std::vector<HANDLE> live;
  for (HANDLE handle; (handle = HostHandleAdd(HostObject::HeapBlock, &other)) != nullptr;) {
    live.push_back(handle);
  }
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(HostHandleLookup(closed, HostObject::HeapBlock), nullptr);
  EXPECT_EQ(HostHandleRemove(closed, HostObject::HeapBlock), nullptr);
  for (HANDLE handle : live) EXPECT_EQ(HostHandleRemove(handle, HostObject::HeapBlock), &other);
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), 0u);
}

TEST(HostHandles, GenerationWrapsToOneWithoutANullOrRepeatedValue) {
  const unsigned long long limit = HostHandleGenerationLimit();
  if (sizeof(void*) == 8) {
    EXPECT_GE(limit, 1ull << 40);
  }
  // Every slot one short of the limit: the next use of each reaches it, the one after wraps.
  HostSetHandleGenerations(limit - 1);
  std::set<HANDLE> seen;
  for (int i = 0; i < 4096; ++i) {
    HANDLE handle = Cycle();
    EXPECT_TRUE(seen.insert(handle).second) << "handle value repeated at use " << i;
  }
  for (HANDLE handle : seen) EXPECT_EQ(HostHandleLookup(handle, HostObject::HeapBlock), nullptr);
  EXPECT_EQ(HostOpenObjects(HostObject::HeapBlock), 0u);
}

}  // namespace
