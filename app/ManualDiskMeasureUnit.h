// The manual measurement of the defocused INTRA disc: the image in grey, a
// green circle on the disc edge and a red cross on its centre, moved by clicks,
// drags, the mouse wheel, buttons and typed values.
#pragma once

#include <QDialog>
#include <QImage>

#include "imaging/ImageTypes.h"

class QLineEdit;
class QPushButton;
class QLabel;
class TImageControl;

// Shows the window modally over Owner. True with the diameter (2 x radius) and
// the centre in image pixels when the user confirms; every output is 0
// otherwise. An image smaller than 8 px either way raises before any window
// appears.
bool MeasureDiscManually(QWidget* owner, const TDoubleImage& image, double diameterGuessPx, double& diameterPx,
                         double& centreX, double& centreY);

class TManualDiskMeasureForm : public QDialog {
  Q_OBJECT
 public:
  explicit TManualDiskMeasureForm(QWidget* owner = nullptr);

  // Copies the image, places the circle and draws it (raises for a small image).
  void LoadImage(const TDoubleImage& image, double diameterGuessPx);

  double CentreX = 0, CentreY = 0, RadiusPx = 0;
  bool DraggingCentre = false, DraggingRadius = false;
  double ScaleX = 0, ScaleY = 0;  // displayed pixels per image pixel

  void SetCentre(double x, double y);
  void SetRadius(double r);
  // The typed centre and radius, each kept when its text is no number.
  void TakeTypedValues();
  // Mouse handling in control coordinates (the handlers of the image control).
  void ImageDiskMouseDown(bool leftButton, double x, double y);
  void ImageDiskMouseMove(double x, double y);
  void ImageDiskMouseUp();
  void ImageDiskMouseWheel(int delta, bool shift);
  void btnUseClick();
  void btnAutoCenterClick();

  QLineEdit* edCenterX = nullptr;
  QLineEdit* edCenterY = nullptr;
  QLineEdit* edRadiusPx = nullptr;
  QLineEdit* edDiameterPx = nullptr;
  QPushButton* btnUse = nullptr;
  QPushButton* btnCancel = nullptr;
  TImageControl* ImageDisk = nullptr;
  const QImage& BaseBitmap() const { return base_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  TDoubleImage disc_;
  QImage base_;
  void ShowValues();
  void DrawOverlay();
  void ToImage(double x, double y, double& ix, double& iy) const;
};
