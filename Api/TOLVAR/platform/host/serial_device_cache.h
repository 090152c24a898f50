// SPDX-License-Identifier: MIT
// The serial devices of the last search of the system's terminals, kept while neither the
// terminals' directory nor the terminals it lists have changed, so that a search repeated on
// every attempt of an open reads one directory listing rather than every terminal's attributes.
//
// The change test is what a listing gives for nothing: each terminal's name and inode number, in
// the directory's own order, and the directory's status (directory_stamp.h). On sysfs the inode
// numbers are what tells: a terminal that goes away and comes back, under its old name too, is a
// new node with a number never handed out before (kernfs numbers its nodes in turn, Linux 4.14
// on), while the directory's own times need not move at all. On any other file system (a test's
// tree) a freed number may be handed out again at once, but the directory's times move with each
// change; a search within a clock step of the last change is never kept, so no change made in
// the same step goes unseen. When the listing cannot be read whole, or the directory has changed
// within the last seconds, every terminal is read afresh, as if nothing were kept.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_device.h"

// One terminal as the directory lists it.
struct ListedTerminal {
  std::string name;
  ino_t inode;
  bool operator==(const ListedTerminal& other) const {
    return inode == other.inode && name == other.name;
  }
};
using TerminalListing = std::vector<ListedTerminal>;  // in the directory's own order
using SharedDevices = std::shared_ptr<const std::vector<HostDevice>>;

// Locked, one for the process: searches run on any caller's thread, and what one of them
// learnt serves them all. The devices handed out are never changed, so a walk still going over
// what an earlier search found is not disturbed by a later one.
class SerialDeviceCache {
 public:
  // What was kept for root, when the directory and its listing are what they were; else null.
  SharedDevices Find(const std::string& root, const struct stat& directory,
                     const TerminalListing& listed);
  // Keeps devices as what root's directory, listed so, holds, if its last change has settled
  // by now; else forgets what was kept.
  void Keep(const std::string& root, const struct stat& directory, TerminalListing listed,
            SharedDevices devices, const struct timespec& now);

 private:
  std::mutex mutex_;
  SharedDevices devices_;  // null: nothing kept
  std::string root_;
  struct stat directory_ {};
  TerminalListing listed_;
};
