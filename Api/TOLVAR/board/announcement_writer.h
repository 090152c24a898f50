// SPDX-License-Identifier: MIT
// The simulator's side of board announcements (read by the library, see board_announcements.h):
// the directory, the file of each board with the lock that keeps it live, and the removal of
// files whose simulator died.
#pragma once

#include <string>

#include "board_announcements.h"

namespace boardsim {

// Creates the directory (0700) when missing; false with a message in error when it is not a
// directory of this user that nobody else can write.
bool EnsureAnnounceDirectory(const std::string& directory, std::string& error);
std::string FormatAnnouncement(const BoardAnnouncement& board);
// Removes the announcements in directory whose lock nobody holds, left by simulators that were
// killed; returns how many. Live ones are never touched.
int RemoveStaleAnnouncements(const std::string& directory);

// One board's announcement file. It is locked before it appears under its name and stays locked
// until it is withdrawn (or this process ends, however it ends), which is what tells a reader it
// is live.
class PublishedAnnouncement {
 public:
  PublishedAnnouncement() = default;
  ~PublishedAnnouncement() { Withdraw(); }
  PublishedAnnouncement(const PublishedAnnouncement&) = delete;
  PublishedAnnouncement& operator=(const PublishedAnnouncement&) = delete;

  // Publishes board as NAME.board in directory, in place of what this object published before;
  // false with a message in error.
  bool Publish(const std::string& directory, const std::string& name,
               const BoardAnnouncement& board, std::string& error);
  void Withdraw();

 private:
  std::string path_;
  int lockFd_ = -1;
};

}  // namespace boardsim
