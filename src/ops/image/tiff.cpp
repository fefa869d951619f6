// TIFF through libtiff, opened over the bytes in memory with per-handle error
// and warning handlers (the process-wide ones are never called or changed)
// and a cap on any single allocation; an error or a warning fails the image.
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/memory_budget.h"
#include "ops/image/formats.h"

namespace korvane_ep::image {

namespace {

struct MemoryFile {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
  bool failed = false;  // an error or a warning was reported
  bool short_read = false;  // one of them was a read past the data's end
};

MemoryFile& file_of(thandle_t h) { return *static_cast<MemoryFile*>(h); }

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
  MemoryFile& f = file_of(h);
  if (size <= 0 || f.pos >= f.data.size()) return 0;
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f.data.size() - f.pos);
  std::memcpy(buf, f.data.data() + f.pos, static_cast<size_t>(n));
  f.pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  MemoryFile& f = file_of(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.pos : f.data.size();
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
    return static_cast<toff_t>(-1);
  // Offsets are unsigned; a seek past the end of the data is refused.
  if (off > f.data.size() || base > f.data.size() - off) return static_cast<toff_t>(-1);
  f.pos = base + off;
  return f.pos;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return file_of(h).data.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Returning 1 keeps libtiff from calling the process-wide handler.
int report(TIFF*, void* user, const char*, const char* fmt, va_list) {
  auto* f = static_cast<MemoryFile*>(user);
  f->failed = true;
  if (fmt != nullptr && std::strstr(fmt, "Read error") != nullptr) f->short_read = true;
  return 1;
}

Reason failure_of(const MemoryFile& f) {
  return f.short_read ? Reason::truncated : Reason::corrupt;
}

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// libtiff premultiplies unassociated alpha into the colour; marking it
// associated keeps the stored colour, and the alpha is dropped anyway.
bool keep_stored_colour(TIFF* tif) {
  uint16_t count = 0;
  uint16_t* types = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) != 1 || count == 0) return true;
  std::vector<uint16_t> marked(types, types + count);
  bool changed = false;
  for (uint16_t& t : marked) {
    if (t == EXTRASAMPLE_UNASSALPHA) {
      t = EXTRASAMPLE_ASSOCALPHA;
      changed = true;
    }
  }
  return !changed || TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, marked.data()) == 1;
}

}  // namespace

Decoded decode_tiff(std::span<const uint8_t> data) {
  MemoryFile file{data};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return Reason::over_budget;
  const uint64_t budget = std::min<uint64_t>(memory_budget(), INT64_MAX);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(budget));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), report, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), report, &file);
  // "m": never map the file; the bytes are read through read_proc only.
  std::unique_ptr<TIFF, TiffClose> tif(
      TIFFClientOpenExt("image", "rm", &file, read_proc, write_proc, seek_proc, close_proc,
                        size_proc, map_proc, unmap_proc, opts.get()));
  if (!tif || file.failed) return failure_of(file);
  uint32_t width = 0, height = 0;
  char why[1024];
  if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    return failure_of(file);
  }
  // The RGBA raster and the RGB result live at once.
  if (auto over = check_extent(width, height, 4 + 3)) return *over;
  if (TIFFRGBAImageOK(tif.get(), why) != 1) return Reason::unsupported;
  if (!keep_stored_colour(tif.get()) || file.failed) return failure_of(file);
  // libtiff reduces 16-bit samples to 8 bits by scale_to_8's rounding rule.
  std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
  if (TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1) !=
          1 ||
      file.failed) {
    return failure_of(file);
  }
  RgbImage img;
  if (auto over = allocate_rgb(img, width, height)) return *over;
  uint8_t* out = img.pixels.data();
  for (uint32_t px : raster) {
    *out++ = static_cast<uint8_t>(TIFFGetR(px));
    *out++ = static_cast<uint8_t>(TIFFGetG(px));
    *out++ = static_cast<uint8_t>(TIFFGetB(px));
  }
  return img;
}

}  // namespace korvane_ep::image
