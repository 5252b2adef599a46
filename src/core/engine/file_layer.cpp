/*
 * Sorts destination errors into two kinds: those after which the target can take nothing more, and
 * those from setting permission bits on a target that keeps none.
 */
#include "file_layer.h"

#include <cerrno>

namespace copy_engine {

bool targetExhausted(const std::error_code& error) {
    // The portable condition lets a system-category code compare by its generic meaning, so ENOSPC
    // from either category counts.
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() != std::generic_category())
        return false;
    switch (condition.value()) {
    case ENOSPC:
    case EROFS:
    case EIO:
    case ENOENT: // the target folder is gone
    case ENODEV:
    case ENXIO:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
#ifdef EDQUOT
    case EDQUOT:
#endif
#ifdef ESTALE
    case ESTALE:
#endif
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
#ifdef EREMOTEIO
    case EREMOTEIO:
#endif
#ifdef ENOLINK
    case ENOLINK:
#endif
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
        return true;
    default:
        return false;
    }
}

bool permissionsUnsupported(const std::error_code& error) {
    return error == std::errc::operation_not_permitted ||
           error == std::errc::operation_not_supported || error == std::errc::not_supported ||
           error == std::errc::function_not_supported;
}

} // namespace copy_engine
