/*
 * Lets the user fit a circle to a disc in a modal dialog and returns its diameter and centre in
 * image pixels. MeasureDiscManually creates the form, LoadImage stores the image, its grey picture
 * and a starting circle, and mouse, wheel, button and typed input then goes to SetCentre and
 * SetRadius. These two limit the circle and finish with ShowValues and DrawOverlay. CentreX,
 * CentreY and RadiusPx are the shared state; ScaleX and ScaleY, renewed with each drawing, convert
 * control coordinates to image pixels. LoadImage has to come first, because both setters return at
 * once without an image.
 */
#include "app/ManualDiskMeasureUnit.h"

#include <QApplication>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"

namespace {

QLineEdit* NewEdit(const char* name, QWidget* parent) {
  auto* e = new QLineEdit("0", parent);
  e->setObjectName(name);
  return e;
}

QPushButton* NewButton(const char* name, const char* caption, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(name);
  // Buttons in a dialog are auto-default in Qt, so Enter could press whichever has the focus. With
  // that off, Enter stays with the default button, btnUse.
  b->setAutoDefault(false);
  return b;
}

QLabel* GreyText(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setWordWrap(true);
  l->setStyleSheet("color: palette(mid);");
  return l;
}

}  // namespace

TManualDiskMeasureForm::TManualDiskMeasureForm(QWidget* owner) : QDialog(owner) {
  setObjectName("ManualDiskMeasureForm");
  setWindowTitle("Manual measurement of defocused intra disc");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  resize(922, 690);

  auto* root = new QVBoxLayout(this);
  auto* heading = new QLabel("Manual diameter measurement of defocused intra disc", this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  root->addWidget(heading);
  root->addWidget(GreyText("Left click or drag: set center. Right click or drag: set circle edge. Mouse wheel: change "
                           "radius.",
                           this));

  auto* middle = new QHBoxLayout;
  ImageDisk = new TImageControl(this);
  ImageDisk->setObjectName("ImageDisk");
  ImageDisk->SetCenter(true);
  ImageDisk->SetProportional(true);
  ImageDisk->SetStretch(true);
  ImageDisk->setMinimumSize(200, 200);
  // With tracking on, move events also arrive while no button is held; ImageDiskMouseMove ignores
  // those because neither drag flag is set.
  ImageDisk->setMouseTracking(true);
  // The mouse events go to the image control, so the form sees them through this filter.
  ImageDisk->installEventFilter(this);
  middle->addWidget(ImageDisk, 1);

  auto* panel = new QWidget(this);
  panel->setObjectName("PanelGeometry");
  panel->setFixedWidth(260);
  auto* panelLayout = new QVBoxLayout(panel);
  auto* geometry = new QGroupBox("Disc geometry", panel);
  auto* form = new QFormLayout(geometry);
  edCenterX = NewEdit("edCenterX", geometry);
  edCenterY = NewEdit("edCenterY", geometry);
  edRadiusPx = NewEdit("edRadiusPx", geometry);
  edDiameterPx = NewEdit("edDiameterPx", geometry);
  // The diameter is always derived from the radius, so it cannot be typed.
  edDiameterPx->setReadOnly(true);
  form->addRow("Center X [px]:", edCenterX);
  form->addRow("Center Y [px]:", edCenterY);
  form->addRow("Radius [px]:", edRadiusPx);
  form->addRow("Diameter [px]:", edDiameterPx);
  panelLayout->addWidget(geometry);
  auto* fine = new QGroupBox("Fine radius adjustment", panel);
  auto* fineLayout = new QHBoxLayout(fine);
  struct TStep {
    const char* name;
    const char* caption;
    double step;
  };
  for (const TStep& s : {TStep{"btnMinus5", "- 5 px", -5}, TStep{"btnMinus1", "- 1 px", -1},
                         TStep{"btnPlus1", "+ 1 px", 1}, TStep{"btnPlus5", "+ 5 px", 5}}) {
    QPushButton* b = NewButton(s.name, s.caption, fine);
    // The step is copied because the lambda outlives the temporary list that s refers to.
    // RadiusPx, by contrast, is read at the moment of the click.
    const double step = s.step;
    connect(b, &QPushButton::clicked, this, [this, step] { SetRadius(RadiusPx + step); });
    fineLayout->addWidget(b);
  }
  panelLayout->addWidget(fine);
  auto* aux = new QGroupBox("Auxiliary actions", panel);
  auto* auxLayout = new QVBoxLayout(aux);
  QPushButton* autoCenter = NewButton("btnAutoCenter", "Set image center", aux);
  connect(autoCenter, &QPushButton::clicked, this, [this] { btnAutoCenterClick(); });
  auxLayout->addWidget(autoCenter);
  panelLayout->addWidget(aux);
  panelLayout->addWidget(GreyText("The green circle marks the outer edge of the defocused disc. The red cross marks "
                                  "the center. After confirmation, the measured diameter is passed to the main form "
                                  "as an integer number of pixels.",
                                  panel));
  panelLayout->addStretch(1);
  middle->addWidget(panel);
  root->addLayout(middle, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnUse = NewButton("btnUse", "&Use diameter", this);
  btnUse->setDefault(true);
  btnCancel = NewButton("btnCancel", "&Cancel", this);
  buttons->addWidget(btnUse);
  buttons->addSpacing(12);
  buttons->addWidget(btnCancel);
  root->addLayout(buttons);
  connect(btnUse, &QPushButton::clicked, this, [this] { btnUseClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // editingFinished comes on Enter and when the field loses the focus, so a half-typed number is
  // not applied.
  for (QLineEdit* e : {edCenterX, edCenterY, edRadiusPx})
    connect(e, &QLineEdit::editingFinished, this, [this] { TakeTypedValues(); });

  edCenterX->setToolTip("Centre of the disc, x [px] in the image. Left click or drag in the image sets it; a typed "
                        "value is used when the field is left.");
  edCenterY->setToolTip("Centre of the disc, y [px] in the image. Left click or drag in the image sets it; a typed "
                        "value is used when the field is left.");
  edRadiusPx->setToolTip("Radius of the outer edge of the defocused disc [px]. Right click or drag in the image, the "
                         "mouse wheel or the buttons below change it; a typed value is used when the field is left.");
  edDiameterPx->setToolTip("Diameter = 2 x radius [px]; this value is passed to the main window by Use diameter.");

  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
}

// The image is copied, so the caller's may go away while the form is open. Centre and radius are
// set before the drawing at the end, which needs both.
void TManualDiskMeasureForm::LoadImage(const TDoubleImage& image, double diameterGuessPx) {
  if (image.Width() < 8 || image.Height() < 8)
    throw std::runtime_error("The intra-focal image is too small for manual measurement.");
  disc_ = image;
  const int w = disc_.Width(), h = disc_.Height();
  // Pixel centres run from 0 to w - 1, so the middle of an image 101 pixels wide is 50, not 50.5.
  CentreX = (w - 1) / 2.0;
  CentreY = (h - 1) / 2.0;
  // A diameter guess above 4 px is halved, so 120 gives 60. A smaller one counts as no guess, and
  // an 800 x 600 image starts with 0.4 x 600 = 240.
  RadiusPx = diameterGuessPx > 4 ? diameterGuessPx / 2 : 0.4 * std::min(w, h);

  // Grey from the whole image's range; values that are no number draw black.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = disc_[y][x];
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // With no finite pixel lo stays above hi, and the range 0 to 1 takes their place.
  if (!(lo <= hi)) lo = 0, hi = 1;
  // A flat image would divide by zero below; widening the range draws it black.
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
  base_ = QImage(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y) {
    // Each row is fetched by scanLine because QImage pads its rows, so the next one need not start
    // 3 x w bytes later.
    uchar* row = base_.scanLine(y);
    for (int x = 0; x < w; ++x) {
      double t = (disc_[y][x] - lo) / (hi - lo);
      // clamp does not remove a NaN, and converting one to a byte is undefined, so it is replaced
      // first.
      if (!std::isfinite(t)) t = 0;
      t = std::clamp(t, 0.0, 1.0);
      const auto g = static_cast<uchar>(std::nearbyint(255 * t));
      uchar* px = row + 3 * static_cast<std::ptrdiff_t>(x);
      px[0] = px[1] = px[2] = g;
    }
  }
  ShowValues();
  DrawOverlay();
}

// Each coordinate is taken on its own: one that is not finite keeps its old value, and the others
// are held inside the image. The radius is left alone; its limit is applied by the next SetRadius.
void TManualDiskMeasureForm::SetCentre(double x, double y) {
  if (disc_.Width() == 0) return;
  if (std::isfinite(x)) CentreX = std::clamp(x, 0.0, disc_.Width() - 1.0);
  if (std::isfinite(y)) CentreY = std::clamp(y, 0.0, disc_.Height() - 1.0);
  ShowValues();
  DrawOverlay();
}

// The radius is at least 2 and at most the distance from the centre to the nearest image border.
// The border limit comes last and so wins. In a 101 x 101 image with the centre at (50, 30) the
// limit is 30, so 45 becomes 30.
void TManualDiskMeasureForm::SetRadius(double r) {
  if (disc_.Width() == 0 || !std::isfinite(r)) return;
  r = std::max(r, 2.0);
  const double border = std::min({CentreX, CentreY, disc_.Width() - 1 - CentreX, disc_.Height() - 1 - CentreY});
  RadiusPx = std::min(r, border);
  ShowValues();
  DrawOverlay();
}

// setText does not emit editingFinished, so writing the fields does not call TakeTypedValues
// again. The fields hold two decimals, and values read back from them are rounded to that.
void TManualDiskMeasureForm::ShowValues() {
  edCenterX->setText(QString::fromStdString(FormatFloat("0.00", CentreX)));
  edCenterY->setText(QString::fromStdString(FormatFloat("0.00", CentreY)));
  edRadiusPx->setText(QString::fromStdString(FormatFloat("0.00", RadiusPx)));
  edDiameterPx->setText(QString::fromStdString(FormatFloat("0.00", 2 * RadiusPx)));
}

void TManualDiskMeasureForm::TakeTypedValues() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All three texts are read before anything is set, because SetCentre rewrites every field and
  // would overwrite a newly typed radius.
  const double x = ParseFloatDef(edCenterX->text(), nan);
  const double y = ParseFloatDef(edCenterY->text(), nan);
  const double r = ParseFloatDef(edRadiusPx->text(), nan);
  // The centre goes first since the upper limit of the radius depends on it.
  SetCentre(std::isnan(x) ? CentreX : x, std::isnan(y) ? CentreY : y);
  SetRadius(std::isnan(r) ? RadiusPx : r);
}

// Draws the grey image at the size of the control with the circle and cross on top. It always
// starts from base_, so earlier marks do not remain.
void TManualDiskMeasureForm::DrawOverlay() {
  if (base_.isNull()) return;
  int dw = ImageDisk->ClientWidth(), dh = ImageDisk->ClientHeight();
  // A control that has no usable size yet gets a drawing at the image's own size.
  if (dw < 2) dw = base_.width();
  if (dh < 2) dh = base_.height();
  // The scales are kept for ToImage, so a click is converted with the same factors as the drawing
  // it was aimed at. The axes may differ, and the circle is then drawn as an ellipse.
  ScaleX = static_cast<double>(dw) / base_.width();
  ScaleY = static_cast<double>(dh) / base_.height();
  QImage overlay(dw, dh, QImage::Format_RGB888);
  QPainter p(&overlay);
  p.drawImage(QRect(0, 0, dw, dh), base_);
  const double cx = CentreX * ScaleX, cy = CentreY * ScaleY;
  p.setPen(QPen(QColor(0, 255, 0), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(std::nearbyint(cx), std::nearbyint(cy)), std::nearbyint(RadiusPx * ScaleX),
                std::nearbyint(RadiusPx * ScaleY));
  p.setPen(QPen(QColor(255, 0, 0), 1));
  const int ix = static_cast<int>(std::nearbyint(cx)), iy = static_cast<int>(std::nearbyint(cy));
  // The arms of the cross are 8 displayed pixels long, so its size does not depend on the scale.
  p.drawLine(ix - 8, iy, ix + 8, iy);
  p.drawLine(ix, iy - 8, ix, iy + 8);
  // The painter has to finish before the image it draws on is handed over.
  p.end();
  ImageDisk->SetPicture(overlay);
}

// At a scale of 0.5, control position 200 is image position 400. Before the first drawing the
// scales are 0 and the result is 0 instead of a division by zero.
void TManualDiskMeasureForm::ToImage(double x, double y, double& ix, double& iy) const {
  ix = ScaleX > 0 ? x / ScaleX : 0;
  iy = ScaleY > 0 ? y / ScaleY : 0;
}

// The left button moves the centre; otherwise the distance from the centre to the pointer becomes
// the radius. With the centre at (100, 100), a click at (130, 140) gives 50.
void TManualDiskMeasureForm::ImageDiskMouseDown(bool leftButton, double x, double y) {
  double ix, iy;
  ToImage(x, y, ix, iy);
  if (leftButton) {
    DraggingCentre = true;
    SetCentre(ix, iy);
  } else {
    DraggingRadius = true;
    SetRadius(std::hypot(ix - CentreX, iy - CentreY));
  }
}

void TManualDiskMeasureForm::ImageDiskMouseMove(double x, double y) {
  double ix, iy;
  ToImage(x, y, ix, iy);
  if (DraggingCentre)
    SetCentre(ix, iy);
  else if (DraggingRadius)
    SetRadius(std::hypot(ix - CentreX, iy - CentreY));
}

// The release of either button ends both kinds of drag.
void TManualDiskMeasureForm::ImageDiskMouseUp() { DraggingCentre = DraggingRadius = false; }

void TManualDiskMeasureForm::ImageDiskMouseWheel(int delta, bool shift) {
  if (delta == 0) return;
  const double step = shift ? 5 : 1;
  // Just the sign of delta counts, so one wheel event changes the radius by one step however far
  // the wheel turned.
  SetRadius(RadiusPx + (delta > 0 ? step : -step));
}

void TManualDiskMeasureForm::btnAutoCenterClick() { SetCentre((disc_.Width() - 1) / 2.0, (disc_.Height() - 1) / 2.0); }

void TManualDiskMeasureForm::btnUseClick() {
  // The keyboard shortcut can press the button while a field still has the focus, so the typed
  // text is taken here as well.
  TakeTypedValues();
  // SetRadius allows a radius of 2, which is a diameter of 4, so the minimum of 5 px needs this
  // check of its own.
  if (2 * RadiusPx >= 5) {
    accept();
    return;
  }
  KelvoMessageBox("Disc diameter", "The selected diameter must be at least 5 px.", TMsgDlgType::mtWarning, mbOK);
}

// Returning true keeps the handled mouse events from the image control. A resize is just a reason
// to redraw and is passed on.
bool TManualDiskMeasureForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ImageDisk) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(event);
        if (m->button() == Qt::LeftButton || m->button() == Qt::RightButton)
          ImageDiskMouseDown(m->button() == Qt::LeftButton, m->position().x(), m->position().y());
        return true;
      }
      case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(event);
        ImageDiskMouseMove(m->position().x(), m->position().y());
        return true;
      }
      case QEvent::MouseButtonRelease: ImageDiskMouseUp(); return true;
      case QEvent::Wheel: {
        auto* w = static_cast<QWheelEvent*>(event);
        ImageDiskMouseWheel(w->angleDelta().y(), w->modifiers() & Qt::ShiftModifier);
        return true;
      }
      case QEvent::Resize: DrawOverlay(); break;
      default: break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TManualDiskMeasureForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  DrawOverlay();
}

bool MeasureDiscManually(QWidget* owner, const TDoubleImage& image, double diameterGuessPx, double& diameterPx,
                         double& centreX, double& centreY) {
  // The outputs are cleared first, so they are 0 after a cancel and also when LoadImage throws.
  diameterPx = centreX = centreY = 0;
  TManualDiskMeasureForm form(owner);
  form.LoadImage(image, diameterGuessPx);
  if (form.exec() != QDialog::Accepted) return false;
  diameterPx = 2 * form.RadiusPx;
  centreX = form.CentreX;
  centreY = form.CentreY;
  return true;
}
