// SPDX-License-Identifier: MIT
// Serial ports over termios: exclusive open, line settings, time-outs, queue status, I/O.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "../../board/device_names.h"
#include "host_api.h"
#include "host_calls.h"
#include "host_device_table.h"
#include "host_errors.h"
#include "host_handles.h"
#include "host_test_hooks.h"

namespace {

std::atomic<unsigned long> writeLimit{HostWriteLimitNone};  // set by tests only

struct Port {
  int fd = -1;
  bool exclusiveFlag = false;  // the terminal's exclusive flag was set by this open
  COMMTIMEOUTS timeouts{};
};

// Counts the call and finds its port; null (with the last error set) when a test made the
// call fail or the handle is no open port.
Port* EnterPortCall(HostCall call, HANDLE handle) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(call, fault)) {
    SetLastError(fault);
    return nullptr;
  }
  return static_cast<Port*>(HostHandleLookup(handle, HostObject::Port));
}

// Unix98 pseudo-terminal slaves have majors 136 to 143. Major 5 holds /dev/tty, /dev/console
// and /dev/ptmx, which stand for some other terminal and are never a board.
constexpr unsigned FirstPtySlaveMajor = 136;
constexpr unsigned LastPtySlaveMajor = 143;
constexpr unsigned AliasTerminalMajor = 5;

// Opens /dev/NAME following no link on the way: "pts/<digits>" inside /dev/pts, any other name
// as one component inside /dev. -1 with errno set on failure.
int OpenBelowDev(const std::string& name, bool pseudoTerminal) {
  const char* directory = pseudoTerminal ? "/dev/pts" : "/dev";
  const std::string leaf = pseudoTerminal ? name.substr(4) : name;
  const int parent = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return -1;
  const int fd =
      openat(parent, leaf.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  const int openError = errno;
  close(parent);
  errno = openError;
  return fd;
}

// Whether what was opened is a terminal this caller may drive: a character device that is a
// terminal and no alias of another one; a pseudo-terminal only when it is the caller's own (a
// simulator's), never another user's session. Checked before any byte or setting reaches it.
// pseudoTerminal tells which it is.
bool IsDrivableTerminal(int fd, bool pseudoTerminalName, bool& pseudoTerminal) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || !isatty(fd)) return false;
  const unsigned majorNumber = major(status.st_rdev);
  if (majorNumber == AliasTerminalMajor) return false;
  pseudoTerminal = majorNumber >= FirstPtySlaveMajor && majorNumber <= LastPtySlaveMajor;
  if (pseudoTerminalName && !pseudoTerminal) return false;
  return !pseudoTerminal || status.st_uid == geteuid();
}

// Closes a terminal opened by OpenTerminal, clearing the exclusive flag it set (the last close
// would clear it too, but another program may still hold the terminal open).
void CloseTerminal(int fd, bool exclusiveFlag) {
  if (exclusiveFlag) ioctl(fd, TIOCNXCL);
  close(fd);  // also drops the lock
}

