// Loading the INTRA and EXTRA images, their calibration and grey display.
#include <QCheckBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QTabWidget>

#include <algorithm>
#include <cmath>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/FrameCalibration.h"
#include "imaging/KelvoCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"
#include "presentation/ResultsUnit.h"

namespace {

// Qt separates the groups by double semicolons and offers the first one at the start. A new
// extension has to go into the combined group as well as into one of its own.
const char* const kOpenFilter =
    "Supported files (*.fit *.fits *.fts *.bmp *.png *.jpg *.jpeg *.tif *.tiff);;FITS (*.fit *.fits *.fts);;"
    "Bitmaps (*.bmp);;PNG (*.png);;JPEG (*.jpg *.jpeg);;TIFF (*.tif *.tiff);;All files (*)";

// Keeps the note from the mark onwards, so "16 bit, calibrated: dark" gives ", calibrated: dark".
// A note without the mark adds nothing to the status.
std::string CalibrationSuffix(const std::string& note) {
  const std::string::size_type p = note.find("calibrated:");
  return p == std::string::npos ? std::string() : ", " + note.substr(p);
}

// Returns an empty name when the user cancels, and callers must check for it before loading.
std::string AskImageFile(QWidget* parent, const char* title) {
  std::string file = QFileDialog::getOpenFileName(
                         parent, title, QString::fromStdString(DialogStartPath(TDialogFolderKind::Images)), kOpenFilter)
                         .toStdString();
  RememberDialogFolder(TDialogFolderKind::Images, file);
  return file;
}

}  // namespace

