// The texts of a chromatic result: the channel table, the six summary lines,
// the verdict, the result text and the saved file "chromatic-analysis.txt".
// The window shows exactly these texts; numbers use the display decimal
// separator.
#pragma once

#include <string>
#include <vector>

#include "analyses/ChromaticCore.h"

// The 14 column titles of the channel table.
std::vector<std::string> ChromaticTableHeader();
// The design widths (at 96 PPI) of the 14 columns.
std::vector<int> ChromaticTableColumnWidths();
// The hint of the table (six lines joined by line breaks).
std::string ChromaticTableHint();
// The 14 cells of a channel's row.
std::vector<std::string> ChromaticTableRow(const TChromaticResult& result, TChromaticChannel channel);

struct TChromaticSummary {
  std::string Label21, Label22, Label23, Label25, Label26, Label24;
};
// The texts the summary labels show without a result.
TChromaticSummary ChromaticEmptySummary();
TChromaticSummary ChromaticSummaryTexts(const TChromaticResult& result);

std::string ChromaticVerdictText(double rcMaxGreen, double bestStrehl);

// The one-sided defocus the user entered against the one the discs give (the
// reference channel's half separation): "" when none was entered (<= 0) or the
// result has none; a difference above 10 % names what to check.
std::string ChromaticDefocusCheckText(double enteredMm, const TChromaticResult& result);

// The lines of the result text.
std::vector<std::string> BuildChromaticResultText(const TChromaticResult& result);

// The lines of the saved file: title, the two files, the result text, the
// summary texts, the column legend and the table (header and three rows), cells
// joined by tabs.
std::vector<std::string> BuildChromaticReportLines(const std::string& intraFile, const std::string& extraFile,
                                                   const std::vector<std::string>& resultText,
                                                   const TChromaticSummary& summary,
                                                   const std::vector<std::vector<std::string>>& tableRows);
// Writes the lines (each ended by a line break) in one safe replacement;
// raises with the reason when the file cannot be written.
void SaveChromaticReport(const std::string& path, const std::vector<std::string>& lines);
