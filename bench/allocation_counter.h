// SPDX-License-Identifier: MIT
// Counts heap allocations made by the calling thread while counting is on.
#pragma once

namespace allocations {
void StartCounting();
// Stops and returns the allocations since StartCounting on this thread.
long StopCounting();
}  // namespace allocations
