/*
 * Works out the operating system's name on the first call and returns that same cached string on
 * every later call.
 */
#include "system_name.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace copy_engine {

const std::string& systemName() {
    static const std::string name = [] {
#ifdef _WIN32
        return std::string("Windows");
#else
        struct utsname info;
        // A failing uname gives "unknown", so the name is never empty.
        return ::uname(&info) == 0 ? std::string(info.sysname) : std::string("unknown");
#endif
    }();
    return name;
}

} // namespace copy_engine
