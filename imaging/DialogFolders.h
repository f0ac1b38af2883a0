// The folder each kind of file dialog opens in: the one the last file of that
// kind was chosen in, kept in the program's settings folder
// (DialogFolders.ini), so that a dialog does not start in the start-up folder
// every time. A folder that no longer exists is forgotten.
#pragma once

#include <string>

enum class TDialogFolderKind { Images, Sets, Reports, Exports };

// The remembered folder of the kind, "" when none (or it is gone).
std::string LastDialogFolder(TDialogFolderKind kind);
// Remembers the folder of a chosen file (a folder chosen itself is taken as
// it is). An empty choice (the dialog was cancelled) changes nothing; a
// settings file that cannot be written leaves the folders as they were.
void RememberDialogFolder(TDialogFolderKind kind, const std::string& chosen);
// Where a dialog of the kind starts: `suggested` as it is when it names a
// folder; otherwise the remembered folder joined with it ("" or the bare
// name when none is remembered).
std::string DialogStartPath(TDialogFolderKind kind, const std::string& suggested = "");
