// Fuzz target for the set-file reader: any bytes as a set file must give a
// clean answer (a result or an error sentence), never a crash, a hang or a
// sanitizer report. The readers are run on the document as the program runs
// them when it opens a set, and a rewrite with the carry-over of foreign
// content is made in memory.
//
// Links: sk_app sk_roddier sk_imaging (and Qt6::Widgets through sk_app).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/RoddierSetFile.h"
#include "app/RoddierSetMerge.h"
#include "imaging/IniDocument.h"

namespace {
// A folder that does not exist: resolved image paths are looked up but never found.
const char* const kBase = "/nonexistent-skelvane-fuzz/sets";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIniDocument ini;
  ini.LoadFromString(std::string_view(reinterpret_cast<const char*>(data), size));

  TRoddierSetMethod method;
  ReadSetMethod(ini, method);
  TRoddierSetSettings settings;
  ReadSetSettings(ini, settings);

  std::string intra, extra, error;
  ReadPairImages(ini, kBase, intra, extra, error);
  std::vector<std::string> lines;
  ReadImageList(ini, kBase, lines, error);
  TRoddierSetCalibFiles calib;
  ReadSetCalibration(ini, kBase, calib);

  // The program's rewrite: its own sections anew, then what the old file held.
  TIniDocument fresh;
  WriteSetHeader(fresh, method, "fuzz");
  WriteSetSettings(fresh, kBase, settings, calib);
  WritePairImages(fresh, kBase, intra, extra);
  MergeUnknownSetKeys(&ini, &fresh, SetKnownSections(), "Image", SetKnownImageKeys(), kBase);

  // The rewritten file reads back to the same settings.
  TIniDocument again;
  again.LoadFromString(fresh.ToString());
  TRoddierSetSettings back;
  ReadSetSettings(again, back);
  if (back.Instrument.ApertureMm != SetNumberText(settings.Instrument.ApertureMm) ||
      back.Solver.SorEdge != settings.Solver.SorEdge || back.Display.MapKind != settings.Display.MapKind)
    __builtin_trap();
  return 0;
}
