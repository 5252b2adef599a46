#pragma once

// The copy engine's pieces, for callers that use several of them. The engine has two
// file layers: the Linux one (descriptors, kernel copy, unnamed temporary files, extended
// attributes: walk, file_copier, linux_layer), built and used only on Linux, and a portable
// one on the standard library alone (portable_layer), used everywhere else. The worker
// (folder_copy_thread) drives either through the same steps.

#include "error_text.h"
#include "file_copier.h"
#include "file_layer.h"
#include "file_list.h"
#include "folder_result.h"
#include "linux_layer.h"
#include "marker.h"
#include "portable_layer.h"
#include "system_name.h"
#include "walk.h"
