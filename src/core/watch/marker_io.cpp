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
constexpr const char* kMarker = copy_engine::kMarkerName;
constexpr char kPending[] = "pending";
constexpr std::size_t kPendingSize = sizeof kPending - 1;

// The slow way, for a file whose permission bits forbid the marking to its owner: the
// engine's write through a descriptor adds the owner's write bit and puts the mode back.
int markThroughDescriptor(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int error = ::fstat(fd, &st) != 0 ? errno : 0;
    if (error == 0)
        error = S_ISREG(st.st_mode) ? copy_engine::writeMarkerFd(fd, kPending) : EPERM;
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
