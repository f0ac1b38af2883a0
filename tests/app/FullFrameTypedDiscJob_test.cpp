// A full-frame job whose set types the disc diameter: the stars are solved
// with that disc (and the defocus it gives, none being typed), as a pair set's
// typed disc is used for its pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imaging/TextFormat.h"
#include "synth/FitsTestWriter.h"
#include "synth/SynthFullFrame.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(FullFrameTypedDiscJob, TheStarsAreSolvedWithTheTypedDisc) {
  TTempDir dir;
  const TSynthFullFrame& f = DefaultSynthFullFrame();
  WriteSynthFits(dir.File("intra.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
  std::string set =
      SynthSetFileText(f.Optics, "intra.fits", "extra.fits", "fullframe", "MaxStars=3\r\nPreselect=0\r\nModel=0\r\n");
  set = Replaced(set, "DefocusMm=" + FloatToStrC(f.Optics.DefocusMm) + "\r\n", "DefocusMm=0\r\n");
  set = Replaced(set, "DiscDiameterPx=0\r\n", "DiscDiameterPx=80\r\n");
  WriteWholeFile(dir.File("field.roddierset"), set);
  const std::string out = dir.Path() + "out/";
  const std::string config = BinaryDir() + "/test-config/skelvane-jobs/";
  fs::create_directories(config);
  const TProcessRun run = RunTestProcess(
      BinaryDir() + "/bin/skelvane", {"--job=" + dir.File("field.roddierset"), "--out=" + out, "--batch"},
      {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", config}, {"RODDIER_FORCE_CPU", "1"}}, 120);
  ASSERT_FALSE(run.TimedOut);
  ASSERT_EQ(run.ExitCode, 0) << ReadWholeFile(out + "result.ini");
  const std::string protocol = ReadWholeFile(out + "protocol.txt");
  // The field geometry: the typed disc, and the defocus it gives at f/5 with
  // 3.76 um pixels (80 x 5 x 3.76 um).
  EXPECT_NE(protocol.find("disc 80.000 px"), std::string::npos) << protocol;
  EXPECT_NE(protocol.find("Defocus 1.504000 mm (derived from the disc diameter)"), std::string::npos) << protocol;
  // The stars' own discs (74.5 px) measure otherwise: each star's status says so.
  EXPECT_NE(protocol.find("solved; disc typed 80.0 px, measured 7"), std::string::npos) << protocol;
}
