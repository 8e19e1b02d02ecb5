#pragma once

#include <string_view>

// RapidJSON's verdict on the text's syntax: 1 well-formed, 0 not, -1 when it cannot serve as a
// reference (lone surrogate escapes, numbers beyond double range, NUL bytes).
int RapidJsonAccepts(std::string_view text);
