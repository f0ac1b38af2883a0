// Reading the instrument fields: a text that is no number is named with its
// field instead of being read as the default.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include <memory>
#include <string>

#include "app/MainUnit.h"
#include "tests/app/QtTestApp.h"

namespace {

TEST(MainWindowFields, UnreadableTextsAreNamedWithTheirField) {
  TestApplication();
  auto form = std::make_unique<TMainForm>();
  struct TCase {
    QLineEdit* edit;
    const char* text;
    bool ok;
    const char* error;
  };
  const TCase cases[] = {
      {form->edApertureMm, "20o", false, "Aperture [mm]: \"20o\" is not a number."},
      {form->edApertureMm, " 20o ", false, "Aperture [mm]: \"20o\" is not a number."},
      {form->edFocalLengthMm, "1000mm", false, "Focal length [mm]: \"1000mm\" is not a number."},
      {form->edPixelSizeUm, "2,9.1", false, "Pixel size [\xc2\xb5m]: \"2,9.1\" is not a number."},
      {form->edBinning, "x2", false, "Binning: \"x2\" is not a number."},
      {form->edWavelengthNm, "green", false, "Test wavelength [nm]: \"green\" is not a number."},
      {form->edDefocusMm, "1.2.3", false, "Defocus of one image from focus [mm]: \"1.2.3\" is not a number."},
      // Numbers, and empty fields that take their defaults, keep the instrument check's sentences.
      {form->edApertureMm, "", false, "Aperture must be > 0."},
      {form->edApertureMm, "0", false, "Aperture must be > 0."},
      {form->edApertureMm, "200,5", true, ""},
      {form->edWavelengthNm, "", true, ""},
  };
  for (const TCase& c : cases) {
    const QString before = c.edit->text();
    c.edit->setText(c.text);
    TInstrumentParams instrument;
    int sign = 0;
    std::string error;
    EXPECT_EQ(form->ReadInstrumentParams(instrument, sign, error), c.ok)
        << c.edit->objectName().toStdString() << " " << c.text;
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(sign, 1);
    c.edit->setText(before);
  }
  // With two unreadable fields the first in reading order is named.
  form->edFocalLengthMm->setText("abc");
  form->edApertureMm->setText("20o");
  TInstrumentParams instrument;
  int sign = 0;
  std::string error;
  EXPECT_FALSE(form->ReadInstrumentParams(instrument, sign, error));
  EXPECT_EQ(error, "Aperture [mm]: \"20o\" is not a number.");
  form->UpdateDerivedValues();
  EXPECT_EQ(form->LabelInstrumentInfo->text().toStdString(), "Derived values: enter valid instrument parameters.");
}

}  // namespace
