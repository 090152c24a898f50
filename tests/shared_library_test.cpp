// SPDX-License-Identifier: MIT
// libtolvar as an application meets it: loaded by name, ten functions and nothing else, and a
// load and unload that touch nothing but the lock.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "support/open_descriptors.h"

namespace {

const std::set<std::string> kExports = {"OpenRudo",     "CloseRudo", "SetDout",    "SetDoutDefault",
                                        "GetDout",      "GetDin",    "GetCounter", "SetCounter",
                                        "GetFwVersion", "UpdateFw"};

TEST(SharedLibrary, ExportsExactlyTheTenFunctions) {
  const std::string command = "nm -D --defined-only " + std::string(TOLVAR_LIBRARY);
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::set<std::string> defined;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char type = 0;
    char name[400] = {};
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 &&
        (type == 'T' || type == 'D' || type == 'B')) {
      defined.insert(name);
    }
  }
  ASSERT_EQ(pclose(out), 0);
  EXPECT_EQ(defined, kExports);
}

TEST(SharedLibrary, LoadsByNameAndUnloadsLeavingNothingOpen) {
  const int descriptors = OpenDescriptors();
  void* library = dlopen(TOLVAR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : kExports) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(library, "SendCommand"), nullptr);
  EXPECT_EQ(dlsym(library, "HostFailCallAt"), nullptr);
  EXPECT_EQ(OpenDescriptors(), descriptors);  // loading opened no port
  // An export right after loading finds its lock initialised: an invalid handle is refused and
  // a unit out of range too, neither of which needs a board.
  using SetDoutFunction = int32_t (*)(void*, uint8_t);
  using OpenFunction = void* (*)(int32_t);
  auto setDout = reinterpret_cast<SetDoutFunction>(dlsym(library, "SetDout"));
  auto open = reinterpret_cast<OpenFunction>(dlsym(library, "OpenRudo"));
  EXPECT_EQ(setDout(nullptr, 1), 16);
  EXPECT_EQ(open(3), reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  EXPECT_EQ(dlclose(library), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
