/*
 * Sizes and starts the walker threads: runWalkers runs index 0 on the caller and the rest on new
 * threads, then joins them all before returning.
 */
#include "folder_walk.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace watch {

unsigned walkerCount() {
    // hardware_concurrency may report 0; the clamp turns that into one walker.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void runWalkers(unsigned count, const std::function<void(unsigned)>& walker) {
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(walker, i);
        } catch (const std::system_error&) {
            break; // no thread to spare: fewer walkers
        }
    }
    // Helpers are started first, so when a thread fails to start, the walkers with lower indices
    // still run alongside this one.
    walker(0);
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace watch
