#pragma once

#include <QString>

// Where the open command of log files lives. The shell's association maps to XDG: the
// installer's machine-wide desktop entry (read only), a legacy per-user desktop entry in the
// XDG data directory and the per-user default application in mimeapps.list.
struct AssociationPlaces {
    QString applicationFilePath;
    QString machineDataDirectory;
    QString userDataDirectory;
    QString userConfigDirectory;

    // The running viewer's places.
    static AssociationPlaces current();
};

// The command that opens a log file: through the updater's launch mode when the updater sits
// beside the viewer, else the viewer itself; "%1" stands for the file.
QString fileOpenCommand();
QString fileOpenCommand(const QString& applicationFilePath);

// Points a legacy per-user entry that opens some copy of the viewer at the current command,
// but only while the machine-wide association already uses that command. False when a file
// that had to change could not be written.
bool migrateFileAssociation();
bool migrateFileAssociation(const AssociationPlaces& places);

// Deletes the legacy per-user command, and the extension's per-user default, when they still
// point at this installation. False when a file that had to change could not be written.
bool removeLegacyFileAssociation();
bool removeLegacyFileAssociation(const AssociationPlaces& places);
