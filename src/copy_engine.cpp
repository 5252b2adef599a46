#include "copy_engine.h"
