// A protocol (the text lines of a .txt protocol) and its PNG pictures as an A4
// PDF document: the title, the text in Courier, the pictures two to a page
// with captions, and a footer on every page. Built on the program's own PDF
// writer with Flate-compressed content and pictures; written in one replace.
//
// Layout units are millimetres from the top-left corner of the page, y down;
// text positions are baselines. Every text passes through PdfAsciiText, so the
// document holds printable ASCII only. Main thread; no state between calls.
#pragma once

#include <string>
#include <vector>

#include "presentation/ReportPdfWriter.h"

// The document's objects for the given lines and pictures; now is the footer's
// time text ("yyyy-mm-dd hh:nn"). Raises with a sentence (an unreadable picture).
TStreamArray BuildProtocolPdf(const std::string& title, const std::vector<std::string>* lines,
                              const std::vector<std::string>& pictures, const std::string& now, bool compress = true);
// Writes the document (creating the file's folder); True on success, else
// False with the failure's sentence in errorText and nothing saved. Never raises.
bool WriteProtocolPdf(const std::string& fileName, const std::string& title, const std::vector<std::string>* lines,
                      const std::vector<std::string>& pictures, std::string& errorText);
// The protocol's pictures: the PNG files named like the protocol file without
// its extension followed by "_", in its folder, sorted by name (case-blind);
// with a start time (seconds since 1970; 0 or less = none) only those written
// no earlier than 2 s before it.
void FindProtocolImages(const std::string& protocolFileName, double startTime, std::vector<std::string>& list);
// Printable ASCII: tabs become four spaces, the letters and signs of the
// program's texts their nearest ASCII spelling, every other character "?".
std::string PdfAsciiText(const std::string& text);
// Called by windows at the end of their creation; returns the form unchanged.
template <class TForm>
TForm* FormCreatedHook(TForm* form) {
  return form;
}
