#pragma once

#include <QString>

#include <functional>

// Diagnostic lines on standard output. Tests may divert them.
void trace(const QString& line);

using TraceHandler = std::function<void(const QString&)>;
// Installs a handler that receives every trace line instead of standard output;
// an empty handler restores the default. Returns the previous handler.
TraceHandler setTraceHandler(TraceHandler handler);
