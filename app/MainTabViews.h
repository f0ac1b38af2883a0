// The four pages of the main window, one view each: a view builds its page's
// controls and their layout (controls carry their member names as
// objectName(), which set files, jobs and tests rely on); the window connects
// them to its commands and reads them. Controls that only the window itself
// uses are protected; the others are read and set by tests and set files.
#pragma once

#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabWidget;
class QWidget;
class TImageControl;
class TRadioGroup;
class TStringGrid;

// The control of that object name.
template <class T>
T* NamedWidget(T* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// Page 1: the instrument, the calibration switches, the mode and the solver
// settings pages.
class TInstrumentTabView {
 public:
  QWidget* TabInstrument = nullptr;
  QLineEdit* edApertureMm = nullptr;
  QLineEdit* edFocalLengthMm = nullptr;
  QLineEdit* edPixelSizeUm = nullptr;
  QLineEdit* edBinning = nullptr;
  QLineEdit* edWavelengthNm = nullptr;
  QLineEdit* edDiskDiameterPx = nullptr;
  QLineEdit* edCentralObstructionPct = nullptr;
  QLineEdit* edDefocusMm = nullptr;
  QComboBox* cbDefocusSign = nullptr;
  QCheckBox* cbRotateExtra180 = nullptr;
  QCheckBox* cbAutocolimation = nullptr;
  QCheckBox* cbCompensateStar = nullptr;
  QLineEdit* edArtificialStarDistanceM = nullptr;
  QCheckBox* cbZarovnat = nullptr;
  QLabel* LabelInstrumentInfo = nullptr;
  TRadioGroup* rbMode = nullptr;
  QLineEdit* edZernikeOrder1 = nullptr;
  QLineEdit* edIterations = nullptr;
  QLineEdit* edIterations_Adv = nullptr;
  QLineEdit* edIniStep = nullptr;
  QLineEdit* edMinStep = nullptr;
  QLineEdit* edGridSize = nullptr;
  QComboBox* cbGridProfile = nullptr;
  QComboBox* cbOptimizer = nullptr;
  QComboBox* cbDMKernel = nullptr;
  QComboBox* cbDMGeometry = nullptr;
  TRadioGroup* rgGpuPrecision = nullptr;
  TRadioGroup* rgSorEdge = nullptr;

 protected:
  QCheckBox* cbTimingLog = nullptr;
  QLabel* LabelArtificialStarDistance = nullptr;
  QLabel* LabelFiniteDistanceInfo = nullptr;
  QPushButton* btSettings = nullptr;
  QTabWidget* pgSettings = nullptr;
  QWidget* tsCommon = nullptr;
  QLineEdit* edSORTolerance = nullptr;
  QLineEdit* edFFTThreads = nullptr;
  QLabel* lbGpuUsed = nullptr;
  QLabel* lbGpuWarning = nullptr;

  // The page, without a parent: the page control takes it.
  QWidget* BuildInstrumentTab();
};

// Page 2: the registration settings and the two images.
class TImagesTabView {
 public:
  QWidget* TabImages = nullptr;
  QLineEdit* edMaxShift = nullptr;
  QLineEdit* edSubPixel = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QComboBox* ComboRegMethod = nullptr;
  QLabel* lblIntraFile = nullptr;
  QLabel* lblExtraFile = nullptr;
  TImageControl* ImageIntra = nullptr;
  TImageControl* ImageExtra = nullptr;

 protected:
  QLabel* lblShift = nullptr;
  QLabel* lblCorrelation = nullptr;

  QWidget* BuildImagesTab();
};

// Page 3: the figures, the mode filter, the map, interferogram, profile and
// the Zernike table.
class TWavefrontTabView {
 public:
  QWidget* TabResults = nullptr;
  QLabel* LabelResultRMS = nullptr;
  QCheckBox* cbRemoveTilt = nullptr;
  QCheckBox* cbRemoveDefocus = nullptr;
  QCheckBox* cbRemoveComa = nullptr;
  QCheckBox* cbRemoveSpherical = nullptr;
  QCheckBox* cbRemoveAstigmatism = nullptr;
  QComboBox* cbMapKind = nullptr;
  QLineEdit* edZernikeOrder = nullptr;
  TImageControl* ImageWavefront = nullptr;
  TImageControl* ImageInterferogram = nullptr;
  TImageControl* ImageWavefrontProfile = nullptr;
  TStringGrid* GridCoefficients = nullptr;

 protected:
  QLabel* LabelResultPV = nullptr;
  QLabel* LabelStrehl = nullptr;
  QLabel* LabelResultScale = nullptr;
  QLabel* LabelQualityModes = nullptr;
  QLabel* LabelMultiStatistics = nullptr;  // the advice label

  QWidget* BuildWavefrontTab();
};

// Page 4: PSF, Ronchigram with its sliders, and MTF.
class TPsfTabView {
 public:
  TImageControl* ImagePSF = nullptr;
  TImageControl* ImageRonchigram = nullptr;
  TImageControl* ImageMTF = nullptr;
  // The export reads the Ronchigram's density for its picture.
  QSlider* tbRonchiDensity = nullptr;

 protected:
  QWidget* TabResult2 = nullptr;
  QSlider* tbRonchiDefocus = nullptr;
  QLabel* LabelRonchiDensity = nullptr;
  QLabel* LabelRonchiDefocus = nullptr;

  QWidget* BuildPsfTab();
};
