/*
 * Turns error numbers and std::error_code values into display text, and joins that text with a
 * path as "description: path". Codes of the generic category go through the same strerror route as
 * bare numbers, while other categories use their own message. Paths are decoded as UTF-8 on
 * Windows and as local 8-bit elsewhere.
 */
#include "error_text.h"

#include <cstring>

namespace copy_engine {

QString errorDescription(int error) {
    char buffer[256];
#if defined(_WIN32)
    // strerror_s returns zero on success; any other result shows "?".
    const char* text = ::strerror_s(buffer, sizeof buffer, error) == 0 ? buffer : "?";
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU strerror_r returns the text itself, which need not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
#else
    const char* text = ::strerror_r(error, buffer, sizeof buffer) == 0 ? buffer : "?";
#endif
    return QString::fromLocal8Bit(text);
}

QString errorDescription(const std::error_code& error) {
    // The system's own words for its error numbers, as every other message shows them.
    if (error.category() == std::generic_category())
        return errorDescription(error.value());
    return QString::fromLocal8Bit(error.message().c_str());
}

QString failureText(int error, std::string_view path) {
    return errorDescription(error) + QStringLiteral(": ") + displayPath(path);
}

QString failureText(const std::error_code& error, std::string_view path) {
    return errorDescription(error) + QStringLiteral(": ") + displayPath(path);
}

QString displayPath(std::string_view bytes) {
#ifdef _WIN32
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
#else
    return QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()));
#endif
}

} // namespace copy_engine
