// Opening a document with the desktop's viewer for its type.
//
// The one place that hands a file to the desktop, so tests can observe the call
// instead of starting a viewer.
#pragma once

#include <functional>
#include <string>

// Asks the desktop to open the file with its associated viewer; false when the
// desktop could not start one.
bool OpenDocumentWithViewer(const std::string& path);

// Test seam: with a hook set, the path goes to the hook instead of the desktop
// and its answer is returned. An empty hook restores the desktop.
using TDocumentOpenHook = std::function<bool(const std::string&)>;
void SetDocumentOpenHookForTesting(TDocumentOpenHook hook);
