/*
 * Builds a fixed-size dialog whose texts are filled in two stages, and paints its logo with
 * QPainter. The constructor creates the widgets and runs FormCreate for the version and the link;
 * a show event runs FormShow, which writes the link and the backend line and fits the size again.
 * The maker address and the open hook are globals shared by the setters, the link text and the
 * click. A left click on the link comes in through the event filter and goes to the hook or the
 * browser.
 */
#include "app/uAbout.h"
#include "app/JobRunner.h"

#include <QDesktopServices>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadialGradient>
#include <QStyle>
#include <QUrl>

#include "app/GuiLayout.h"
#include "app/MainUnit.h"
#include "compute/WfsolveCudaBackend.h"

namespace {

// Not empty at any time, because the setter turns an empty address into the default. A click opens
// this full address, while the label shows only its host.
std::string gMakerAddress = kDefaultMakerAddress;
TOpenAddressHook gOpenHook;

// The form was designed at 120 pixels per inch.
int D(int n) { return ScaleDesign(n, 120); }

// Counts bytes, not letters: a string of 300 bytes keeps its first 255.
std::string Cut255(std::string s) {
  if (s.size() > 255) s.resize(255);
  return s;
}

}  // namespace

std::string MakerWebAddress() { return gMakerAddress; }

void SetMakerWebAddress(const std::string& address) {
  gMakerAddress = address.empty() ? std::string(kDefaultMakerAddress) : address;
}

std::string MakerLinkText(const std::string& address) {
  const QString host = QUrl(QString::fromStdString(address)).host();
  return host.isEmpty() ? address : host.toStdString();
}

std::string AboutBackendLine() {
  std::string line = "Compute backend: " + ComputeModeText();
  // The note is appended last, so the cut shortens it first: prefix and note take 17 + 32 bytes,
  // and a mode text over 206 bytes starts to lose the note's end.
  if (GpuLacksRequestedFP64()) line += " - FP64 not available on the GPU";
  return Cut255(line);
}

std::string AboutVersionLine() { return "Program version: " + GetVersionString(); }

void SetOpenAddressHookForTesting(TOpenAddressHook hook) { gOpenHook = std::move(hook); }

