#pragma once

#include <string>

namespace copy_engine {

// The operating system's name as the engine decides by it: "Linux", "Windows", "Darwin", ...
// Decisions take the name as a parameter, so tests on Linux cover every branch.
const std::string& systemName();

} // namespace copy_engine
