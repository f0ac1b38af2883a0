// The defocus calculator: telescope, camera, method and defocus in, the
// planned focus offset, disc and graded recommendations out, with the one-sided
// defocus and the disc diameter handed back to the main window.
#pragma once

#include <QDialog>

#include "diffraction/DefocusPlanning.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TDefocusCalculatorForm : public QDialog {
  Q_OBJECT
 public:
  explicit TDefocusCalculatorForm(QWidget* owner = nullptr);

  double ResultDefocusMm = 0;
  double ResultDiscPx = 0;
  bool HasResult = false;
  TDefocusPlan Plan;

  // The instrument loaded in the main window as the starting values (values
  // that are not positive keep the window's defaults).
  void SetInstrument(double apertureMm, double focalLengthMm, double pixelUm, double binning, double wavelengthNm);
  void cbMethodChange();
  // Runs the planning on the inputs; false (with the box) when they are invalid.
  bool Calculate();
  void btnSuggestClick();
  void btnUseDefocusClick();

  QComboBox* cbMethod = nullptr;
  QLineEdit *edApertureMm = nullptr, *edFocalLengthMm = nullptr, *edPixelSizeUm = nullptr, *edBinning = nullptr,
            *edWavelengthNm = nullptr, *edDefocusWaves = nullptr, *edZernikeOrder = nullptr,
            *edNearFocusWaves = nullptr, *edCropPx = nullptr;
  QLabel *LabelHint = nullptr, *LabelNearFocus = nullptr, *LabelCrop = nullptr;
  QLabel *lblFRatio = nullptr, *lblEffectivePixel = nullptr, *lblDefocusMm = nullptr, *lblTotalTravelMm = nullptr,
         *lblDiskDiameterPx = nullptr, *lblDiskRadiusPx = nullptr, *lblEdgeBlur = nullptr, *lblSampling = nullptr,
         *lblGrid = nullptr, *lblPlanes = nullptr;
  QPlainTextEdit* memRecommendation = nullptr;
  QPushButton *btnCalculate = nullptr, *btnSuggest = nullptr, *btnUseDefocus = nullptr, *btnClose = nullptr;

 private:
  TDefocusPlanInput ReadInput() const;
  void ResetResultLabels();
};
