#pragma once

class QApplication;
class QRect;
class QSize;

// Loads the toolkit's own German (or other system locale) texts; silent if missing.
void installToolkitTranslation(QApplication& app);

// Where a main window opens on a screen whose free area (without panels) is `available`:
// at its preferred size, but no larger than that area less room for the frame the window
// manager adds, and centred there; never below its minimum. The rectangle is the window's
// inside, as setGeometry takes it.
QRect startGeometry(const QSize& preferred, const QSize& minimum, const QRect& available);
