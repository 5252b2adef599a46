#pragma once

class QApplication;

// The start of the window, as main() runs it once the application object exists: one
// window per user (a later start brings the running one to the front and ends with 0), the
// main window, and its event loop. Returns the process's exit status. A start that fails is
// written to standard error and, where a screen shows it, told in a critical box; it then
// ends with 1.
int startMainWindow(QApplication& app);
