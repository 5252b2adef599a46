/*
 * Sends every folder choice through the installed replacement when one is set, otherwise through
 * the toolkit's modal directory dialog.
 */
#include "folderchooser.h"

#include <QFileDialog>

namespace {
FolderChooser replacement;
}

QString chooseFolder(const QString& title, const QString& startDir) {
    if (replacement)
        return replacement(title, startDir);
    return QFileDialog::getExistingDirectory(nullptr, title, startDir);
}

void setFolderChooser(FolderChooser chooser) {
    replacement = std::move(chooser);
}
