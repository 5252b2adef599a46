#include "marker_io.h"

#include "marker.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace watch {

namespace {
constexpr char kMarker[] = "user.backup";
constexpr char kPending[] = "pending";
constexpr std::size_t kPendingSize = sizeof kPending - 1;

// The slow way, for a file whose permission bits forbid the marking to its owner.
int markThroughDescriptor(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EPERM;
    } else if (st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR)) {
        error = ::fsetxattr(fd, kMarker, kPending, kPendingSize, 0) == 0 ? 0 : errno;
    } else {
        const mode_t exact = st.st_mode & 07777;
        if (::fchmod(fd, exact | S_IWUSR) != 0) {
            error = errno;
        } else {
            error = ::fsetxattr(fd, kMarker, kPending, kPendingSize, 0) == 0 ? 0 : errno;
            if (::fchmod(fd, exact) != 0 && error == 0)
                error = errno;
        }
    }
    ::close(fd);
    return error;
}
} // namespace

MarkerValue readMarker(const char* path) {
    char small[64];
    ssize_t n = ::lgetxattr(path, kMarker, small, sizeof small);
    if (n >= 0)
        return copy_engine::isPendingValue(std::string_view(small, std::size_t(n)))
                   ? MarkerValue::Pending
                   : MarkerValue::Other;
    if (errno != ERANGE)
        return MarkerValue::None;
    std::string value(65536, '\0');
    n = ::lgetxattr(path, kMarker, value.data(), value.size());
    if (n < 0)
        return MarkerValue::None;
    return copy_engine::isPendingValue(std::string_view(value.data(), std::size_t(n)))
               ? MarkerValue::Pending
               : MarkerValue::Other;
}

int markPending(const char* path) {
    // The common case costs one call; a link refuses user attributes and stays unmarked.
    if (::lsetxattr(path, kMarker, kPending, kPendingSize, 0) == 0)
        return 0;
    const int error = errno;
    if (error != EACCES)
        return error;
    return markThroughDescriptor(path);
}

} // namespace watch