// Opens /dev/NAME as a terminal, without becoming its controlling terminal. The descriptor
// stays non-blocking: ReadFile and WriteFile wait with poll, as the time-outs say.
// exclusiveFlag tells whether the terminal's exclusive flag was set, for CloseTerminal.
int OpenTerminal(const std::string& name, bool exclusive, bool& exclusiveFlag, DWORD& error) {
  exclusiveFlag = false;
  const bool pseudoTerminalName = IsPseudoTerminalName(name);
  const int fd = OpenBelowDev(name, pseudoTerminalName);
  if (fd < 0) {
    error = ErrorFromErrno(errno);
    return -1;
  }
  bool pseudoTerminal = false;
  // A terminal named by an announcement is the board's only while that announcement still
  // stands now that it is open: its simulator withdraws it before letting the terminal go, so
  // a number handed on to another program since the search fails here, untouched.
  if (!IsDrivableTerminal(fd, pseudoTerminalName, pseudoTerminal) ||
      (pseudoTerminalName && !HostPortStillAnnounced(name))) {
    close(fd);
    error = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  // The lock on the device excludes every opener that locks, root as well, and the kernel drops
  // it when its holder dies, however it dies.
  if (exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = ErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  // A program that does not lock is kept out of a real serial port by its exclusive flag
  // (root excepted), which the kernel clears at the port's last close, so a holder that dies
  // takes it along. Not on a pseudo-terminal: there the flag would outlive a holder killed while
  // the simulator keeps its side open, and lock every other user out.
  if (exclusive && !pseudoTerminal) {
    if (ioctl(fd, TIOCEXCL) != 0) {
      error = ErrorFromErrno(errno);
      close(fd);
      return -1;
    }
    exclusiveFlag = true;
  }
  return fd;
}

speed_t SpeedOf(DWORD baudRate) {
  switch (baudRate) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return B0;
  }
}

// Raises or drops one modem line; a device without modem lines (a pseudo-terminal) has
// nothing to drop, which is no failure.
bool SetModemLine(int fd, int line, bool on) {
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

// Without time-outs a read or write waits until it is done, as on Windows, but no wait here
// is without bound: a line that stalls this long ends the call with what was done.
constexpr int StallBoundMs = 10000;

// How long a read may wait, in milliseconds: 0 not at all.
int ReadBudget(const COMMTIMEOUTS& t, DWORD bytes) {
  if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
      t.ReadTotalTimeoutConstant == 0) {
    return 0;
  }
  if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) return StallBoundMs;
  const unsigned long long total =
      static_cast<unsigned long long>(t.ReadTotalTimeoutMultiplier) * bytes +
      t.ReadTotalTimeoutConstant;
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// How long a whole write may take, in milliseconds, from its byte count, as Windows reckons
// it: multiplier per byte plus constant. Both zero is no time-out, where the stall bound is
// the last resort.
int WriteBudget(const COMMTIMEOUTS& t, DWORD bytes) {
  if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) {
    return StallBoundMs;
  }
  const unsigned long long total =
      static_cast<unsigned long long>(t.WriteTotalTimeoutMultiplier) * bytes +
      t.WriteTotalTimeoutConstant;
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// Milliseconds left of budget since start; 0 once it is spent.
int MillisecondsLeft(std::chrono::steady_clock::time_point start, int budget) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return spent >= budget ? 0 : static_cast<int>(budget - spent);
}

