// Zoom, pan and picture saving for the picture controls of a window.
//
// A TImageZoomer adds mouse-wheel zoom and drag panning to one TImageControl
// without the code that draws into the control knowing about it: the zoomer
// keeps a copy of the whole picture and puts a rendered view of the same size
// into the control, so whoever reads the control's picture gets it as shown.
// A TImageZoomSet groups the zoomers of one window with the shared popup menu
// ("Whole picture", "Save picture as shown...", "Save the whole picture..."),
// the save dialog and the picture writer. Main thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QEvent;
class QMenu;
class QWidget;
#include "presentation/ImageControl.h"

// The save dialog of the zoom set: the settings of a file dialog in the form the
// windows describe them ("PNG (*.png)|*.png|..." filters, 1-based filter index).
// Execute shows a Qt file dialog; tests replace it through the runner below.
struct TSaveDialog {
  std::string Title;
  std::string DefaultExt;
  std::string Filter;
  std::string FileName;
  std::string InitialDir;
  int FilterIndex = 1;
  bool OverwritePrompt = true;
  // Shows the dialog; true when a file was chosen (FileName and FilterIndex then hold the choice).
  bool Execute(QWidget* parent);
};

// The Qt form ("PNG (*.png);;BMP (*.bmp)") of a filter in the "text|mask|text|mask" form.
std::string QtFileFilter(const std::string& filter);

// Test seam: with a runner set, Execute hands the dialog to it instead of showing one.
using TSaveDialogRunner = std::function<bool(TSaveDialog&)>;
void SetSaveDialogRunnerForTesting(TSaveDialogRunner runner);

// Writes the picture in the format of the file name's extension (".bmp" BMP,
// ".jpg"/".jpeg" JPEG of quality 95, anything else PNG), on a white background
// so that transparent areas become white. Raises std::runtime_error when the
// file cannot be written.
void SavePictureFile(const QImage& picture, const std::string& fileName);

class TImageZoomSet;

// The picture menu every window shares: a popup menu of the owner with the
// entries "Whole picture", "Save picture as shown..." and "Save the whole
// picture..." (named as given), the save dialog set up as "Save picture" for
// PNG, BMP or JPEG, both handed to the set. Returns the menu (owned by owner).
QMenu* SetUpPictureMenu(QWidget* owner, TImageZoomSet& set, TSaveDialog& dialog, const char* menuName,
                        const char* fitName, const char* saveShownName, const char* saveWholeName);

class TImageZoomer {
 public:
  TImageZoomer(TImageControl* image, double maxZoom);
  ~TImageZoomer();
  TImageZoomer(const TImageZoomer&) = delete;
  TImageZoomer& operator=(const TImageZoomer&) = delete;

  bool IsZoomed() const { return Zoom > 1.0001; }
  // The whole picture (taken afresh when the control's picture changed).
  const QImage& GetFullPicture();
  // x, y in control coordinates; steps > 0 zooms in by 1.25 per step.
  void ZoomAt(int x, int y, double steps);
  bool MouseDown(Qt::MouseButton button, int x, int y);
  void MouseMove(int x, int y);
  void MouseUp();
  void ResetZoom();

  QPointer<TImageControl> Image;  // not owned; empty once the control is gone
  QImage FullPictureCopy;
  double Zoom = 1;
  double CentreX = 0, CentreY = 0;
  double MaxZoom = 1;
  bool Dragging = false;
  double DragStartX = 0, DragStartY = 0;
  double DragCentreX = 0, DragCentreY = 0;
  bool HookedPicture = false;
  bool SourceChanged = false;
  bool Updating = false;
  bool CursorSet = false;
  bool RestorePending = false;
  int RestoreWidth = 0, RestoreHeight = 0;
  double RestoreZoom = 1, RestoreCentreX = 0, RestoreCentreY = 0;

 private:
  void PictureChanged();
  void RestoreView();
  void TakeSource();
  void ClampView();
  void UpdateCursor();
  void Render();
  void AssignPicture(const QImage& picture);
  void ControlToPicture(double x, double y, double& px, double& py) const;
  void PictureToSource(double px, double py, double& sx, double& sy) const;
  int SourceWidth() const;
  int SourceHeight() const;

  // Context of the picture connection and of queued restores: destroying it
  // disconnects the zoomer and drops its queued calls.
  std::unique_ptr<QObject> context_;
};

class TImageZoomSet : public QObject {
  Q_OBJECT
 public:
  TImageZoomSet();
  ~TImageZoomSet() override;

  void SetMenu(QMenu* menu, QAction* resetItem, QAction* saveShownItem, QAction* saveWholeItem,
               TSaveDialog* saveDialog);
  // With hookMouse the control's mouse, wheel, double-click and context-menu
  // events are handled by the set (and the menu pops up on a right click).
  TImageZoomer* Add(TImageControl* image, double maxZoom, bool hookMouse);
  // The wheel over the form zooms the visible picture under the mouse.
  void HookFormWheel(QWidget* form);
  TImageZoomer* ZoomerOf(const QObject* control) const;
  // The whole picture of a control: the zoomer's copy when zoomed, else the control's own picture.
  QImage FullPicture(TImageControl* image);
  // Asks for a file and saves the picture shown (or the whole one); the saved
  // file name, empty when nothing was saved.
  std::string SavePictureAs(TImageControl* image, bool whole);
  // What the popup menu does before it shows for a control: enables its entries.
  void PreparePopup(QObject* control);

  std::vector<std::unique_ptr<TImageZoomer>> Zoomers;
  QMenu* Menu = nullptr;
  QAction* ResetItem = nullptr;
  QAction* SaveShownItem = nullptr;
  QAction* SaveWholeItem = nullptr;
  TSaveDialog* SaveDialog = nullptr;
  QObject* PopupComponent = nullptr;  // the control that opened the menu
  std::string LastFolder;
  std::string DefaultNamePrefix;
  std::function<void(const std::string&)> OnStatus;
  std::function<void(std::string&)> OnDefaultName;
  // Without OnStatus a failed save shows an error box through this hook (a
  // plain Qt box when it is not set).
  std::function<void(const std::string& caption, const std::string& text)> OnErrorBox;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool WheelAt(QObject* sender, int angleDelta);
  QWidget* form_ = nullptr;
};
