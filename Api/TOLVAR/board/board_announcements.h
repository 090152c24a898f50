// SPDX-License-Identifier: MIT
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
// A simulator claims one well-known name per unit of the unit table, unit<N>.board, for its
// board at that unit's location while no live simulator holds it (a second one for the same unit
// is listed under a name of its own). A search opens those names directly before it lists the
// directory, so a board under them is found whatever else the directory holds.
//
// The library reads these files (here); the simulator writes them (announcement_writer.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "directory_stamp.h"

// The file an announcement was read from, so that an open of its port can prove the very same
// announcement still stands.
struct AnnouncementSource {
  std::string directory;
  dev_t directoryDevice = 0;
  ino_t directoryInode = 0;
  std::string fileName;
  dev_t device = 0;
  ino_t inode = 0;
};

struct BoardAnnouncement {
  std::string portName;
  std::vector<std::string> hardwareIds;
  std::string location;
  AnnouncementSource source;  // filled by ReadAnnouncements
};

inline constexpr char AnnouncementSuffix[] = ".board";
// What one search looks at, whatever the directory holds: the first entries the directory
// lists; of the announcements among them the first in name order are probed, and the first
// live boards among those are read. Files that are no live board (stale, unreadable, not an
// announcement) count only toward the names probed, never toward the live boards, so they never
// hide a live one while fewer than the probe bound of them sort before it.
inline constexpr std::size_t MaxDirectoryEntriesSeen = 1024;
inline constexpr std::size_t MaxAnnouncementsProbed = 32;
inline constexpr std::size_t MaxAnnouncementsRead = 8;

// NAME.board, NAME not starting with '.' (the simulator's files in the making).
bool IsAnnouncementName(const char* name);
// The well-known name of a unit's board, without the suffix ("unit1"); empty for a number that
// is no unit, or for a location no unit has.
std::string UnitAnnouncementName(int32_t unit);
std::string UnitAnnouncementNameAt(const std::string& location);
// Whether name (with its suffix) is one of the units' well-known names.
bool IsUnitAnnouncementName(const char* name);
// Which names a listing gives: every announcement, or all but the units' well-known ones
// (which a search opens directly).
enum class ListedNames { All, ExceptUnitNames };
// The announcement names among the first MaxDirectoryEntriesSeen entries of the directory open
// on directoryFd: the first capacity of them in name order. False when the directory could not
// be listed or its listing ended in an error; names then holds what was listed before it.
bool ListAnnouncementNames(int directoryFd, std::size_t capacity, std::vector<std::string>& names,
                           ListedNames which = ListedNames::All);
std::string DefaultAnnounceDirectory();
// A directory of the user's own that nobody else can write.
bool IsTrustedDirectory(const std::string& directory);
// What the lock of the announcement open on fd says: Live while the simulator that wrote it
// holds it, Stale once that simulator is gone (fd is then left with a shared lock of its own,
// which closing fd releases), Unknown when the lock could not be probed.
enum class AnnouncementState { Live, Stale, Unknown };
AnnouncementState ProbeAnnouncement(int fd);
bool ParseAnnouncement(const std::string& text, BoardAnnouncement& board);
// The live boards announced in directory: those under the units' well-known names in the order
// of the unit table, then the listed ones in the order of their file names (the listing is
// skipped when every unit has its board under its well-known name); an untrusted directory
// yields none.
std::vector<BoardAnnouncement> ReadAnnouncements(const std::string& directory);
// Whether the announcement read from source still stands and names port: the same file, still
// under its name in the same trusted directory, still locked by its simulator, naming port.
// A simulator withdraws an announcement before it lets its terminal go, so a yes after port was
// opened proves what was opened is that simulator's terminal.
bool AnnouncementStillNames(const AnnouncementSource& source, const std::string& port);

// The names of the last listing, kept while the directory is unchanged and only once its last
// change has settled (directory_stamp.h).
class ListingCache {
 public:
  bool Find(const struct stat& directory, std::vector<std::string>& names);
  // A file found stale stays stale (no simulator locks a file again once it is visible), so
  // while the directory is unchanged its name is not probed again.
  void Forget(const struct stat& directory, const std::vector<std::string>& stale);
  // Keeps names as the listing of directory if its last change has settled by now.
  void Keep(const struct stat& directory, const std::vector<std::string>& names,
            const struct timespec& now);
  static constexpr time_t SettledSeconds = DirectorySettledSeconds;

 private:
  std::mutex mutex_;
  bool valid_ = false;
  struct stat directory_ {};
  std::vector<std::string> names_;
};
