// SPDX-License-Identifier: MIT
#include "directory_stamp.h"

namespace {

bool Equal(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool SameDirectoryStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && Equal(a.st_mtim, b.st_mtim) &&
         Equal(a.st_ctim, b.st_ctim);
}

bool DirectoryChangeSettled(const struct stat& directory, const struct timespec& now) {
  return now.tv_sec - directory.st_mtim.tv_sec > DirectorySettledSeconds;
}