// Waits until fd is ready for events or milliseconds pass; false on time-out or error.
bool WaitReady(int fd, short events, int milliseconds) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int polled = poll(&ready, 1, milliseconds);
    if (polled < 0 && errno == EINTR) continue;
    return polled > 0;
  }
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*security*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  DWORD fault = ERROR_SUCCESS;
  if (HostCallFails(HostCall::CreateFileW, fault)) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }
  static const wchar_t DevicePrefix[] = L"\\\\.\\";
  std::string name;
  if (fileName == nullptr || std::wcsncmp(fileName, DevicePrefix, 4) != 0 ||
      !PlainDeviceNameFromWide(fileName + 4, name) ||
      (name.find('/') != std::string::npos && !IsPseudoTerminalName(name))) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition != OPEN_EXISTING ||
      (desiredAccess & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  const bool exclusive = shareMode == 0;
  bool exclusiveFlag = false;
  HostBeforePortOpen(name);
  const int fd = OpenTerminal(name, exclusive, exclusiveFlag, error);
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  Port* port = new (std::nothrow) Port;
  HANDLE handle = port == nullptr ? nullptr : HostHandleAdd(HostObject::Port, port);
  if (handle == nullptr) {
    CloseTerminal(fd, exclusiveFlag);
    delete port;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  port->fd = fd;
  port->exclusiveFlag = exclusiveFlag;
  return handle;
}

BOOL CloseHandle(HANDLE handle) {
  HostCountCall(HostCall::CloseHandle);
  Port* port = static_cast<Port*>(HostHandleRemove(handle, HostObject::Port));
  if (port == nullptr) return FALSE;
  CloseTerminal(port->fd, port->exclusiveFlag);
  delete port;
  return TRUE;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED /*overlapped*/) {
  if (bytesRead != nullptr) *bytesRead = 0;
  Port* port = EnterPortCall(HostCall::ReadFile, handle);
  if (port == nullptr) return FALSE;
  const int budget = ReadBudget(port->timeouts, bytesToRead);
  auto* bytes = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  // The descriptor does not block: bytes already queued cost one read, and any wait for
  // more is bounded by the time-outs.
  while (done < bytesToRead) {
    const ssize_t n = read(port->fd, bytes + done, bytesToRead - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!WaitReady(port->fd, POLLIN, budget)) break;  // time-out: return what arrived
      continue;
    }
    SetLastError(n == 0 ? ERROR_HANDLE_EOF : ErrorFromErrno(errno));
    if (bytesRead != nullptr) *bytesRead = done;
    return FALSE;
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED /*overlapped*/) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  Port* port = EnterPortCall(HostCall::WriteFile, handle);
  if (port == nullptr) return FALSE;
  // The time-out bounds the whole write, however the line trickles: a peer that stopped
  // taking data (flow control held, buffer full) ends it when the budget is spent.
  const int budget = WriteBudget(port->timeouts, bytesToWrite);
  const auto start = std::chrono::steady_clock::now();
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const unsigned long limit = writeLimit.load();
  if (limit < bytesToWrite) bytesToWrite = static_cast<DWORD>(limit);
  DWORD done = 0;
  while (done < bytesToWrite) {
    const ssize_t n = write(port->fd, bytes + done, bytesToWrite - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int left = MillisecondsLeft(start, budget);
      if (left > 0 && WaitReady(port->fd, POLLOUT, left)) continue;
      SetLastError(ERROR_SEM_TIMEOUT);  // what a Windows port reports for a write time-out
    } else {
      SetLastError(n < 0 ? ErrorFromErrno(errno) : ERROR_GEN_FAILURE);
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return FALSE;
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return TRUE;
}

void HostLimitWrites(unsigned long bytes) { writeLimit.store(bytes); }

BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
  Port* port = EnterPortCall(HostCall::ClearCommError, handle);
  if (port == nullptr) return FALSE;
  int waiting = 0;
  // A hung-up terminal refuses this query, which is how its loss shows. Only the input
  // queue is counted, all the library reads; the output queue and the error flags read 0.
  if (ioctl(port->fd, FIONREAD, &waiting) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  if (errors != nullptr) *errors = 0;
  if (status != nullptr) {
    std::memset(status, 0, sizeof(*status));
    status->cbInQue = waiting < 0 ? 0 : static_cast<DWORD>(waiting);
  }
  return TRUE;
}

BOOL SetCommState(HANDLE handle, LPDCB dcb) {
  Port* port = EnterPortCall(HostCall::SetCommState, handle);
  if (port == nullptr) return FALSE;
  const speed_t speed = dcb == nullptr ? B0 : SpeedOf(dcb->BaudRate);
  if (speed == B0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > EVENPARITY ||
      dcb->StopBits == ONE5STOPBITS || dcb->StopBits > TWOSTOPBITS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  termios settings{};
  if (tcgetattr(port->fd, &settings) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  // Raw: no line editing, no echo, no signals, no translation of bytes either way.
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                             ICRNL | IXON | IXOFF | IXANY | INPCK);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  static const tcflag_t DataBitSettings[] = {CS5, CS6, CS7, CS8};
  settings.c_cflag |= DataBitSettings[dcb->ByteSize - 5] | CLOCAL | CREAD;
  if (dcb->Parity != NOPARITY) settings.c_cflag |= PARENB | (dcb->Parity == ODDPARITY ? PARODD : 0);
  if (dcb->fParity && dcb->Parity != NOPARITY) settings.c_iflag |= INPCK;
  if (dcb->StopBits == TWOSTOPBITS) settings.c_cflag |= CSTOPB;
  if (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) settings.c_cflag |= CRTSCTS;
  if (dcb->fOutX) settings.c_iflag |= IXON;
  if (dcb->fInX) settings.c_iflag |= IXOFF;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  if (tcsetattr(port->fd, TCSANOW, &settings) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  const bool dtrOn = dcb->fDtrControl == DTR_CONTROL_ENABLE;
  const bool rtsOn = dcb->fRtsControl == RTS_CONTROL_ENABLE;
  if (!SetModemLine(port->fd, TIOCM_DTR, dtrOn) || !SetModemLine(port->fd, TIOCM_RTS, rtsOn)) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
  Port* port = EnterPortCall(HostCall::SetCommTimeouts, handle);
  if (port == nullptr) return FALSE;
  if (timeouts == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  port->timeouts = *timeouts;
  return TRUE;
}

BOOL GetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
  Port* port = EnterPortCall(HostCall::GetCommTimeouts, handle);
  if (port == nullptr) return FALSE;
  if (timeouts == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *timeouts = port->timeouts;
  return TRUE;
}

// The host offers no waits for comm events, so the mask governs nothing: only the handle is
// checked.
BOOL SetCommMask(HANDLE handle, DWORD /*eventMask*/) {
  return EnterPortCall(HostCall::SetCommMask, handle) != nullptr ? TRUE : FALSE;
}
