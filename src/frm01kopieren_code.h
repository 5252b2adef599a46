#pragma once

// The backup run dialog.
