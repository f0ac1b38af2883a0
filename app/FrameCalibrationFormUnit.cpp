/*
 * Lets the user pick calibration files per frame kind and ties that dialog to a check box in other
 * windows. A tick goes through HandleCalibrationCheckClick to ShowFrameCalibrationDialog, which
 * copies the current settings into the lists, runs the form, reads the lists back and stores and
 * saves them if they changed. Inside the form the kind index k links titles, lists, buttons and
 * settings, and FormResize places the controls by hand. The two test hooks and the silent-change
 * flag are plain globals without a lock, so these functions belong on the GUI thread.
 */
#include "app/FrameCalibrationFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariant>
#include <cmath>

#include <algorithm>
#include <exception>

#include "app/GuiLayout.h"
#include "app/KelvoFormFit.h"
#include "app/KelvoMessages.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

// While empty, the real file dialog and the real modal loop are used.
TCalibrationFileChooser gChooser;
TCalibrationDialogRunner gRunner;
// Raised while SetCalibrationCheckSilently changes a box.
bool gSilentChange = false;

const char* const kIntro =
    "Each image loaded in a window with \"Photometric calibration\" ticked becomes (image - dark) / normalised "
    "flat; each flat is reduced by the flat dark (or the bias) and normalised by its own median before the flats "
    "are combined. With a bias the thermal part of the dark (dark - bias) is scaled to the EXPTIME of the image "
    "when the exposures differ. Every part is optional: with a dark only, only the dark is subtracted. One file "
    "of a kind is used as its master directly; several files are combined by the per-pixel median (mean for two "
    "files). The frames must be FITS, PNG or TIFF of the same size, binning, region and orientation as the images "
    "(raw Bayer FITS: calibrated before debayering); the dark should have the exposure and temperature of the "
    "images, the flat dark (or bias) those of the flats.";

// Indexed by k like kSuffix, Lists and FileLists, so all of them must keep the order of
// kCalibrationFrameKinds.
const char* const kListHints[kCalibrationFrameKindCount] = {
    "Dark frames: the same exposure, gain and sensor temperature as the defocused star images, telescope covered. "
    "Subtracted from each image (hot pixels, amp glow, offset).",
    "Flat fields: evenly lit aperture (flat panel, sky), the same focus position, camera orientation and filter as "
    "the images. Removes vignetting and dust shadows that would otherwise look like intensity variations of the "
    "discs.",
    "Darks of the flats (the same exposure as the flats). Subtracted from each flat before it is normalised; when "
    "empty, the bias is used.",
    "Bias (offset) frames: the shortest exposure, telescope covered, the same gain and offset as the images. "
    "Optional; with a dark of known EXPTIME the thermal part (dark - bias) is scaled to the exposure of each image, "
    "so one dark serves images of other exposures. Without a dark the bias removes the offset."};

const char* const kAddHint =
    "Adds one or more files (one file = the master frame, several files are combined by the median).";
const char* const kCheckHint =
    "Reads and combines the selected files and shows the master frames (size, method, exposure, flat level) or the "
    "error.";
const char* const kFilter =
    "Calibration frames|*.fit;*.fits;*.fts;*.png;*.tif;*.tiff|FITS|*.fit;*.fits;*.fts|PNG|*.png|TIFF|*.tif;*.tiff|"
    "All files|*.*";

const char* const kCheckBoxHint =
    "Dark / flat calibration of the loaded images. Ticking opens the dialog of the calibration frames (dark, flat, "
    "flat dark, bias; several files of one kind are combined into a master frame by the median, one file is used "
    "directly). The images already loaded in this window are reloaded from their files and calibrated; unticking "
    "reloads them uncalibrated (never calibrated twice).";

// "Name|*.a;*.b|..." as Qt's "Name (*.a *.b);;...".
QString QtNameFilters(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split('|');
  QStringList out;
  // Steps through name and pattern pairs; a last name without a pattern is dropped.
  // "PNG|*.png|TIFF|*.tif;*.tiff" becomes "PNG (*.png);;TIFF (*.tif *.tiff)".
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    out << parts[i] + " (" + patterns + ")";
  }
  return out.join(";;");
}

