/*
 * Builds the error for a negative image size and throws it.
 */
#include "imaging/ImageTypes.h"

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

void RaiseInvalidImageSize(int width, int height) {
  throw EKelvoError(FmtC("Invalid image size %d x %d: width and height must not be negative.", width, height));
}
