/*
 * Holds one picture and paints it into a rectangle that ImageDestRect works out from the picture
 * size, the client size and the three placement switches. The setters only store state and ask for
 * a repaint; paintEvent computes the rectangle afresh, so a resized control needs no extra
 * bookkeeping.
 */
#include "presentation/ImageControl.h"

#include <QPainter>

QRect ImageDestRect(int picW, int picH, int clientW, int clientH, bool stretch, bool proportional, bool center) {
  int w = picW;
  int h = picH;
  if (stretch || (proportional && (picW > clientW || picH > clientH))) {
    if (proportional && picW > 0 && picH > 0) {
      w = clientW;
      // Fits the width first and falls back to the height: 400 x 300 in 200 x 100 gives 200 x 150,
      // too tall, hence 133 x 100. The long long product avoids int overflow.
      h = static_cast<int>(static_cast<long long>(picH) * w / picW);
      if (h > clientH) {
        h = clientH;
        w = static_cast<int>(static_cast<long long>(picW) * h / picH);
      }
    } else {
      w = clientW;
      h = clientH;
    }
  }
  QRect r(0, 0, w, h);
  if (center) r.translate((clientW - w) / 2, (clientH - h) / 2);
  return r;
}

TImageControl::TImageControl(QWidget* parent) : QWidget(parent) {}

void TImageControl::SetPicture(const QImage& picture) {
  picture_ = picture;
  // Resized before the signal, so listeners already see the new size.
  if (autoSize_ && !picture_.isNull()) resize(picture_.size());
  update();
  emit pictureChanged();
}

void TImageControl::ClearPicture() {
  picture_ = QImage();
  update();
  emit pictureChanged();
}

void TImageControl::SetStretch(bool on) {
  if (stretch_ == on) return;
  stretch_ = on;
  update();
}

void TImageControl::SetProportional(bool on) {
  if (proportional_ == on) return;
  proportional_ = on;
  update();
}

void TImageControl::SetCenter(bool on) {
  if (center_ == on) return;
  center_ = on;
  update();
}

void TImageControl::SetAutoSize(bool on) {
  autoSize_ = on;
  if (autoSize_ && !picture_.isNull()) resize(picture_.size());
}

QRect TImageControl::DestRect() const {
  QRect r = ImageDestRect(picture_.width(), picture_.height(), ClientWidth(), ClientHeight(), stretch_, proportional_,
                          center_);
  // ImageDestRect counts from the client's corner; this adds the contents margins.
  return r.translated(contentsRect().topLeft());
}

QSize TImageControl::sizeHint() const {
  if (!picture_.isNull()) return picture_.size();
  return QSize(100, 100);
}

void TImageControl::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter p(this);
  p.drawImage(DestRect(), picture_);
}
