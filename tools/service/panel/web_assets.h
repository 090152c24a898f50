// SPDX-License-Identifier: MIT
// The page's files, built into the program (see embed_web.cmake).
#pragma once

#include <cstddef>

namespace panel {

struct WebAsset {
  const char* path;  // as requested: "/" or "/panel.js"
  const char* contentType;
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset WebAssets[];
extern const std::size_t WebAssetCount;

}  // namespace panel
