#pragma once

// The copy engine's pieces, for callers that use several of them. The engine has two
// file layers: the Linux one (descriptors, kernel copy, unnamed temporary files, extended
// attributes: walk, file_copier), built and used only on Linux, and a portable one on the
// standard library alone (portable_layer), used everywhere else.

#include "copy_outcome.h"
#include "error_text.h"
#include "file_copier.h"
#include "file_list.h"
#include "marker.h"
#include "portable_layer.h"
#include "system_name.h"
#include "walk.h"
