// The program-wide image, mask, vector and matrix types.
//
// Every two-dimensional type holds one contiguous row-major buffer: img[y][x]
// reads row y, column x, and data() is the flattened image (x fastest) that is
// handed unchanged to FFTW and to the GPU libraries. Rows therefore always have
// the same length. An empty image has width and height 0.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

// Buffers are 64-byte aligned so FFTW plans made on one image execute on any other
// and vector loops start on a cache line.
template <class T, std::size_t Align = 64>
struct TAlignedAllocator {
  using value_type = T;
  TAlignedAllocator() noexcept = default;
  template <class U>
  TAlignedAllocator(const TAlignedAllocator<U, Align>&) noexcept {}
  template <class U>
  struct rebind {
    using other = TAlignedAllocator<U, Align>;
  };
  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = ::operator new(n * sizeof(T), std::align_val_t(Align));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (p) ::operator delete(p, std::align_val_t(Align));
  }
  template <class U>
  bool operator==(const TAlignedAllocator<U, Align>&) const noexcept {
    return true;
  }
};

template <class T>
class TImage2D {
 public:
  using value_type = T;
  using Buffer = std::vector<T, TAlignedAllocator<T>>;

  TImage2D() = default;
  // Width before height, as everywhere in the program. Negative sizes raise.
  TImage2D(int width, int height, const T& value = T{}) { Assign(width, height, value); }

  int Width() const noexcept { return w_; }
  int Height() const noexcept { return h_; }
  bool Empty() const noexcept { return w_ == 0 || h_ == 0; }
  std::size_t Size() const noexcept { return data_.size(); }

  T* operator[](int y) noexcept { return data_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w_); }
  const T* operator[](int y) const noexcept {
    return data_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w_);
  }
  T& At(int x, int y) noexcept { return (*this)[y][x]; }
  const T& At(int x, int y) const noexcept { return (*this)[y][x]; }

  T* Data() noexcept { return data_.data(); }
  const T* Data() const noexcept { return data_.data(); }
  Buffer& Flat() noexcept { return data_; }
  const Buffer& Flat() const noexcept { return data_; }

  // Sets the size and every value (also when the size stays the same).
  void Assign(int width, int height, const T& value = T{});
  void Clear() noexcept {
    data_.clear();
    data_.shrink_to_fit();
    w_ = h_ = 0;
  }
  void Fill(const T& value) {
    for (auto& v : data_) v = value;
  }

  bool operator==(const TImage2D& o) const { return w_ == o.w_ && h_ == o.h_ && data_ == o.data_; }
  bool operator!=(const TImage2D& o) const { return !(*this == o); }

 private:
  int w_ = 0;
  int h_ = 0;
  Buffer data_;
};

// Raised for a negative size; the sentence names the size asked for.
[[noreturn]] void RaiseInvalidImageSize(int width, int height);

template <class T>
void TImage2D<T>::Assign(int width, int height, const T& value) {
  if (width < 0 || height < 0) RaiseInvalidImageSize(width, height);
  if (width == 0 || height == 0) {
    // An image without pixels keeps neither dimension.
    Clear();
    return;
  }
  data_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value);
  w_ = width;
  h_ = height;
}

using TDoubleImage = TImage2D<double>;
using TByteMask = TImage2D<std::uint8_t>;
using TComplexSample = std::complex<double>;
using TComplexImage = TImage2D<TComplexSample>;
// Rows of doubles; the Zernike basis is held as modes (rows) x samples (columns).
using TDoubleMatrix = TImage2D<double>;

using TDoubleVector = std::vector<double>;
using TIntArray = std::vector<int>;
using TBoolArray = std::vector<bool>;

template <class T>
inline int ImageWidth(const TImage2D<T>& img) noexcept {
  return img.Width();
}
template <class T>
inline int ImageHeight(const TImage2D<T>& img) noexcept {
  return img.Height();
}

// Sets Img to Height rows of Width values, every value set to Value.
inline void AllocImage(TDoubleImage& img, int width, int height, double value) { img.Assign(width, height, value); }
