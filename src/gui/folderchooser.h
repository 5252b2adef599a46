#pragma once

#include <QString>

#include <functional>

// The system's folder chooser. Tests replace this one call with a function that
// returns a chosen path (or an empty text for a cancelled chooser).
using FolderChooser = std::function<QString(const QString& title, const QString& startDir)>;

QString chooseFolder(const QString& title, const QString& startDir = QString());

// Installs a replacement; an empty function restores the system's chooser.
void setFolderChooser(FolderChooser chooser);
