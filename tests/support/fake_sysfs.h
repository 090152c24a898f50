// SPDX-License-Identifier: MIT
// A small sysfs tree of USB serial terminals in a private temporary directory, laid out as the
// kernel lays out the parts the host layer reads: class/tty/NAME links to the terminal's
// directory, whose "device" link leads to the USB interface and, one level up, the USB device
// with its id, revision, bus and port chain. The tree is removed with the object.
#pragma once

#include <string>

namespace testsupport {

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const std::string& Root() const { return root_; }

  // A USB device at bus-chain (chain "7" or "1.7") with one interface; returns the interface.
  std::string UsbDevice(unsigned bus, const std::string& chain, const char* vid, const char* pid,
                        const char* rev);
  // A CDC ACM terminal: its device is the interface itself.
  void AcmTerminal(const std::string& interface, const std::string& name);
  // A usb-serial terminal: its device is the serial port below the interface.
  void UsbSerialTerminal(const std::string& interface, const std::string& name);
  // A terminal whose device is the USB device itself, with no interface between.
  void DeviceTerminal(const std::string& interface, const std::string& name);
  // A terminal whose device is not on USB at all.
  void PlatformTerminal(const std::string& name);
  // A terminal of the kernel's own, with no device at all (as tty0 to tty63 are).
  void VirtualTerminal(const std::string& name);
  // A terminal whose device link leads nowhere.
  void DanglingTerminal(const std::string& name);
  // The terminal gone, its class/tty link first, as when its device is unplugged; what it hung
  // on stays. Nothing happens for a terminal that is not there.
  void RemoveTerminal(const std::string& name);
  // Puts class/tty's last modification back in the past, as a directory nobody has changed for
  // a while, each time to an earlier second than the time before.
  void Settle();

 private:
  void Terminal(const std::string& device, const std::string& dir, const std::string& name);
  std::string root_;
  int settled_ = 0;
};

}  // namespace testsupport
