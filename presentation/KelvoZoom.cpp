// Zoom, pan and picture saving (see KelvoZoom.h).
#include "presentation/KelvoZoom.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/TextFormat.h"
#include "presentation/ImageControl.h"

namespace {

// Shared by the whole program; while it is empty it tests false and Execute shows the real dialog.
TSaveDialogRunner gSaveDialogRunner;

// Returns one part more than there are bars. Empty parts are kept, so text and mask positions
// never shift: "a||b" gives "a", "", "b", and an empty string gives one empty part.
std::vector<std::string> SplitBars(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = s.find('|', start);
    parts.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

// Half to even, as everywhere the program rounds a view position.
int RoundInt(double v) { return static_cast<int>(std::nearbyint(v)); }

// RGB888 has no alpha channel, so painting onto the white fill blends transparent areas into
// white. A null picture gives a single white pixel, never a null image.
QImage WhiteBackedCopy(const QImage& picture) {
  QImage out(std::max(1, picture.width()), std::max(1, picture.height()), QImage::Format_RGB888);
  out.fill(Qt::white);
  if (!picture.isNull()) {
    QPainter p(&out);
    p.drawImage(0, 0, picture);
  }
  return out;
}

}  // namespace

// Takes the parts two at a time, and a last text without a mask is dropped. "PNG
// (*.png)|*.png|BMP|*.bmp;*.dib" becomes "PNG (*.png);;BMP (*.bmp *.dib)".
std::string QtFileFilter(const std::string& filter) {
  const std::vector<std::string> parts = SplitBars(filter);
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (!out.empty()) out += ";;";
    std::string masks = parts[i + 1];
    // Qt separates the masks inside the brackets with spaces, not semicolons.
    std::replace(masks.begin(), masks.end(), ';', ' ');
    // A description that already names its masks is kept as it is.
    out += parts[i].find('(') != std::string::npos ? parts[i] : parts[i] + " (" + masks + ")";
  }
  return out;
}

// An empty runner brings the real dialog back.
void SetSaveDialogRunnerForTesting(TSaveDialogRunner runner) { gSaveDialogRunner = std::move(runner); }

