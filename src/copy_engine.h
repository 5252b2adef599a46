#pragma once

// The copy engine's decisions (walk, select, copy one file, mark) as plain functions.
