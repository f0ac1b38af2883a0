// Carrying over, when a set is saved over an older file, what that file held
// that the program does not write itself: sections of their own (other tools,
// newer versions) and keys of their own in the image sections.
#pragma once

#include <string>
#include <vector>

class TIniDocument;

// A section pattern ending with '#' matches a name that begins with the pattern
// without its '#' (letter case ignored) and continues with one or more digits
// only; any other pattern matches an equal name, letter case ignored.
bool SetSectionMatches(const std::string& name, const std::string& pattern);

// Copies into NewIni every section of OldIni that is not known and that NewIni
// lacks, in the old order; then, for every image section of NewIni whose file
// was also in OldIni, the old image section's keys that NewIni's section lacks
// and that are not known image keys. Nothing happens when either is null.
void MergeUnknownSetKeys(const TIniDocument* oldIni, TIniDocument* newIni,
                         const std::vector<std::string>& knownSections, const std::string& imagePrefix,
                         const std::vector<std::string>& knownImageKeys, const std::string& baseDir);

// The lists the program saves its sets with.
const std::vector<std::string>& SetKnownSections();
const std::vector<std::string>& SetKnownImageKeys();