// FileName and FilterIndex are written only after the user accepts, so a cancelled dialog leaves
// them as they were.
bool TSaveDialog::Execute(QWidget* parent) {
  if (gSaveDialogRunner) return gSaveDialogRunner(*this);
  QFileDialog dialog(parent, QString::fromStdString(Title));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  const QStringList filters = QString::fromStdString(QtFileFilter(Filter)).split(";;", Qt::SkipEmptyParts);
  dialog.setNameFilters(filters);
  // FilterIndex counts from 1 and the list from 0; an index out of range leaves Qt's own first
  // choice selected.
  if (FilterIndex >= 1 && FilterIndex <= filters.size()) dialog.selectNameFilter(filters[FilterIndex - 1]);
  if (!DefaultExt.empty())
    dialog.setDefaultSuffix(QString::fromStdString(DefaultExt).remove(0, DefaultExt[0] == '.' ? 1 : 0));
  if (!OverwritePrompt) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  const std::string lastFolder = LastDialogFolder(TDialogFolderKind::Exports);
  // An explicit InitialDir wins over the folder remembered from earlier exports.
  if (!InitialDir.empty())
    dialog.setDirectory(QString::fromStdString(InitialDir));
  else if (!lastFolder.empty())
    dialog.setDirectory(QString::fromStdString(lastFolder));
  if (!FileName.empty()) dialog.selectFile(QString::fromStdString(FileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = dialog.selectedFiles().front().toStdString();
  RememberDialogFolder(TDialogFolderKind::Exports, FileName);
  // indexOf gives -1 for a filter it cannot find, which becomes 0 here and is then raised to 1, so
  // callers get a valid 1-based index.
  FilterIndex = static_cast<int>(filters.indexOf(dialog.selectedNameFilter())) + 1;
  if (FilterIndex < 1) FilterIndex = 1;
  return true;
}

// The extension is compared in lower case, so "A.JPG" is written as JPEG. Qt reports failure only
// through the result of save, which is turned into an exception here for SavePictureAs to catch.
void SavePictureFile(const QImage& picture, const std::string& fileName) {
  const QImage bitmap = WhiteBackedCopy(picture);
  const std::string ext = LowerCase(ExtractFileExt(fileName));
  bool ok = false;
  if (ext == ".bmp")
    ok = bitmap.save(QString::fromStdString(fileName), "BMP");
  else if (ext == ".jpg" || ext == ".jpeg")
    ok = bitmap.save(QString::fromStdString(fileName), "JPG", 95);
  else
    ok = bitmap.save(QString::fromStdString(fileName), "PNG");
  if (!ok) throw std::runtime_error("Cannot write the picture file " + fileName + ".");
}

// The set keeps the address of the dialog, so the dialog must live as long as the menu can be
// used. The order of the filter entries is tied to SavePictureAs, which reads index 2 as BMP and 3
// as JPEG.
QMenu* SetUpPictureMenu(QWidget* owner, TImageZoomSet& set, TSaveDialog& dialog, const char* menuName,
                        const char* fitName, const char* saveShownName, const char* saveWholeName) {
  auto* menu = new QMenu(owner);
  menu->setObjectName(menuName);
  QAction* fit = menu->addAction("Whole picture");
  fit->setObjectName(fitName);
  QAction* shown = menu->addAction("Save picture as shown...");
  shown->setObjectName(saveShownName);
  QAction* whole = menu->addAction("Save the whole picture...");
  whole->setObjectName(saveWholeName);
  dialog.Title = "Save picture";
  dialog.DefaultExt = ".png";
  dialog.Filter = "PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg";
  dialog.OverwritePrompt = true;
  set.SetMenu(menu, fit, shown, whole, &dialog);
  return menu;
}

// --- TImageZoomer ------------------------------------------------------------

TImageZoomer::TImageZoomer(TImageControl* image, double maxZoom)
    : Image(image), MaxZoom(std::max(maxZoom, 1.0)), context_(std::make_unique<QObject>()) {
  HookedPicture = true;
  // Makes the first TakeSource copy the picture the control already holds, for which no signal
  // will arrive.
  SourceChanged = true;
  if (Image) QObject::connect(Image, &TImageControl::pictureChanged, context_.get(), [this] { PictureChanged(); });
}

TImageZoomer::~TImageZoomer() = default;  // context_ goes first: no more calls into this zoomer

// The reference is to the member itself, so its contents change when a later call takes a new
// source.
const QImage& TImageZoomer::GetFullPicture() {
  TakeSource();
  return FullPictureCopy;
}

// Without a copy the control's client size stands in, so the view arithmetic still has a size to
// work with.
int TImageZoomer::SourceWidth() const {
  if (!FullPictureCopy.isNull()) return FullPictureCopy.width();
  return Image ? Image->ClientWidth() : 0;
}

int TImageZoomer::SourceHeight() const {
  if (!FullPictureCopy.isNull()) return FullPictureCopy.height();
  return Image ? Image->ClientHeight() : 0;
}

// Undoes the placing and scaling of the picture inside the control. With an 800 pixel wide picture
// drawn 400 wide from left 50, x = 150 gives 800 * 100 / 400 = 200. Points outside the drawn area
// give coordinates outside the picture; without a picture x and y pass through unchanged.
void TImageZoomer::ControlToPicture(double x, double y, double& px, double& py) const {
  px = x;
  py = y;
  if (!Image || !Image->HasPicture()) return;
  const QRect r = Image->DestRect();
  if (r.width() <= 0 || r.height() <= 0) return;
  px = Image->Picture().width() * (x - r.left()) / r.width();
  py = Image->Picture().height() * (y - r.top()) / r.height();
}

// Undoes the zoom: the middle of the shown picture is (CentreX, CentreY) of the source, and one
// shown pixel covers 1 / Zoom source pixels. With width 400, Zoom 2 and CentreX 100, px = 300
// gives (300 - 200) / 2 + 100 = 150.
void TImageZoomer::PictureToSource(double px, double py, double& sx, double& sy) const {
  sx = (px - SourceWidth() * 0.5) / Zoom + CentreX;
  sy = (py - SourceHeight() * 0.5) / Zoom + CentreY;
}

// Copies lazily: PictureChanged only raises the flag, and the copy is made when a user action
// needs it. The control must hold the new whole picture at this moment, not a rendered view. The
// view starts again at zoom 1 because the old centre belonged to the previous picture.
void TImageZoomer::TakeSource() {
  if (!HookedPicture || !SourceChanged) return;
  SourceChanged = false;
  if (!Image || !Image->HasPicture() || Image->Picture().width() <= 0 || Image->Picture().height() <= 0)
    FullPictureCopy = QImage();
  else
    FullPictureCopy = WhiteBackedCopy(Image->Picture());
  Zoom = 1;
  CentreX = SourceWidth() * 0.5;
  CentreY = SourceHeight() * 0.5;
}

// Keeps the visible part inside the source. With width 400 and Zoom 2 half the view is 100, so
// CentreX stays within 100 to 300; at Zoom 1 the only position left is the middle, 200. Zoom has
// to be limited first, since the half sizes depend on it.
void TImageZoomer::ClampView() {
  Zoom = std::min(MaxZoom, std::max(Zoom, 1.0));
  const double w2 = SourceWidth() * 0.5 / Zoom;
  const double h2 = SourceHeight() * 0.5 / Zoom;
  CentreX = std::min(std::max(CentreX, w2), SourceWidth() - w2);
  CentreY = std::min(std::max(CentreY, h2), SourceHeight() - h2);
}

void TImageZoomer::UpdateCursor() {
  if (!Image) return;
  if (IsZoomed()) {
    Image->setCursor(Dragging ? Qt::SizeAllCursor : Qt::PointingHandCursor);
    CursorSet = true;
  } else if (CursorSet) {
    // Only a cursor set here is taken back, so one the control got from elsewhere survives while
    // it is not zoomed.
    Image->unsetCursor();
    CursorSet = false;
  }
}

// Updating tells PictureChanged to ignore the signal raised by this assignment; otherwise a
// rendered view would be taken for a new source. It is lowered on an exception too, or later real
// changes would go unnoticed.
void TImageZoomer::AssignPicture(const QImage& picture) {
  if (!Image) return;
  Updating = true;
  try {
    if (picture.isNull())
      Image->ClearPicture();
    else
      Image->SetPicture(picture);
  } catch (...) {
    Updating = false;
    throw;
  }
  Updating = false;
}

// Draws the current Zoom and centre into the control; callers set those fields first and leave the
// limits to ClampView.
void TImageZoomer::Render() {
  ClampView();
  UpdateCursor();
  // At zoom 1 the stored copy goes back as it is, without resampling or a label; a null copy
  // clears the control.
  if (!IsZoomed()) {
    AssignPicture(FullPictureCopy);
    return;
  }
  if (FullPictureCopy.isNull()) return;
  const int W = SourceWidth();
  const int H = SourceHeight();
  const double vw = W / Zoom;
  const double vh = H / Zoom;
  // The view has the size of the source, which lets PictureToSource use the source size for points
  // found in the shown picture.
  QImage view(W, H, QImage::Format_RGB888);
  view.fill(Qt::white);
  {
    // The painter lives in an inner block so that it has finished with the view before the image
    // is handed over.
    QPainter p(&view);
    // Both edges are rounded and the size is their difference. With W = 400, Zoom 3 and centre 200
    // the edges 133.3 and 266.7 become 133 and 267, a strip 134 wide.
    const int left = RoundInt(CentreX - vw / 2), top = RoundInt(CentreY - vh / 2);
    const int right = RoundInt(CentreX + vw / 2), bottom = RoundInt(CentreY + vh / 2);
    p.drawImage(QRect(0, 0, W, H), FullPictureCopy, QRect(left, top, right - left, bottom - top));
    QFont font("Arial");
    font.setPointSize(7);
    p.setFont(font);
    p.setPen(QColor(128, 128, 128));
    const QString label = QString::fromStdString(Fmt("zoom %.1fx", Zoom));
    const QFontMetrics fm(font);
    p.drawText(W - 4 - fm.horizontalAdvance(label), 3 + fm.ascent(), label);
  }
  AssignPicture(view);
}

// Keeps the source point under the mouse in place. From Zoom 1 with width 400, one step at px =
// 300 holds source point 300: Zoom becomes 1.25 and CentreX 300 - 100 / 1.25 = 220. Near the
// border ClampView may still shift the view.
void TImageZoomer::ZoomAt(int x, int y, double steps) {
  TakeSource();
  if (FullPictureCopy.isNull()) return;
  double px = 0, py = 0, sx = 0, sy = 0;
  ControlToPicture(x, y, px, py);
  PictureToSource(px, py, sx, sy);
  const double zoom = std::min(MaxZoom, std::max(1.0, Zoom * std::pow(1.25, steps)));
  // At either zoom limit further wheel steps change nothing, so no redraw is made.
  if (std::fabs(zoom - Zoom) < 1e-9) return;
  Zoom = zoom;
  // Solves PictureToSource for the centre, with the new Zoom and the source point found under the
  // old one.
  CentreX = sx - (px - SourceWidth() * 0.5) / Zoom;
  CentreY = sy - (py - SourceHeight() * 0.5) / Zoom;
  Render();
}

// A drag starts only while zoomed, since at zoom 1 there is nothing to pan. The result tells
// whether one began.
bool TImageZoomer::MouseDown(Qt::MouseButton button, int x, int y) {
  TakeSource();
  if ((button != Qt::LeftButton && button != Qt::MiddleButton) || !IsZoomed()) return false;
  Dragging = true;
  ControlToPicture(x, y, DragStartX, DragStartY);
  DragCentreX = CentreX;
  DragCentreY = CentreY;
  UpdateCursor();
  return true;
}

// Works from the start of the drag, not from the previous move, so rounding and clamping do not
// add up. Moving 50 picture pixels to the right at Zoom 2 lowers CentreX by 25, and the picture
// follows the mouse.
void TImageZoomer::MouseMove(int x, int y) {
  if (!Dragging) return;
  double px = 0, py = 0;
  ControlToPicture(x, y, px, py);
  CentreX = DragCentreX - (px - DragStartX) / Zoom;
  CentreY = DragCentreY - (py - DragStartY) / Zoom;
  Render();
}

void TImageZoomer::MouseUp() {
  if (!Dragging) return;
  Dragging = false;
  UpdateCursor();
}

// TakeSource comes first so that Render puts back the control's current picture and not an
// outdated copy.
void TImageZoomer::ResetZoom() {
  TakeSource();
  Zoom = 1;
  CentreX = SourceWidth() * 0.5;
  CentreY = SourceHeight() * 0.5;
  Dragging = false;
  Render();
}

// Runs when other code draws a new picture into the control. The zoom is dropped at once, and the
// view is noted so that RestoreView can bring it back.
void TImageZoomer::PictureChanged() {
  if (Updating) return;
  // Only the first change of a burst is noted. The copy still holds the old picture here, so its
  // size is the one the view belonged to; this must happen before Zoom is reset below.
  if (IsZoomed() && !RestorePending) {
    RestoreWidth = FullPictureCopy.width();
    RestoreHeight = FullPictureCopy.height();
    RestoreZoom = Zoom;
    RestoreCentreX = CentreX;
    RestoreCentreY = CentreY;
    RestorePending = true;
    // A zero timer waits for the event loop, by which time the drawing code has finished with the
    // control.
    QTimer::singleShot(0, context_.get(), [this] { RestoreView(); });
  }
  SourceChanged = true;
  Zoom = 1;
  Dragging = false;
  UpdateCursor();
}

void TImageZoomer::RestoreView() {
  if (!RestorePending) return;
  RestorePending = false;
  // If the user has zoomed or dragged in the meantime, that newer view is kept.
  if (Dragging || IsZoomed() || !Image || !Image->HasPicture()) return;
  // A saved centre has meaning only for a picture of the same size.
  if (Image->Picture().width() != RestoreWidth || Image->Picture().height() != RestoreHeight) return;
  // Must precede the assignments below, because taking the source resets Zoom and centre.
  TakeSource();
  Zoom = RestoreZoom;
  CentreX = RestoreCentreX;
  CentreY = RestoreCentreY;
  Render();
}

// --- TImageZoomSet -----------------------------------------------------------

TImageZoomSet::TImageZoomSet() = default;

// A control that is already gone has emptied its pointer and is skipped; form_ is a plain pointer,
// so the form must still exist here.
TImageZoomSet::~TImageZoomSet() {
  for (auto& z : Zoomers)
    if (z->Image) z->Image->removeEventFilter(this);
  if (form_) form_->removeEventFilter(this);
}

// Keeps plain pointers and owns none of them; each may be null. The entries act on PopupComponent,
// which PreparePopup sets before the menu opens. Every call adds connections, so a second call
// with the same items would run each action twice.
void TImageZoomSet::SetMenu(QMenu* menu, QAction* resetItem, QAction* saveShownItem, QAction* saveWholeItem,
                            TSaveDialog* saveDialog) {
  Menu = menu;
  ResetItem = resetItem;
  SaveShownItem = saveShownItem;
  SaveWholeItem = saveWholeItem;
  SaveDialog = saveDialog;
  if (ResetItem)
    connect(ResetItem, &QAction::triggered, this, [this] {
      if (TImageZoomer* z = ZoomerOf(PopupComponent)) z->ResetZoom();
    });
  if (SaveShownItem)
    connect(SaveShownItem, &QAction::triggered, this,
            [this] { SavePictureAs(qobject_cast<TImageControl*>(PopupComponent), false); });
  if (SaveWholeItem)
    connect(SaveWholeItem, &QAction::triggered, this,
            [this] { SavePictureAs(qobject_cast<TImageControl*>(PopupComponent), true); });
}

// The returned pointer stays valid while the list grows, because the list holds owning pointers
// and not the zoomers themselves.
TImageZoomer* TImageZoomSet::Add(TImageControl* image, double maxZoom, bool hookMouse) {
  Zoomers.push_back(std::make_unique<TImageZoomer>(image, maxZoom));
  if (hookMouse && image) {
    image->installEventFilter(this);
    // Without tracking Qt sends moves only while a button is held, which is all that panning
    // needs.
    image->setMouseTracking(false);
  }
  return Zoomers.back().get();
}

void TImageZoomSet::HookFormWheel(QWidget* form) {
  // The first form stays hooked; later calls are ignored.
  if (!form || form_) return;
  form_ = form;
  form->installEventFilter(this);
}

TImageZoomer* TImageZoomSet::ZoomerOf(const QObject* control) const {
  // A zoomer whose control is gone holds null, so a null search must end here or it would match
  // that one.
  if (!control) return nullptr;
  for (const auto& z : Zoomers)
    if (z->Image.data() == control) return z.get();
  return nullptr;
}

QImage TImageZoomSet::FullPicture(TImageControl* image) {
  if (!image) return QImage();
  TImageZoomer* z = ZoomerOf(image);
  if (z && z->IsZoomed()) return z->GetFullPicture();
  return image->Picture();
}

void TImageZoomSet::PreparePopup(QObject* control) {
  PopupComponent = control;
  auto* image = qobject_cast<TImageControl*>(control);
  TImageZoomer* z = ZoomerOf(control);
  const bool zoomed = z && z->IsZoomed();
  const bool hasPicture = image && image->HasPicture() && image->Picture().width() > 0;
  if (SaveShownItem) SaveShownItem->setEnabled(hasPicture);
  // While not zoomed, the whole picture is the one shown, so this entry would only repeat the
  // other.
  if (SaveWholeItem) SaveWholeItem->setEnabled(hasPicture && zoomed);
  if (ResetItem) ResetItem->setEnabled(zoomed);
}

// The picture is fetched before the dialog opens, so a redraw in the meantime does not change what
// gets saved.
std::string TImageZoomSet::SavePictureAs(TImageControl* image, bool whole) {
  if (!image || !SaveDialog) return std::string();
  const QImage picture = whole ? FullPicture(image) : image->Picture();
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) return std::string();
  std::string name = image->objectName().toStdString();
  // Builds the suggested name from the control's name: "ImagePsf" becomes "psf", and with the
  // prefix "m1" the file is "m1_psf.png".
  if (name.size() >= 5 && SameText(name.substr(0, 5), "Image")) name = name.substr(5);
  name = LowerCase(name);
  // The hook may edit the prefix, and the result is kept for later saves.
  if (OnDefaultName) {
    std::string prefix = DefaultNamePrefix;
    OnDefaultName(prefix);
    DefaultNamePrefix = prefix;
  }
  if (!DefaultNamePrefix.empty()) name = DefaultNamePrefix + "_" + name;
  SaveDialog->FileName = name + ".png";
  SaveDialog->FilterIndex = 1;
  if (!LastFolder.empty()) SaveDialog->InitialDir = LastFolder;
  if (!SaveDialog->Execute(image->window())) return std::string();
  try {
    std::string file = SaveDialog->FileName;
    const std::string ext = LowerCase(ExtractFileExt(file));
    // Any other extension is kept and the one of the chosen filter is added: "spot.tif" with index
    // 3 becomes "spot.tif.jpg".
    if (ext != ".png" && ext != ".bmp" && ext != ".jpg" && ext != ".jpeg")
      file += SaveDialog->FilterIndex == 2 ? ".bmp" : SaveDialog->FilterIndex == 3 ? ".jpg" : ".png";
    SavePictureFile(picture, file);
    LastFolder = ExtractFileDir(file);
    if (OnStatus) OnStatus("Picture saved: " + file);
    return file;
  } catch (const std::exception& e) {
    // A failure is reported once, through the first way available, and the caller sees only an
    // empty name.
    if (OnStatus)
      OnStatus(std::string("Picture not saved: ") + e.what());
    else if (OnErrorBox)
      OnErrorBox("Save picture", std::string("Picture not saved:\r\n") + e.what());
    else
      QMessageBox::critical(image->window(), "Save picture", QString("Picture not saved:\n") + e.what());
  }
  return std::string();
}

// Without a zoomer for the sender, as when the form passes null, the first visible control under
// the mouse is taken. Qt counts 120 per wheel notch, so a delta of 60 is half a step, a factor of
// about 1.12.
bool TImageZoomSet::WheelAt(QObject* sender, int angleDelta) {
  TImageZoomer* z = ZoomerOf(sender);
  if (!z) {
    const QPoint cursor = QCursor::pos();
    for (const auto& candidate : Zoomers) {
      TImageControl* c = candidate->Image.data();
      if (c && c->isVisible() && c->rect().contains(c->mapFromGlobal(cursor))) {
        z = candidate.get();
        break;
      }
    }
  }
  if (!z) return false;
  const QPoint local = z->Image->mapFromGlobal(QCursor::pos());
  z->ZoomAt(local.x(), local.y(), angleDelta / 120.0);
  return true;
}

bool TImageZoomSet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_ && watched != nullptr) {
    if (event->type() == QEvent::Wheel) {
      auto* we = static_cast<QWheelEvent*>(event);
      // The form loses the wheel event only when a picture took it; elsewhere it scrolls as usual.
      if (WheelAt(nullptr, we->angleDelta().y())) {
        we->accept();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
  TImageZoomer* z = ZoomerOf(watched);
  if (!z) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      const QPoint p = me->position().toPoint();
      // Button and move events go on to the control after the zoomer has seen them.
      z->MouseDown(me->button(), p.x(), p.y());
      break;
    }
    case QEvent::MouseMove: {
      const QPoint p = static_cast<QMouseEvent*>(event)->position().toPoint();
      z->MouseMove(p.x(), p.y());
      break;
    }
    case QEvent::MouseButtonRelease: z->MouseUp(); break;
    case QEvent::MouseButtonDblClick:
      if (z->IsZoomed()) z->ResetZoom();
      break;
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(event);
      WheelAt(watched, we->angleDelta().y());
      // Consumed even at a zoom limit, so the event does not travel up to the form and zoom a
      // second time.
      we->accept();
      return true;
    }
    case QEvent::ContextMenu:
      if (Menu) {
        PreparePopup(watched);
        Menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
      }
      break;
    default: break;
  }
  return QObject::eventFilter(watched, event);
}
