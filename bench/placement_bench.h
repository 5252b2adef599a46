#pragma once

// How a complete copy gets its final name: the ways that never show a half-written file
// under it, next to the plain create of a copy tool that does not promise that.

#include <string>

namespace bench {

// Writes `files` files of `size` bytes into a fresh folder under `dir` per way and round,
// the ways taking turns; prints the median time per file and the spread of the rounds.
int placementBench(const std::string& dir, int files, int rounds, std::size_t size);

} // namespace bench
