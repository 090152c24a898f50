// SPDX-License-Identifier: MIT
// Text without the blanks around it.
#pragma once

#include <string>

// text without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string Trim(const std::string& text);