// Reads the kind that KindButton stored on the button. A null sender, a missing or non-numeric
// property and a number out of range all give -1, so callers test for that before they index
// Lists.
int KindOf(const QObject* sender) {
  if (!sender) return -1;
  bool ok = false;
  const int k = sender->property("Tag").toInt(&ok);
  return ok && k >= 0 && k < kCalibrationFrameKindCount ? k : -1;
}

// Qt keeps override cursors on a stack, so each set needs one restore. The destructor provides it
// even when the work in between throws; copying is barred because a copy would restore twice.
struct TWaitCursor {
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// Holds the flag for one scope. The destructor writes false and not the earlier value, so these
// scopes must not be nested.
struct TSilentChange {
  TSilentChange() { gSilentChange = true; }
  ~TSilentChange() { gSilentChange = false; }
  TSilentChange(const TSilentChange&) = delete;
  TSilentChange& operator=(const TSilentChange&) = delete;
};

QPushButton* KindButton(const char* caption, const std::string& name, int kind, QWidget* parent) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromStdString(name));
  b->setProperty("Tag", kind);
  // Keeps Enter for the OK button, which is the dialog's default.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

// Returns the paths in row order as UTF-8; a null list counts as an empty one.
TStringArray CalibrationListLines(const QListWidget* list) {
  TStringArray lines;
  if (!list) return lines;
  lines.reserve(static_cast<std::size_t>(list->count()));
  for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text().toStdString());
  return lines;
}

TFrameCalibrationForm::TFrameCalibrationForm(QWidget* owner) : QDialog(owner) {
  setObjectName("FrameCalibrationForm");
  setWindowTitle("Calibration frames (dark / flat)");
  SetSystemMenuOnly(this);
  setMinimumWidth(Scale96(560));
  // The controls are laid out on a panel that scrolls when the window is
  // smaller than they need (a large font on a small screen).
  Scroll = new QScrollArea(this);
  Scroll->setObjectName("ScrollContent");
  Scroll->setFrameShape(QFrame::NoFrame);
  Scroll->setWidgetResizable(true);
  Content = new QWidget;
  Content->setObjectName("PanelContent");
  // The scroll area takes ownership of the panel, which was therefore created without a parent.
  Scroll->setWidget(Content);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(Scroll);
  // The scroll area can resize the panel without a resize of the window, for example when a scroll
  // bar appears, and the filter catches that. Events may arrive from here on, before the controls
  // below exist, hence the null tests in FormResize.
  Content->installEventFilter(this);

  lbIntro = new QLabel(kIntro, Content);
  lbIntro->setObjectName("lbIntro");
  lbIntro->setWordWrap(true);

  // Goes into the object names, such as lstDark or btAddFlatDark, by which the widgets can be
  // found.
  static const char* const kSuffix[kCalibrationFrameKindCount] = {"Dark", "Flat", "FlatDark", "Bias"};
  for (int k = 0; k < kCalibrationFrameKindCount; ++k) {
    const TCalibrationFrameKind kind = kCalibrationFrameKinds[k];
    const std::string suffix = kSuffix[k];
    auto* title = new QLabel(QString::fromStdString(CalibrationKindName(kind) + " files:"), Content);
    title->setObjectName(QString::fromStdString("lbTitle" + suffix));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    Titles[k] = title;

    auto* list = new QListWidget(this);
    list->setObjectName(QString::fromStdString("lst" + suffix));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SetControlHint(list, std::string(kListHints[k]));
    Lists[k] = list;

    AddButtons[k] = KindButton("Add...", "btAdd" + suffix, k, Content);
    SetControlHint(AddButtons[k], std::string(kAddHint));
    RemoveButtons[k] = KindButton("Remove", "btRemove" + suffix, k, Content);
    ClearButtons[k] = KindButton("Clear", "btClear" + suffix, k, Content);
    QPushButton* add = AddButtons[k];
    QPushButton* remove = RemoveButtons[k];
    QPushButton* clear = ClearButtons[k];
    // The button is captured and passed on as the sender, so one handler serves all kinds and
    // reads the kind from the button itself.
    connect(add, &QPushButton::clicked, this, [this, add] { AddClick(add); });
    connect(remove, &QPushButton::clicked, this, [this, remove] { RemoveClick(remove); });
    connect(clear, &QPushButton::clicked, this, [this, clear] { ClearClick(clear); });
  }

  btCheck = new QPushButton("Check frames", Content);
  btCheck->setObjectName("btCheck");
  btCheck->setAutoDefault(false);
  SetControlHint(btCheck, std::string(kCheckHint));
  connect(btCheck, &QPushButton::clicked, this, [this] { CheckClick(); });

  mmSummary = new QPlainTextEdit(this);
  mmSummary->setObjectName("mmSummary");
  mmSummary->setReadOnly(true);
  mmSummary->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mmSummary->setFocusPolicy(Qt::NoFocus);

  btOK = new QPushButton("OK", Content);
  btOK->setObjectName("btOK");
  btOK->setDefault(true);
  connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
  btCancel = new QPushButton("Cancel", Content);
  btCancel->setObjectName("btCancel");
  btCancel->setAutoDefault(false);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  // One dialog object serves all Add buttons and lives as long as the form.
  dlgOpen = new QFileDialog(this);
  dlgOpen->setObjectName("dlgOpen");
  dlgOpen->setFileMode(QFileDialog::ExistingFiles);
  dlgOpen->setViewMode(QFileDialog::Detail);
  dlgOpen->setSizeGripEnabled(true);
  dlgOpen->setNameFilter(QtNameFilters(DialogFilter(kFilter)));

  resize(Scale96(700), Scale96(760));
  // Places the controls now instead of waiting for a resize event, which a hidden window may not
  // get until it is shown.
  FormResize();
}

