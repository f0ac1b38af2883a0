// The field plot of coma and astigmatism: two panels side by side, each the
// image frame in field coordinates with every solved star at its place. Coma
// is an arrow from the star in its direction, astigmatism a bar through the
// star along its axis (a bar has no head: its axis repeats after 180
// degrees); both lengths are proportional to the RMS in nm on one common
// scale, shown by a scale bar. The picture draws the vectors it is given;
// computing them is the analysis' business. Main thread (fonts).
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>

#include <vector>

struct TFieldPlotStar {
  int Number = 0;                       // written beside the star
  double X = 0, Y = 0;                  // field coordinates, y growing downwards as in the frame
  double ComaNm = 0, ComaAngleDeg = 0;  // angles from +x towards +y (clockwise on the screen)
  double AstigmatismNm = 0, AstigmatismAngleDeg = 0;
};

// Where things land in a picture of W x H for a frame reaching +-HalfWidth and
// +-HalfHeight in field units.
struct TFieldPlotGeometry {
  QRect Panels[2];        // 0 coma, 1 astigmatism: the frame's rectangle in each
  double PxPerField = 0;  // pixels per field unit (both axes)
  double PxPerNm = 0;     // pixels per nm of a vector, common to both panels
  double ScaleBarNm = 0;  // the round length the scale bar shows
  // The pixel of field point (x, y) in panel p.
  double PixelX(int panel, double x) const;
  double PixelY(int panel, double y) const;
};
TFieldPlotGeometry FieldPlotGeometry(const std::vector<TFieldPlotStar>& stars, double halfWidth, double halfHeight,
                                     int width, int height, const QFont& font);

QImage FieldAberrationPlotPicture(const std::vector<TFieldPlotStar>& stars, double halfWidth, double halfHeight,
                                  int width, int height, const QFont& font);
