#pragma once

// How the engine words a failure: the system's description and the path concerned.

#include <QString>

#include <string_view>
#include <system_error>

namespace copy_engine {

// The system's description of an error number.
QString errorDescription(int error);
QString errorDescription(const std::error_code& error);
// "<description>: <path>", the text of a failed file operation.
QString failureText(int error, std::string_view path);
QString failureText(const std::error_code& error, std::string_view path);
// A path or name for display (bytes as the engine keeps them: the system's own, on
// Windows UTF-8).
QString displayPath(std::string_view bytes);

} // namespace copy_engine
