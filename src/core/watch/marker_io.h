#pragma once

// Reading and writing the marker attribute `user.backup` for change marking (Linux).

#include <cstdint>

namespace watch {

enum class MarkerValue { None, Pending, Other };

// The marker of a regular file (a link is not followed).
MarkerValue readMarker(const char* path);

// Sets the marker of a regular file to "pending". A read-only file owned by the user gets
// the owner's write bit for the marking and its exact mode back afterwards, as the copy
// engine marks it. Links and other non-regular entries are left alone. Returns 0 or the
// error number.
int markPending(const char* path);

} // namespace watch