void TFrameCalibrationForm::SettingsToLists(const TFrameCalibrationSettings& settings) {
  // No control in the form edits this flag; it is kept only so that ListsToSettings can hand it
  // back unchanged.
  enabled_ = settings.Enabled;
  for (int k = 0; k < kCalibrationFrameKindCount; ++k) {
    Lists[k]->clear();
    for (const std::string& path : settings.FileLists[static_cast<std::size_t>(k)])
      Lists[k]->addItem(QString::fromStdString(path));
  }
  // An old check report would describe other files than those now listed. The add, remove and
  // clear handlers empty it for the same reason.
  mmSummary->clear();
}

void TFrameCalibrationForm::ListsToSettings(TFrameCalibrationSettings& settings) const {
  settings.Enabled = enabled_;
  for (int k = 0; k < kCalibrationFrameKindCount; ++k)
    settings.FileLists[static_cast<std::size_t>(k)] = CalibrationListLines(Lists[k]);
}

TFrameCalibrationSettings TFrameCalibrationForm::ListsToSettings() const {
  TFrameCalibrationSettings s;
  ListsToSettings(s);
  return s;
}

void TFrameCalibrationForm::FormResize() {
  // laying_ stops re-entry: raising the panel's minimum height below resizes the panel, which
  // comes back here through eventFilter in the middle of the layout.
  if (!lbIntro || !mmSummary || !btOK || !btCancel || !btCheck || laying_) return;
  laying_ = true;
  // The panel has the window's size (at least its own minimum); a shown
  // window's scroll area sees to it, a hidden one's not yet.
  if (!isVisible()) Content->resize(size().expandedTo(Content->minimumSize()));
  // Design lengths follow the font factor the window was fitted to.
  const double fit = GetFontFitScale(this);
  // Takes a length in 96-dpi pixels, scales it to the screen and then by the font fit, and rounds
  // to whole pixels.
  const auto D = [fit](int n) { return static_cast<int>(std::nearbyint(Scale96(n) * fit)); };
  const int m = D(12), g = D(6), bw = D(100), bh = D(26);
  const int cw = Content->width(), ch = Content->height();

  // The intro wraps, so its height depends on the width; the rows start one gap below the position
  // returned for it.
  const int y0 = PlaceWrappedLabel(lbIntro, m, m, cw - 2 * m, 0, 0) + g;
  const int yb = ch - m - bh;
  btOK->setGeometry(cw - m - 2 * bw - g, yb, bw, bh);
  btCancel->setGeometry(cw - m - bw, yb, bw, bh);

  // Leaves a column for the buttons. At scale 1 and width 700 the lists are 700 - 24 - 100 - 6 =
  // 570 wide, and the buttons start at 588 and end at 688, one margin from the edge.
  const int lw = cw - 2 * m - bw - g;
  const int bx = m + lw + g;
  // Shares out the height left after the summary's 60 and two gaps among the four rows, then takes
  // off each row's title and gap. At scale 1 with height 760 and y0 = 130, yb is 722 and lh is 520
  // / 4 - 26 = 104.
  int lh = (yb - y0 - D(60) - 2 * g) / 4 - D(20) - g;
  // The lower bound is the height of the three stacked buttons, 3 * 26 + 2 * 4 = 86 at scale 1, so
  // that a row's buttons do not run into the next one. The upper bound leaves extra height in a
  // tall window to the summary.
  lh = std::min(std::max(lh, 3 * bh + 2 * D(4)), D(120));

  int y = y0;
  for (int k = 0; k < kCalibrationFrameKindCount; ++k) {
    Titles[k]->setGeometry(m, y, lw, D(18));
    Lists[k]->setGeometry(m, y + D(20), lw, lh);
    AddButtons[k]->setGeometry(bx, y + D(20), bw, bh);
    RemoveButtons[k]->setGeometry(bx, y + D(20) + bh + D(4), bw, bh);
    ClearButtons[k]->setGeometry(bx, y + D(20) + 2 * (bh + D(4)), bw, bh);
    y += D(20) + lh + g;
  }
  mmSummary->setGeometry(m, y, lw, std::max(D(60), yb - g - y));
  btCheck->setGeometry(bx, y, bw, bh);

  // Adds up the same pieces with the lists at their smallest. At scale 1 with y0 = 130 that is 130
  // + 4 * 112 + 6 + 26 + 12 + 60 = 682, where the summary gets exactly its 60. A change to the row
  // layout above has to be repeated here.
  const int minHeight = std::max(D(400), y0 + 4 * (D(20) + 3 * bh + D(8) + g) + g + bh + m + D(60));
  // Set only when it differs, so an unchanged layout causes no further resize.
  if (Content->minimumHeight() != minHeight) Content->setMinimumHeight(minHeight);
  // Must be cleared before the repeated call below, which would otherwise return at once. The
  // repetition ends when a pass leaves the panel's size as it found it.
  laying_ = false;
  // A minimum above the current height has resized the panel: lay it out again.
  if (Content->height() != ch || Content->width() != cw) FormResize();
}

void TFrameCalibrationForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  FormResize();
}

bool TFrameCalibrationForm::eventFilter(QObject* watched, QEvent* event) {
  // Only reacts to the resize and does not consume it; the event goes on to the base class, so the
  // panel handles it normally.
  if (watched == Content && event->type() == QEvent::Resize) FormResize();
  return QDialog::eventFilter(watched, event);
}

void TFrameCalibrationForm::AddClick(QObject* sender) {
  const int k = KindOf(sender);
  if (k < 0) return;
  QListWidget* list = Lists[k];
  dlgOpen->setWindowTitle(
      QString::fromStdString("Add " + LowerCase(CalibrationKindName(kCalibrationFrameKinds[k])) + " files"));
  // Starts in the folder of the last listed file, since frames of one kind often lie together.
  // With an empty list the dialog keeps the folder it had.
  if (list->count() > 0)
    dlgOpen->setDirectory(QString::fromStdString(ExtractFileDir(list->item(list->count() - 1)->text().toStdString())));

  QStringList files;
  bool confirmed = false;
  if (gChooser) {
    confirmed = gChooser(*dlgOpen, files);
  } else if (dlgOpen->exec() == QDialog::Accepted) {
    confirmed = true;
    files = dlgOpen->selectedFiles();
  }
  if (!confirmed) return;
  // The list is searched again after each addition, so a path is entered once even if it comes
  // twice in the same selection. The match is case-sensitive because paths that differ only in
  // case can be different files.
  for (const QString& f : files)
    if (list->findItems(f, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) list->addItem(f);
  mmSummary->clear();
}

void TFrameCalibrationForm::RemoveClick(QObject* sender) {
  const int k = KindOf(sender);
  if (k < 0) return;
  QListWidget* list = Lists[k];
  // Runs from the end, because taking a row out shifts those after it and a forward loop would
  // skip some. takeItem gives up ownership of the item, so it is deleted here.
  for (int i = list->count() - 1; i >= 0; --i)
    if (list->item(i)->isSelected()) delete list->takeItem(i);
  mmSummary->clear();
}

void TFrameCalibrationForm::ClearClick(QObject* sender) {
  const int k = KindOf(sender);
  if (k < 0) return;
  Lists[k]->clear();
  mmSummary->clear();
}

void TFrameCalibrationForm::CheckClick() {
  TWaitCursor wait;
  std::string text;
  // Checks the files as they stand in the lists, before OK has stored anything.
  CalibrationSummary(text, ListsToSettings());
  mmSummary->setPlainText(QString::fromStdString(text).replace("\r\n", "\n"));
}

// Returns true when the dialog was accepted, and sets changed only if the chosen files differ from
// those in force at the start. Cancel returns false with changed false and stores nothing.
bool ShowFrameCalibrationDialog(bool& changed, QWidget* owner) {
  changed = false;
  const TFrameCalibrationSettings current = GetFrameCalibrationSettings();
  // The active window may be null too; the dialog then has no parent.
  if (!owner) owner = QApplication::activeWindow();
  TFrameCalibrationForm form(owner);
  form.SettingsToLists(current);
  const int result = gRunner ? gRunner(form) : form.exec();
  if (result != QDialog::Accepted) return false;

  const TFrameCalibrationSettings chosen = form.ListsToSettings();
  changed = !SameCalibrationFiles(chosen, current);
  // OK without a change is still a success, but nothing is stored or written.
  if (!changed) return true;
  // Stored before saving, so a failed write ends in a warning only and the function still reports
  // the accepted change.
  StoreUserCalibrationSettings(chosen);
  try {
    SaveFrameCalibrationIni();
  } catch (const std::exception& e) {
    KelvoMessageBox("Frame calibration", std::string("The settings could not be saved: ") + ErrorMessageOf(e),
                    TMsgDlgType::mtWarning, mbOK);
  }
  return true;
}

void SetCalibrationCheckSilently(QCheckBox* box, bool value) {
  // When the box already has the value there is no signal to silence, and the flag is left alone.
  if (!box || box->isChecked() == value) return;
  TSilentChange silent;
  box->setChecked(value);
}

void InitCalibrationCheckBox(QCheckBox* box) {
  if (!box) return;
  box->setText("Photometric calibration");
  SetControlHint(box, std::string(kCheckBoxHint));
  // Ticked without opening the dialog, as the silent flag makes HandleCalibrationCheckClick ignore
  // the change. Both the stored switch and active calibration are required, so the box does not
  // start ticked with nothing to apply.
  if (GetFrameCalibrationSettings().Enabled && FrameCalibrationActive()) SetCalibrationCheckSilently(box, true);
}

// Returns true when the new state of the box stands and the caller should act on it. False means
// that the change was made by code or that the tick has been taken back.
bool HandleCalibrationCheckClick(QCheckBox* box) {
  if (!box || gSilentChange) return false;
  // Unticking needs no files and so no dialog.
  if (!box->isChecked()) return true;
  bool changed = false;
  const bool ok = ShowFrameCalibrationDialog(changed, box->window());
  if (ok && FrameCalibrationActive()) return true;
  // Takes the tick back silently, or the change would lead into this function again and be
  // reported as an untick by the user.
  SetCalibrationCheckSilently(box, false);
  // Only OK without usable files needs an explanation; after Cancel the user expects the box to be
  // clear.
  if (ok)
    KelvoMessageBox("Photometric calibration", "No dark, flat or bias file is selected - the images stay uncalibrated.",
                    TMsgDlgType::mtInformation, mbOK);
  return false;
}

void SetCalibrationFileChooserForTesting(TCalibrationFileChooser chooser) { gChooser = std::move(chooser); }

void SetCalibrationDialogRunnerForTesting(TCalibrationDialogRunner runner) { gRunner = std::move(runner); }
