/*
 * Writes the same interleaved 16-bit sample array as PNG or TIFF, in the layouts a reader has to
 * cope with: interlaced, planar, tiled, inverted grey, 8 or 16 bits. The PNG path converts the
 * whole picture to bytes and passes row pointers; the TIFF path fills one tile or one line at a
 * time. The two differ in the byte order they hand over. A file that cannot be opened raises
 * std::runtime_error.
 */
#include "tests/support/RasterTestWriter.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

void WritePngTestFile(const std::string& path, const TRasterTestImage& im, bool interlaced) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where the file is closed and the error
  // becomes an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw std::runtime_error("libpng failed writing " + path);
  }
  png_init_io(png, f);
  // Indexed by the channel count, so slot 0 is only a filler and Channels must be 1 to 4.
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(im.Width), static_cast<png_uint_32>(im.Height), im.BitDepth,
               types[im.Channels], interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t bytesPerSample = im.BitDepth == 16 ? 2 : 1;
  const std::size_t rowBytes =
      static_cast<std::size_t>(im.Width) * static_cast<std::size_t>(im.Channels) * bytesPerSample;
  // Sized from the dimensions, while the loop runs over Samples, so Samples must not hold more
  // than Width x Height x Channels values.
  std::vector<unsigned char> data(rowBytes * static_cast<std::size_t>(im.Height));
  for (std::size_t i = 0; i < im.Samples.size(); ++i) {
    if (bytesPerSample == 2) {
      // PNG stores 16-bit samples with the high byte first: 0x1234 becomes 0x12, 0x34.
      data[2 * i] = static_cast<unsigned char>(im.Samples[i] >> 8);
      data[2 * i + 1] = static_cast<unsigned char>(im.Samples[i] & 0xff);
    } else {
      data[i] = static_cast<unsigned char>(im.Samples[i]);
    }
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(im.Height));
  for (int y = 0; y < im.Height; ++y)
    rows[static_cast<std::size_t>(y)] = data.data() + static_cast<std::size_t>(y) * rowBytes;
  // Takes the rows of the full picture and makes the Adam7 passes itself when interlacing is set.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void WriteTiffTestFile(const std::string& path, const TRasterTestImage& im, bool separatePlanes, int compression,
                       bool minIsWhite, bool tiled) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("cannot write " + path);
  const int spp = im.Channels;
  // TIFFSetField takes variable arguments, so each value is cast to the width its tag expects.
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(im.Width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(im.Height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(spp));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(im.BitDepth));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               spp >= 3 ? PHOTOMETRIC_RGB : (minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(compression));
  // Two and four channels mean grey or RGB plus one more, which has to be declared as alpha. It is
  // unassociated: the colours are not multiplied by it.
  if (spp == 2 || spp == 4) {
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const std::size_t bps = im.BitDepth == 16 ? 2 : 1;
  // Finds a sample in the interleaved array. With width 10 and 3 channels, x = 2, y = 1, c = 1 is
  // sample (10 + 2) * 3 + 1 = 37.
  auto sample = [&](int x, int y, int c) {
    return im.Samples[(static_cast<std::size_t>(y) * static_cast<std::size_t>(im.Width) + static_cast<std::size_t>(x)) *
                          static_cast<std::size_t>(spp) +
                      static_cast<std::size_t>(c)];
  };
  // index counts samples, not bytes. 16-bit values go in this machine's byte order, since libtiff
  // does any swapping when it writes.
  auto put = [&](std::vector<unsigned char>& buf, std::size_t index, std::uint16_t v) {
    if (bps == 2) {
      std::uint16_t native = v;
      std::memcpy(buf.data() + 2 * index, &native, 2);
    } else {
      buf[index] = static_cast<unsigned char>(v);
    }
  };
  if (tiled) {
    // TIFF requires tile sides to be multiples of 16, so this is the smallest tile.
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
    std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(t)));
    for (int ty = 0; ty < im.Height; ty += 16)
      for (int tx = 0; tx < im.Width; tx += 16) {
        // Tiles are written whole even at the right and bottom edges. In a picture 20 wide the
        // second tile has 4 columns of data, and without the clearing the other 12 would keep
        // pixels of the tile before.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = 0; y < 16 && ty + y < im.Height; ++y)
          for (int x = 0; x < 16 && tx + x < im.Width; ++x)
            for (int c = 0; c < spp; ++c)
              put(tile,
                  (static_cast<std::size_t>(y) * 16 + static_cast<std::size_t>(x)) * static_cast<std::size_t>(spp) +
                      static_cast<std::size_t>(c),
                  sample(tx + x, ty + y, c));
        TIFFWriteTile(t, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
      }
  } else {
    // Three rows per strip give several strips even for small pictures: 10 rows make 4 strips, the
    // last with one row.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3u);
    // Separate planes are written one after the other, each with all its rows and one sample per
    // pixel; otherwise a single pass writes all channels of a pixel together.
    const int planes = separatePlanes ? spp : 1;
    const int perLine = separatePlanes ? 1 : spp;
    std::vector<unsigned char> line(static_cast<std::size_t>(im.Width) * static_cast<std::size_t>(perLine) * bps);
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < im.Height; ++y) {
        for (int x = 0; x < im.Width; ++x)
          for (int c = 0; c < perLine; ++c)
            put(line, static_cast<std::size_t>(x) * static_cast<std::size_t>(perLine) + static_cast<std::size_t>(c),
                sample(x, y, separatePlanes ? p : c));
        TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(p));
      }
  }
  // Closing also writes out the last strip and the directory, without which the file cannot be
  // read.
  TIFFClose(t);
}
