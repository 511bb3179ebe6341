// The tool's JSON output: one object per command, built with nlohmann::json (keys in the order
// they are set) and printed on one line.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace Drovik::Corvane::Tool {

using Json = nlohmann::ordered_json;

// Prints `value` and a newline to stdout. Text that is not valid UTF-8 is written with U+FFFD in
// place of the bad bytes rather than refused.
inline void PrintJson(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace Drovik::Corvane::Tool
