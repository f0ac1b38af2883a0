// The Debian PDF tools as independent judges of the PDF files the program
// writes: qpdf checks the structure, pdftotext reads the text back, pdftoppm
// renders pages for a person to look at.
#pragma once

#include <string>
#include <vector>

// The exit code of "qpdf --check" (0: no errors, no warnings); its report in output.
int QpdfCheck(const std::string& pdfFile, std::string& output);
// The text of the document or of one page (1-based; 0 = all), laid out as printed.
std::string PdfText(const std::string& pdfFile, int page = 0);
// Renders every page as prefix-1.png, prefix-2.png, ... at dpi; the files made.
std::vector<std::string> RenderPdfPages(const std::string& pdfFile, const std::string& prefix, int dpi);
// Every byte offset the cross-reference table gives, with a check that each
// points at "n 0 obj" and that startxref points at "xref"; false with the reason.
bool PdfCrossReferenceIsExact(const std::string& bytes, std::string& reason);
