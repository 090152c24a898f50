// SPDX-License-Identifier: MIT
// Folders and files that only the service's own user, SYSTEM and Administrators may use
// (Windows only): the runtime folder and the panel's token file.
#pragma once

#include <winsock2.h>
// before windows.h, which would bring the older winsock.h
#include <windows.h>

#include <string>

namespace winsvc {

// A security descriptor of that access list, released on destruction.
class PrivateAccess {
 public:
  // extraGroup: one more account (a group) given read and write, "" for none. False with why
  // from Ready() when the group is unknown.
  explicit PrivateAccess(const std::string& extraGroup = "");
  ~PrivateAccess();
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  bool Ready(std::string& why) const;
  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ == nullptr ? nullptr : &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  std::string why_;
};

}  // namespace winsvc
