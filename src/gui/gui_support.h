#pragma once

class QApplication;

// Loads the toolkit's own German (or other system locale) texts; silent if missing.
void installToolkitTranslation(QApplication& app);
