// SPDX-License-Identifier: MIT
#include "private_file.h"
// after windows.h, which it needs
#include <sddl.h>

#include <vector>

#include "windows_text.h"

namespace winsvc {

namespace {

// The string form of a group's security identifier, or "" when there is no such account.
std::string GroupSid(const std::string& name, std::string& why) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD sidSize = static_cast<DWORD>(sid.size());
  wchar_t domain[256];
  DWORD domainSize = sizeof domain / sizeof domain[0];
  SID_NAME_USE use{};
  if (!LookupAccountNameW(nullptr, Widen(name).c_str(), sid.data(), &sidSize, domain, &domainSize,
                          &use)) {
    why = "group " + name + " does not exist";
    return "";
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &text)) {
    why = "group " + name + ": " + LastErrorText();
    return "";
  }
  std::string out;
  for (const wchar_t* c = text; *c != 0; ++c) out.push_back(static_cast<char>(*c));  // ASCII
  LocalFree(text);
  return out;
}

}  // namespace

PrivateAccess::PrivateAccess(const std::string& extraGroup) {
  // Protected (nothing inherited): full control for SYSTEM, Administrators and the owner.
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
  if (!extraGroup.empty()) {
    const std::string sid = GroupSid(extraGroup, why_);
    if (sid.empty()) return;
    sddl += "(A;;GRGW;;;" + sid + ")";
  }
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    why_ = "security descriptor: " + LastErrorText();
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

PrivateAccess::~PrivateAccess() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

bool PrivateAccess::Ready(std::string& why) const {
  if (descriptor_ != nullptr) return true;
  why = why_;
  return false;
}

}  // namespace winsvc
