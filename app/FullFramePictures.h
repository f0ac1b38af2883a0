// The pictures of the full-frame window, drawn off screen: the field image with
// a circle and a number for every matched star, the small map of the solved
// stars, and the plot of MTF against field position. Each takes the window's
// state as arguments and returns a finished picture, so tests and the window
// draw the same thing. Main thread (fonts).
#pragma once

#include <QImage>

#include "analyses/FullFrameUnit.h"
#include "app/FullFrameTables.h"
#include "imaging/ImageTypes.h"

// The grey field pictures of one loaded pair: index 0 INTRA, 1 EXTRA, 2 dimmed
// INTRA (brightest grey 160, the star map's background), each made once per
// size; the grey range of each side worked out once per image.
class TFieldPictureCache {
 public:
  // The images the pictures are made of; the cache keeps pointers, so it is
  // reset whenever one of them changes.
  void SetImages(const TDoubleImage* intra, const TDoubleImage* extra);
  void Reset();
  const QImage& FieldBitmap(int index, int width, int height);

 private:
  const TDoubleImage* images_[2] = {nullptr, nullptr};
  QImage bitmaps_[3];
  bool rangeKnown_[2] = {false, false};
  double lowest_[2] = {0, 0}, highest_[2] = {0, 0};
};

// The field image of a W x H control: the shown side's grey picture with every
// star's circle (lime when selected, red otherwise) and number; a null picture
// when that side has no image.
QImage FieldPicture(TFieldPictureCache& cache, const TDoubleImage& image, bool extraSide,
                    const TFullFrameStarArray& stars, int width, int height);
// The map of the solved stars over the dimmed INTRA field, the selected star
// marked by a lime cross; black without an INTRA image.
QImage StarMapPicture(TFieldPictureCache& cache, const TDoubleImage& intra, const TFullFrameStarArray& stars,
                      int selectedStar, int width, int height);
// MTF at 10, 20 and 40 lp/mm (red, green, blue) against the tables' field X;
// the axis spans the frame's width on that scale.
QImage MtfPlotPicture(const TFullFrameStarArray& stars, const TFieldFrame& frame, int width, int height);

// Coma and astigmatism of the solved stars across the field (two panels),
// the frame of the INTRA image (W x H px) drawn on the field radius' scale.
QImage FieldAberrationPicture(const TFullFrameStarArray& stars, int frameWidth, int frameHeight, int width, int height,
                              const QFont& font);

// The plot's data area for a picture of W x H: left L, top T, width PW, height
// PH; field X from -HalfRange (left edge) to +HalfRange (right edge).
struct TMtfPlotArea {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  double HalfRange = 1;
  int XOf(double field) const;
  int YOf(double mtf) const;
};
TMtfPlotArea MtfPlotArea(int width, int height);
// The area of a frame's plot: HalfRange is the field X of the frame's side
// edges on the tables' scale (the half width over the half diagonal).
TMtfPlotArea MtfPlotArea(int width, int height, const TFieldFrame& frame);