// LoadIntraFile throws when the file cannot be taken, and the message is shown here. The action
// states are refreshed after a failure too.
void TMainForm::actLoadIntraExecute() {
  PageControl->setCurrentWidget(TabImages);
  const std::string file = AskImageFile(this, "Load intra-focal image");
  if (file.empty()) return;
  try {
    LoadIntraFile(file);
  } catch (const std::exception& e) {
    KelvoMessageBox("Error loading intra image", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
  UpdateActionStates();
}

void TMainForm::actLoadExtraExecute() {
  // The order is checked before the dialog opens, so no file is chosen in vain.
  if (!HasIntraImage()) {
    KelvoMessageBox("Loading order", "Load the intra-focal image first.", TMsgDlgType::mtInformation);
    return;
  }
  PageControl->setCurrentWidget(TabImages);
  const std::string file = AskImageFile(this, "Load extra-focal image");
  if (file.empty()) return;
  try {
    LoadExtraFile(file);
  } catch (const std::exception& e) {
    KelvoMessageBox("Error loading extra image", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
  UpdateActionStates();
}

namespace {
// The values a load reset in the session show in the window on every way out.
class TPairSettingsShown {
 public:
  // Must be created before the load: the constructor syncs the settings, and the destructor shows
  // them again once the load has returned or thrown.
  explicit TPairSettingsShown(TMainForm* form) : form_(form) { form_->SyncPairSettings(); }
  // This also runs while an exception is passing through, so ShowPairSettings must not let one of
  // its own escape; that would end the program.
  ~TPairSettingsShown() { form_->ShowPairSettings(); }
  // A copy would show the settings a second time from its own destructor.
  TPairSettingsShown(const TPairSettingsShown&) = delete;
  TPairSettingsShown& operator=(const TPairSettingsShown&) = delete;

 private:
  TMainForm* form_;
};
}  // namespace

void TMainForm::LoadIntraFile(const std::string& fileName) {
  {
    // The inner block ends the guard right after the load. The window's fields are therefore up to
    // date before FitsWarningsText reads the instrument parameters further down. If the load
    // throws, the steps after the block are skipped, and status, registration and pictures stay as
    // they were.
    TPairSettingsShown shown(this);
    Pair.LoadIntraFile(fileName);
  }
  LoadNote = Pair.IntraNote;
  // A registration made with the previous image does not fit the new one.
  ClearRegistration("");
  ShowGreyImage(Pair.IntraImage, ImageIntra);
  if (HasExtraImage()) ShowGreyImage(Pair.ExtraImage, ImageExtra);
  std::string status = "Intra image loaded. " + ImageInfoText(Pair.IntraPath, Pair.IntraHeader, Pair.IntraImage) +
                       CalibrationSuffix(Pair.IntraNote) + ". Now load the extra image.";
  // The warnings are formed from both headers, so loading one image can bring up a warning that
  // concerns the other.
  const std::string w = FitsWarningsText();
  if (!w.empty()) status += " WARNING: " + w;
  SetStatus(status);
  UpdateActionStates();
}

// Goes the same way as LoadIntraFile, with the guard closed before the views are drawn. The status
// names the next step according to the registration checkbox.
void TMainForm::LoadExtraFile(const std::string& fileName) {
  {
    TPairSettingsShown shown(this);
    Pair.LoadExtraFile(fileName);
  }
  LoadNote = Pair.ExtraNote;
  ClearRegistration("");
  ShowGreyImage(Pair.ExtraImage, ImageExtra);
  if (HasIntraImage()) ShowGreyImage(Pair.IntraImage, ImageIntra);
  std::string status =
      "Extra image loaded" + CalibrationSuffix(Pair.ExtraNote) +
      (cbZarovnat->isChecked() ? ". Run registration."
                               : ". Registration is disabled; the wavefront can be calculated directly.");
  const std::string w = FitsWarningsText();
  if (!w.empty()) status += " WARNING: " + w;
  SetStatus(status);
  UpdateActionStates();
}

void TMainForm::LoadImageFile(const std::string& fileName, TDoubleImage& image, TFitsHeader& header) {
  // The checkbox is copied first so that the session has its present state when it loads. The note
  // goes into LoadNote, which the next load overwrites, so a caller loading two images must save
  // it in between.
  Pair.Settings.Registration.PhotometricCalibration = cbPhotometricCalibration->isChecked();
  Pair.LoadImageFile(fileName, image, header, LoadNote);
}

void TMainForm::LoadRawImage(const std::string& fileName, TDoubleImage& image, TFitsHeader& header) {
  Pair.LoadRawImage(fileName, image, header, LoadNote);
}

void LoadPictureThroughQt(const std::string& fileName, TDoubleImage& image) {
  QImage picture;
  if (!picture.load(QString::fromStdString(fileName)))
    throw EKelvoError("The picture " + fileName + " cannot be read (unknown or damaged format).");
  // The smallest picture accepted is 3 by 3. Both checks come before the assignment, so a refused
  // file leaves the caller's image untouched.
  if (picture.width() < 3 || picture.height() < 3) throw EKelvoError("The image is too small.");
  TRgbRaster raster = RawImageToRgbRaster(picture);
  image.Assign(raster.Width(), raster.Height(), 0.0);
  for (int y = 0; y < raster.Height(); ++y)
    for (int x = 0; x < raster.Width(); ++x) {
      const TColor c = raster.Pixel(x, y);
      // These are the Rec. 709 luminance weights. They add up to 1, so a grey pixel of 100 stays
      // 100, while a pure green of 255 gives 182.376. The value is kept as a fraction, not
      // rounded.
      image[y][x] = 0.2126 * ColorRed(c) + 0.7152 * ColorGreen(c) + 0.0722 * ColorBlue(c);
    }
}

std::string TMainForm::ImageInfoText(const std::string& fileName, const TFitsHeader& header,
                                     const TDoubleImage& image) const {
  if (IsFitsFile(fileName)) return FitsInfoText(header);
  return Fmt("%s: %d \u2014 %d px", ExtractFileExt(fileName), image.Width(), image.Height());
}

std::string TMainForm::FitsWarningsText() const {
  TInstrumentParams ins;
  int sign = 1;
  std::string err;
  if (!ReadInstrumentParams(ins, sign, err)) {
    // A failed read may have filled the record partly. Defaults and a sign of 1 replace it, so the
    // headers are still checked while the instrument fields are incomplete.
    ins = TInstrumentParams{};
    sign = 1;
  }
  return PairFitsWarnings(Pair.IntraHeader, Pair.ExtraHeader, ins, sign);
}

bool TMainForm::ReloadImages() {
  // An image without a path cannot be read again and stays as it is. With no file to reread, the
  // method reports success.
  const bool intra = HasIntraImage() && !Pair.IntraPath.empty();
  const bool extra = HasExtraImage() && !Pair.ExtraPath.empty();
  if (!intra && !extra) return true;
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // The cursor is restored on every way out. Qt stacks override cursors, so the nested call below
  // puts back only its own.
  struct TCursorBack {
    ~TCursorBack() { QGuiApplication::restoreOverrideCursor(); }
  } back;
  try {
    // Both files are read into locals and moved into the pair only when both have succeeded. If
    // the second read fails, the pair keeps its two old images and never mixes a newly read one
    // with an old one.
    TDoubleImage ni, ne;
    TFitsHeader hi, he;
    std::string noteI, noteE;
    if (intra) {
      LoadImageFile(Pair.IntraPath, ni, hi);
      noteI = LoadNote;
    }
    if (extra) {
      LoadImageFile(Pair.ExtraPath, ne, he);
      noteE = LoadNote;
    }
    if (intra) {
      Pair.IntraImage = std::move(ni);
      Pair.IntraHeader = hi;
      Pair.IntraNote = noteI;
    }
    if (extra) {
      Pair.ExtraImage = std::move(ne);
      Pair.ExtraHeader = he;
      Pair.ExtraNote = noteE;
    }
    ClearRegistration("");
    if (HasIntraImage()) ShowGreyImage(Pair.IntraImage, ImageIntra);
    if (HasExtraImage()) ShowGreyImage(Pair.ExtraImage, ImageExtra);
    std::string status = std::string("Images reloaded") +
                         (cbPhotometricCalibration->isChecked() ? " (photometric calibration)" : " (uncalibrated)") +
                         ". INTRA: " + Pair.IntraNote;
    if (HasExtraImage()) status += "; EXTRA: " + Pair.ExtraNote;
    SetStatus(status);
    UpdateActionStates();
    return true;
  } catch (const std::exception& e) {
    // With calibration already off there is no other way left to try. This branch also ends the
    // recursion, which goes one level deep at most.
    if (!cbPhotometricCalibration->isChecked()) {
      KelvoMessageBox("Reloading images", ErrorMessageOf(e), TMsgDlgType::mtError);
      UpdateActionStates();
    } else {
      KelvoMessageBox("Photometric calibration",
                      std::string(ErrorMessageOf(e)) +
                          "\r\nThe calibration is switched off and the images are reloaded uncalibrated.",
                      TMsgDlgType::mtError);
      {
        // Without the blocker, the change would run whatever is connected to the checkbox in the
        // middle of this recovery.
        const QSignalBlocker block(cbPhotometricCalibration);
        cbPhotometricCalibration->setChecked(false);
      }
      SetFrameCalibrationEnabled(false);
      ReloadImages();
    }
    // The outcome of the second reload is not passed on: false says that the reload as requested
    // failed, even if uncalibrated images are now in place.
    return false;
  }
}

void TMainForm::ShowGreyImage(const TDoubleImage& image, TImageControl* control) {
  const int w = image.Width(), h = image.Height();
  // An empty image clears the control, and this comes before the batch check, so it holds in a
  // batch job too.
  if (w == 0 || h == 0) {
    control->ClearPicture();
    return;
  }
  // Two selections and a raster over every pixel of each frame, for nobody.
  if (BatchJobWithoutViews()) return;
  // The stretch is chosen over the finite pixels only: float FITS files often
  // hold NaN, which has no place in an ordering.
  TDoubleVector values;
  values.reserve(image.Size());
  for (double v : image.Flat())
    if (std::isfinite(v)) values.push_back(v);
  double lo = 0, hi = 1;
  if (!values.empty()) {
    const double mn = *std::min_element(values.begin(), values.end());
    const double mx = *std::max_element(values.begin(), values.end());
    // The stretch leaves out 0.25% of the pixels at each end. Of 1,000,000 finite pixels about
    // 2,500 on each side are clipped, so a few hot pixels do not darken the rest. The selections
    // may reorder the values, which is harmless as the drawing reads the image itself.
    lo = RoundedQuantileInPlace(values, 0.0025);
    hi = RoundedQuantileInPlace(values, 0.9975);
    // Equal quantiles mean a nearly flat frame, such as 10 bright pixels among 100,000. The full
    // range then makes those few visible. For a constant image that range is zero as well, and the
    // step of 1 avoids a division by zero; the image draws black.
    if (std::fabs(hi - lo) <= 1e-30) {
      lo = mn;
      hi = mx;
      if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
    }
  }
  TRgbRaster raster = NewRgbRaster(w, h);
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      // With limits 100 and 300, a pixel of 150 gives 0.25, then 63.75, and is drawn as 64; a
      // pixel of 400 gives 1.5 and is clamped to 255. The finite test has to precede the cast,
      // since converting NaN to an integer is undefined.
      const double t = (row[x] - lo) / (hi - lo);
      // Non-finite pixels draw black.
      const double g = std::isfinite(t) ? std::nearbyint(255 * std::clamp(t, 0.0, 1.0)) : 0.0;
      raster.SetGrey(x, y, static_cast<std::uint8_t>(g));
    }
  }
  control->SetPicture(RgbRasterToImage(std::move(raster)));
}
