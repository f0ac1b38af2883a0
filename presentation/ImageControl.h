// The picture control of the result windows: shows one picture, optionally
// stretched (keeping its proportions or not) and centred, and tells listeners
// when its picture changes. Views draw a finished picture off screen and hand
// it over in one step.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

// Where a picture of picW x picH lands in a client area of clientW x clientH.
// Stretch scales it to the client; Proportional keeps the aspect ratio and also
// shrinks a picture larger than the client without Stretch; Center centres it.
QRect ImageDestRect(int picW, int picH, int clientW, int clientH, bool stretch, bool proportional, bool center);

class TImageControl : public QWidget {
  Q_OBJECT
 public:
  explicit TImageControl(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  bool HasPicture() const { return !picture_.isNull(); }
  void SetPicture(const QImage& picture);
  void ClearPicture();

  bool Stretch() const { return stretch_; }
  void SetStretch(bool on);
  bool Proportional() const { return proportional_; }
  void SetProportional(bool on);
  bool Center() const { return center_; }
  void SetCenter(bool on);
  // With AutoSize the control takes the size of each new picture.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on);

  int ClientWidth() const { return contentsRect().width(); }
  int ClientHeight() const { return contentsRect().height(); }
  QRect DestRect() const;

  QSize sizeHint() const override;

 signals:
  void pictureChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
  bool stretch_ = false;
  bool proportional_ = false;
  bool center_ = false;
  bool autoSize_ = false;
};
