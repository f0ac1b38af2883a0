// The PDF measurement report of one reconstructed wavefront: the inputs, the
// instrument, the figures of merit, the mode settings, the map and the
// interferogram on page 1; the MTF and the horizontal profile on page 2; the
// Zernike coefficient table (32 rows a page); the provenance text (76 lines a
// page). A4 portrait, written by the program's own PDF writer.
//
// The whole document is built in memory; nothing is written until it is
// complete, and then only through a temporary file and one replace, so a
// failed report leaves no file and an older report of that name unchanged.
// Texts use the user's decimal separator, operators always '.'.
#pragma once

#include <string>
#include <vector>

#include "presentation/ReportGraphics.h"
#include "presentation/ReportPdfWriter.h"
#include "roddier/RoddierTypes.h"

constexpr int kReportTableRowsPerPage = 32;
constexpr int kReportProvenanceLinesPerPage = 76;
constexpr int kReportProvenanceWidth = 125;

// What the report says of the result beside its figures: two lines naming the
// analysis and its inputs (a single pair: its two files), the reliability
// grade, and every warning of the result.
struct TReportResultText {
  std::string Line1, Line2;
  std::string TitleFallback;  // the report's title when none is given
  std::string Reliability;
  std::vector<std::string> Warnings;
};
// The text of a single pair: its two file names, no grade, no warnings.
TReportResultText PairReportText(const std::string& intraFileName, const std::string& extraFileName);

// The objects of the report document (object 1 is the catalogue). Raises the
// report's sentences ("Calculate the wavefront first.", "The pupil mask is
// empty.", and those of the pictures, the MTF and the profile).
TStreamArray BuildMeasurementReport(const std::string& title, const std::string& intraFileName,
                                    const std::string& extraFileName, const TInstrumentParams& instrument,
                                    const TPairGeometry& geometry, const TWavefrontResult& result, bool useFiltered,
                                    const std::string& provenanceText, const std::string& mapDescription);
TStreamArray BuildMeasurementReport(const std::string& title, const TReportResultText& described,
                                    const TInstrumentParams& instrument, const TPairGeometry& geometry,
                                    const TWavefrontResult& result, bool useFiltered, const std::string& provenanceText,
                                    const std::string& mapDescription);
// Builds the report and writes it to fileName; raises with a sentence on failure.
void WriteMeasurementReport(const std::string& fileName, const std::string& title, const TReportResultText& described,
                            const TInstrumentParams& instrument, const TPairGeometry& geometry,
                            const TWavefrontResult& result, bool useFiltered, const std::string& provenanceText,
                            const std::string& mapDescription);
void WriteMeasurementReport(const std::string& fileName, const std::string& title, const std::string& intraFileName,
                            const std::string& extraFileName, const TInstrumentParams& instrument,
                            const TPairGeometry& geometry, const TWavefrontResult& result, bool useFiltered,
                            const std::string& provenanceText, const std::string& mapDescription);

// True when a coefficient of order n with |M| = m (m >= 0) is in use.
bool ModeInUse(const TWavefrontResult& result, int n, int m);
std::string YesNoText(bool value);
int CountModesInUse(const TWavefrontResult& result);
// Re-wraps every line at width: a break after the last space past width div 2,
// else a hard cut at width; continuation parts begin with four spaces. Tabs
// become two spaces; an empty line stays.
void WrapTextLines(std::vector<std::string>& lines, int width);
// The lines of a text (CR LF, LF or CR end a line; a final line break adds no
// empty line; an empty text has no line).
std::vector<std::string> SplitTextLines(const std::string& text);
