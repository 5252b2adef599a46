#pragma once

// Where change marking keeps its files: the per-user folder's `watch` folder (root states,
// the journal of "done" markings, the instance lock) and the socket in the runtime folder.

#include <QString>

#include <string>

namespace watch {

QString watchDir();   // <app>/watch, created on every call
QString rootsDir();   // <app>/watch/roots, created on every call
QString journalDir(); // <app>/watch/done, created on every call
QString lockPath();   // <app>/watch/lock
// "$XDG_RUNTIME_DIR/movra9-watch.sock", or "<app>/watch/socket" without a runtime folder.
QString socketPath();

// A source folder as change marking keys it: absolute, "." and ".." and repeated
// slashes resolved as text, no trailing slash. Links are not resolved, as the copy walk
// does not resolve them either.
std::string normalizedRoot(const QString& path);
// Whether `inner` is `outer` or lies below it (both normalised).
bool isSameOrBelow(const std::string& inner, const std::string& outer);
// 16 hex digits naming a root's files.
QString rootKey(const std::string& root);

} // namespace watch
