// SPDX-License-Identifier: MIT
// The host layer's own handle table. A handle is a slot number and a generation, never a
// pointer that is dereferenced, so a stale or forged handle is refused cleanly.
#pragma once

#include "win_types.h"

// The kinds of object behind the host's handles (and the heap's blocks, counted alongside).
enum class HostObject : unsigned { Port, RegistryKey, DeviceInfoSet, HeapBlock, Count };

// Stores object (owned by the caller's kind) and returns its handle; null when the table is full.
HANDLE HostHandleAdd(HostObject kind, void* object);
// The object behind a live handle of that kind, or null (last error ERROR_INVALID_HANDLE).
void* HostHandleLookup(HANDLE handle, HostObject kind);
// Takes the object out of the table and returns it, or null as HostHandleLookup.
void* HostHandleRemove(HANDLE handle, HostObject kind);
// Counts objects in and out; handles count themselves, the heap counts its blocks.
void HostCountObject(HostObject kind, int delta);
