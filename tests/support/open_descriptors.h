// SPDX-License-Identifier: MIT
// How many file descriptors this process has open, to show that nothing was left open.
#pragma once

#include <dirent.h>

inline int OpenDescriptors() {
  int count = 0;
  DIR* listing = opendir("/proc/self/fd");
  while (listing != nullptr && readdir(listing) != nullptr) ++count;
  if (listing != nullptr) closedir(listing);
  return count;
}
