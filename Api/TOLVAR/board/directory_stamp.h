// SPDX-License-Identifier: MIT
// Whether a directory is as it was when it was last read, as far as its own status tells: the
// same directory, with the same modification and change times. What was read of it is kept
// only once its last change has settled: coarse clocks give changes within one step the same
// time, so a reading kept sooner could hide a change made right after it.
#pragma once

#include <sys/stat.h>

#include <ctime>

inline constexpr time_t DirectorySettledSeconds = 2;

// The same directory (device and inode), its modification and change times unchanged.
bool SameDirectoryStatus(const struct stat& a, const struct stat& b);
// Whether what was read of directory at now may be kept: its last change is older than any
// file system's clock step.
bool DirectoryChangeSettled(const struct stat& directory, const struct timespec& now);
