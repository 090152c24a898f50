// Boards announced by the simulator: one small text file per board in a per-user directory.
//
//   port=pts/5
//   hardware_id=USB\VID_0483&PID_5740        (one line per id, most specific first)
//   location=Port_#0007.Hub_#0001
//
// Lines starting with '#' and unknown keys are ignored. The directory is
// $XDG_RUNTIME_DIR/tolvar when XDG_RUNTIME_DIR is an absolute path, else /tmp/tolvar-<uid>.
//
// An announcement counts only while the simulator that wrote it lives: the simulator holds an
// exclusive flock on the file from before it appears under its name until it is withdrawn, so a
// file whose lock can be taken was left by a simulator that died, and is skipped.
//
// Nothing there is trusted blindly: the directory and each file must belong to the user and be
// writable by nobody else, and the port must be a pseudo-terminal's number, pts/<digits>.
// Anything else is skipped. The port itself is checked when it is opened.
//
// The library only reads these files; the simulator writes them (tools/boardsim).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct BoardAnnouncement {
  std::string portName;
  std::vector<std::string> hardwareIds;
  std::string location;
};

inline constexpr char kAnnouncementSuffix[] = ".board";
// What one search looks at, whatever the directory holds: the first entries the directory
// lists; of the announcements among them the first in name order are probed, and the first
// live boards among those are read. Files that are no live board (stale, unreadable, not an
// announcement) count only toward the names probed, never toward the live boards, so they never
// hide a live one while fewer than the probe bound of them sort before it.
inline constexpr std::size_t kMaxDirectoryEntriesSeen = 1024;
inline constexpr std::size_t kMaxAnnouncementsProbed = 32;
inline constexpr std::size_t kMaxAnnouncementsRead = 8;

// NAME.board, NAME not starting with '.' (the simulator's files in the making).
bool IsAnnouncementName(const char* name);
// The announcement names among the first kMaxDirectoryEntriesSeen entries of the directory open
// on directoryFd: the first capacity of them in name order. False when the directory could not
// be listed or its listing ended in an error; names then holds what was listed before it.
bool ListAnnouncementNames(int directoryFd, std::size_t capacity, std::vector<std::string>& names);
std::string DefaultAnnounceDirectory();
// A directory of the user's own that nobody else can write.
bool IsTrustedDirectory(const std::string& directory);
// What the lock of the announcement open on fd says: Live while the simulator that wrote it
// holds it, Stale once that simulator is gone (fd is then left with a shared lock of its own,
// which closing fd releases), Unknown when the lock could not be probed.
enum class AnnouncementState { Live, Stale, Unknown };
AnnouncementState ProbeAnnouncement(int fd);
bool ParseAnnouncement(const std::string& text, BoardAnnouncement& board);
// The live boards announced in directory, in the order of their file names; an untrusted
// directory yields none.
std::vector<BoardAnnouncement> ReadAnnouncements(const std::string& directory);
