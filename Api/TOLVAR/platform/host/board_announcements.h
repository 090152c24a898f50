// Boards announced by the simulator: one small text file per board in a per-user directory.
//
//   port=pts/5
//   hardware_id=USB\VID_0483&PID_5740        (one line per id, most specific first)
//   location=Port_#0007.Hub_#0001
//
// Lines starting with '#' and unknown keys are ignored. The directory is
// $XDG_RUNTIME_DIR/tolvar when XDG_RUNTIME_DIR is an absolute path, else /tmp/tolvar-<uid>.
// Nothing there is trusted blindly: the directory and each file must belong to the user and be
// writable by nobody else, and the port must be a plain device name below /dev that is a
// pseudo-terminal. Anything else is skipped.
#pragma once

#include <string>
#include <vector>

struct BoardAnnouncement {
  std::string portName;
  std::vector<std::string> hardwareIds;
  std::string location;
};

std::string DefaultAnnounceDirectory();
// A directory of the user's own that nobody else can write.
bool IsTrustedDirectory(const std::string& directory);
bool ParseAnnouncement(const std::string& text, BoardAnnouncement& board);
std::string FormatAnnouncement(const BoardAnnouncement& board);
// The boards announced in directory, in the order of their file names; an untrusted
// directory yields none.
std::vector<BoardAnnouncement> ReadAnnouncements(const std::string& directory);

// The simulator's side. Each returns false with a message in error.
bool EnsureAnnounceDirectory(const std::string& directory, std::string& error);
bool WriteAnnouncement(const std::string& directory, const std::string& name,
                       const BoardAnnouncement& board, std::string& error);
void RemoveAnnouncement(const std::string& directory, const std::string& name);