QImage SkelvaneLogo() {
  // A defocused star as the method sees it: a bright annulus with the shadow
  // of the secondary mirror and its spider, and diffraction rings at the edge.
  QImage img(387, 294, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so the background must be cleared before painting.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(193.5, 147.0);
  const double outer = 132.0;
  const double inner = 44.0;

  QRadialGradient glow(c, outer + 14.0);
  glow.setColorAt(0.0, QColor(255, 244, 214, 255));
  glow.setColorAt(0.85, QColor(250, 205, 120, 255));
  glow.setColorAt(1.0, QColor(250, 160, 60, 0));
  QPainterPath ring;
  ring.addEllipse(c, outer, outer);
  ring.addEllipse(c, inner, inner);
  // With the odd-even rule the inner circle, lying inside both ellipses, stays unpainted and
  // leaves the hole.
  ring.setFillRule(Qt::OddEvenFill);
  p.fillPath(ring, glow);

  p.setBrush(Qt::NoBrush);
  for (int k = 0; k < 3; ++k) {
    // Radii 124, 115 and 106 with alpha 170, 125 and 80: the rings fade inwards.
    p.setPen(QPen(QColor(200, 110, 30, 170 - 45 * k), 3.0));
    p.drawEllipse(c, outer - 8.0 - 9.0 * k, outer - 8.0 - 9.0 * k);
  }
  p.setPen(QPen(QColor(200, 110, 30, 150), 2.0));
  p.drawEllipse(c, inner + 7.0, inner + 7.0);

  // Clear mode erases whatever the colour given, so the four bars become transparent gaps. Each
  // reaches 2 pixels past both edges of the annulus: the upper one runs from y = 13 to 105, the
  // ring from 15 to 103.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.fillRect(QRectF(c.x() - 3.0, c.y() - outer - 2.0, 6.0, outer - inner + 4.0), Qt::transparent);
  p.fillRect(QRectF(c.x() - 3.0, c.y() + inner - 2.0, 6.0, outer - inner + 4.0), Qt::transparent);
  p.fillRect(QRectF(c.x() - outer - 2.0, c.y() - 3.0, outer - inner + 4.0, 6.0), Qt::transparent);
  p.fillRect(QRectF(c.x() + inner - 2.0, c.y() - 3.0, outer - inner + 4.0, 6.0), Qt::transparent);
  p.end();
  return img;
}

TAbout::TAbout(QWidget* parent) : QDialog(parent) {
  CountWindowBuilt();
  setObjectName("About");
  setWindowTitle("About");
  SetSystemMenuOnly(this);

  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), "Close", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setDefault(true);
  BitBtn1->setMinimumSize(D(94), D(38));
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);

  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setFixedSize(D(144), D(113));
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap::fromImage(SkelvaneLogo()));

  Label1 = new QLabel("Skelvane", this);
  Label1->setObjectName("Label1");
  QFont big = Label1->font();
  big.setBold(true);
  big.setPixelSize(D(27));
  Label1->setFont(big);

  LabelVersion = new QLabel("version:", this);
  LabelVersion->setObjectName("LabelVersion");

  Label4 = new QLabel(this);
  Label4->setObjectName("Label4");
  Label4->setCursor(Qt::PointingHandCursor);
  QFont link = Label4->font();
  link.setUnderline(true);
  Label4->setFont(link);
  QPalette pal = Label4->palette();
  pal.setColor(QPalette::WindowText, pal.color(QPalette::Highlight));
  Label4->setPalette(pal);
  // QLabel has no clicked signal, so the dialog watches the label's mouse events itself.
  Label4->installEventFilter(this);

  // Only a placeholder until the first showing, so building the dialog does not ask for the
  // backend.
  LabelBackend = new QLabel("Compute backend:", this);
  LabelBackend->setObjectName("LabelBackend");
  LabelBackend->setAlignment(Qt::AlignCenter);
  // Fixed width; a long line wraps instead of being cut.
  LabelBackend->setWordWrap(true);
  LabelBackend->setMinimumSize(D(408), D(20));

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(D(16), D(16), D(16), D(16));
  grid->setHorizontalSpacing(D(8));
  grid->addWidget(Image1, 0, 0, 4, 1, Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(Label1, 0, 1);
  grid->addWidget(LabelVersion, 1, 1);
  grid->addWidget(Label4, 2, 1);
  grid->addWidget(BitBtn1, 3, 1, Qt::AlignLeft);
  grid->addWidget(LabelBackend, 4, 0, 1, 2);
  grid->setColumnStretch(1, 1);

  setTabOrder(BitBtn1, Label4);
  BitBtn1->setFocus();
  // Needs the labels created above; FitSize comes after it because the size hint depends on their
  // texts.
  FormCreate();
  FitSize();
}

// Not resizable: the design size, or more when the fonts or a long backend
// line need it.
void TAbout::FitSize() { setFixedSize(sizeHint().expandedTo(QSize(D(424), D(268)))); }

void TAbout::FormCreate() {
  LabelVersion->setText(QString::fromStdString(AboutVersionLine()));
  Label4->setText(QString::fromStdString(MakerLinkText(gMakerAddress)));
}

void TAbout::FormShow() {
  Label4->setText(QString::fromStdString(MakerLinkText(gMakerAddress)));
  LabelBackend->setText(QString::fromStdString(AboutBackendLine()));
  // Last, since the new backend line may wrap onto more rows and need a taller dialog.
  FitSize();
}

void TAbout::Label4Click() {
  if (gOpenHook) {
    gOpenHook(gMakerAddress);
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(gMakerAddress)));
}

void TAbout::showEvent(QShowEvent* event) {
  // Runs before the base class handles the event, so the texts and size are already current there.
  FormShow();
  QDialog::showEvent(event);
}

bool TAbout::eventFilter(QObject* watched, QEvent* event) {
  // The event type is tested before the cast, which is valid only for mouse events.
  if (watched == Label4 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    Label4Click();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
