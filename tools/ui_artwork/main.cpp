// kexartwork: draws the launcher window's artwork and writes it as picture files, so the
// repository holds the drawing code instead of binary pictures. Run at build time; the
// build embeds the files into the launcher.
//
//   kexartwork <output directory>             PNG files, for the Linux view
//   kexartwork --windows <output directory>   an icon file and bitmaps, for the resources
//                                             of the Windows program
//
// Writes icon_101 (256 x 256, the window icon and the painted logo; the Windows icon also
// holds 16, 32 and 48 pixel versions) and bitmap_102 to bitmap_115 (the background, the
// three skins of each of the four buttons and the progress bar fill) at the sizes the
// window layout uses. Windows bitmaps have no transparency: the skins and the bar fill are
// laid over the part of the background they cover in the window, so their rounded edges
// still blend in.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Color {
  double r, g, b, a = 1.0;
};

Color mix(Color x, Color y, double t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}
Color scale(Color c, double k) { return {c.r * k, c.g * k, c.b * k, c.a}; }
Color rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1.0}; }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double smooth(double e0, double e1, double x) {
  double t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

// Deterministic value noise, so every build draws the same pictures.
double hash(int x, int y, int seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
               static_cast<uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return (h & 0xFFFFFF) / static_cast<double>(0xFFFFFF);
}
double value_noise(double x, double y, int seed) {
  int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
  double fx = x - xi, fy = y - yi;
  double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  double a = hash(xi, yi, seed), b = hash(xi + 1, yi, seed), c = hash(xi, yi + 1, seed), d = hash(xi + 1, yi + 1, seed);
  return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}
double fbm(double x, double y, int seed, int octaves = 4) {
  double sum = 0, amp = 0.5, f = 1;
  for (int i = 0; i < octaves; ++i, amp *= 0.5, f *= 2) sum += amp * value_noise(x * f, y * f, seed + i);
  return sum;
}

class Image {
 public:
  Image(int w, int h, Color fill = {0, 0, 0, 0}) : w_(w), h_(h), px_(static_cast<size_t>(w) * h, fill) {}
  int w() const { return w_; }
  int h() const { return h_; }
  Color& at(int x, int y) { return px_[static_cast<size_t>(y) * w_ + x]; }

  // Source-over blend of c with coverage a.
  void blend(int x, int y, Color c, double a) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    a = clamp01(a * c.a);
    if (a <= 0) return;
    Color& d = at(x, y);
    double out_a = a + d.a * (1 - a);
    if (out_a <= 0) return;
    d.r = (c.r * a + d.r * d.a * (1 - a)) / out_a;
    d.g = (c.g * a + d.g * d.a * (1 - a)) / out_a;
    d.b = (c.b * a + d.b * d.a * (1 - a)) / out_a;
    d.a = out_a;
  }
  // Paints every pixel with shade(x, y, &coverage).
  template <typename F>
  void paint(int x0, int y0, int x1, int y1, F shade) {
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) {
        double cover = 1.0;
        Color c = shade(x + 0.5, y + 0.5, &cover);
        blend(x, y, c, cover);
      }
    }
  }
  void fill_rect(int x0, int y0, int x1, int y1, Color c) {
    paint(x0, y0, x1, y1, [&](double, double, double*) { return c; });
  }
  // A one-pixel rectangle outline.
  void frame(int x0, int y0, int x1, int y1, Color c) {
    fill_rect(x0, y0, x1, y0 + 1, c);
    fill_rect(x0, y1 - 1, x1, y1, c);
    fill_rect(x0, y0, x0 + 1, y1, c);
    fill_rect(x1 - 1, y0, x1, y1, c);
  }
  // Anti-aliased shape from a signed distance (negative inside).
  template <typename D>
  void shape(int x0, int y0, int x1, int y1, Color c, D dist) {
    paint(x0, y0, x1, y1, [&](double x, double y, double* cover) {
      *cover = clamp01(0.5 - dist(x, y));
      return c;
    });
  }
  void disc(double cx, double cy, double r, Color c) {
    shape(static_cast<int>(cx - r - 2), static_cast<int>(cy - r - 2), static_cast<int>(cx + r + 2),
          static_cast<int>(cy + r + 2), c, [&](double x, double y) { return std::hypot(x - cx, y - cy) - r; });
  }

  bool write_png(const std::string& path) const;
  // 24-bit bitmap file; transparent parts show the backdrop's pixels from (x0, y0) on
  // (black without a backdrop).
  bool write_bmp(const std::string& path, const Image* backdrop = nullptr, int x0 = 0, int y0 = 0) const;
  // The picture scaled down to size x size by averaging (premultiplied by alpha).
  Image downscaled(int size) const;
  const Color& pixel(int x, int y) const { return px_[static_cast<size_t>(y) * w_ + x]; }

 private:
  int w_, h_;
  std::vector<Color> px_;
};

void put32(std::vector<unsigned char>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<unsigned char>(v >> s));
}

void chunk(std::vector<unsigned char>* out, const char* type, const std::vector<unsigned char>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  uLong crc = crc32(0, out->data() + start, static_cast<uInt>(out->size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

bool write_file(const std::string& path, const std::vector<unsigned char>& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

bool Image::write_png(const std::string& path) const {
  std::vector<unsigned char> raw;
  raw.reserve(static_cast<size_t>(h_) * (w_ * 4 + 1));
  for (int y = 0; y < h_; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < w_; ++x) {
      const Color& c = px_[static_cast<size_t>(y) * w_ + x];
      for (double v : {c.r, c.g, c.b, c.a}) raw.push_back(static_cast<unsigned char>(std::lround(clamp01(v) * 255)));
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return false;
  packed.resize(packed_size);

  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> ihdr;
  put32(&ihdr, static_cast<uint32_t>(w_));
  put32(&ihdr, static_cast<uint32_t>(h_));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter set, no interlace
  chunk(&png, "IHDR", ihdr);
  chunk(&png, "IDAT", packed);
  chunk(&png, "IEND", {});
  return write_file(path, png);
}

void put_le(std::vector<unsigned char>* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

unsigned char channel(double v) { return static_cast<unsigned char>(std::lround(clamp01(v) * 255)); }

bool Image::write_bmp(const std::string& path, const Image* backdrop, int x0, int y0) const {
  const uint32_t stride = (static_cast<uint32_t>(w_) * 3 + 3) & ~3u;
  const uint32_t pixels = stride * static_cast<uint32_t>(h_);
  std::vector<unsigned char> out;
  out.reserve(54 + pixels);
  out.push_back('B');
  out.push_back('M');
  put_le(&out, 54 + pixels, 4);
  put_le(&out, 0, 4);
  put_le(&out, 54, 4);  // pixels follow the two headers
  put_le(&out, 40, 4);  // BITMAPINFOHEADER
  put_le(&out, static_cast<uint32_t>(w_), 4);
  put_le(&out, static_cast<uint32_t>(h_), 4);  // positive: bottom row first
  put_le(&out, 1, 2);
  put_le(&out, 24, 2);
  put_le(&out, 0, 4);  // uncompressed
  put_le(&out, pixels, 4);
  put_le(&out, 2835, 4);  // 72 dpi
  put_le(&out, 2835, 4);
  put_le(&out, 0, 4);
  put_le(&out, 0, 4);
  for (int y = h_ - 1; y >= 0; --y) {
    for (int x = 0; x < w_; ++x) {
      Color c = pixel(x, y);
      Color under = backdrop && x0 + x < backdrop->w() && y0 + y < backdrop->h() ? backdrop->pixel(x0 + x, y0 + y)
                                                                                  : Color{0, 0, 0, 1};
      Color shown = mix(under, c, clamp01(c.a));
      out.push_back(channel(shown.b));
      out.push_back(channel(shown.g));
      out.push_back(channel(shown.r));
    }
    for (uint32_t pad = static_cast<uint32_t>(w_) * 3; pad < stride; ++pad) out.push_back(0);
  }
  return write_file(path, out);
}

Image Image::downscaled(int size) const {
  Image out(size, size);
  const double fx = static_cast<double>(w_) / size, fy = static_cast<double>(h_) / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int sy = static_cast<int>(y * fy); sy < static_cast<int>((y + 1) * fy) && sy < h_; ++sy) {
        for (int sx = static_cast<int>(x * fx); sx < static_cast<int>((x + 1) * fx) && sx < w_; ++sx) {
          const Color& c = pixel(sx, sy);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
          n += 1;
        }
      }
      if (n > 0 && a > 0) out.at(x, y) = {r / a, g / a, b / a, a / n};
    }
  }
  return out;
}

// An icon file with one 32-bit image (alpha channel and mask) per size.
bool write_ico(const std::string& path, const Image& art, const std::vector<int>& sizes) {
  std::vector<std::vector<unsigned char>> images;
  for (int size : sizes) {
    Image img = size == art.w() ? art : art.downscaled(size);
    const uint32_t mask_stride = ((static_cast<uint32_t>(size) + 31) / 32) * 4;
    std::vector<unsigned char> d;
    put_le(&d, 40, 4);
    put_le(&d, static_cast<uint32_t>(size), 4);
    put_le(&d, static_cast<uint32_t>(size) * 2, 4);  // colour rows and mask rows
    put_le(&d, 1, 2);
    put_le(&d, 32, 2);
    put_le(&d, 0, 4);
    put_le(&d, static_cast<uint32_t>(size) * size * 4 + mask_stride * size, 4);
    for (int i = 0; i < 4; ++i) put_le(&d, 0, 4);
    for (int y = size - 1; y >= 0; --y) {
      for (int x = 0; x < size; ++x) {
        const Color& c = img.pixel(x, y);
        d.push_back(channel(c.b));
        d.push_back(channel(c.g));
        d.push_back(channel(c.r));
        d.push_back(channel(c.a));
      }
    }
    for (int y = size - 1; y >= 0; --y) {
      std::vector<unsigned char> row(mask_stride, 0);
      for (int x = 0; x < size; ++x) {
        if (img.pixel(x, y).a < 0.5) row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
      }
      d.insert(d.end(), row.begin(), row.end());
    }
    images.push_back(std::move(d));
  }
  std::vector<unsigned char> out;
  put_le(&out, 0, 2);
  put_le(&out, 1, 2);  // an icon
  put_le(&out, static_cast<uint32_t>(sizes.size()), 2);
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(static_cast<unsigned char>(sizes[i] >= 256 ? 0 : sizes[i]));  // 0 means 256
    out.push_back(static_cast<unsigned char>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(0);
    out.push_back(0);
    put_le(&out, 1, 2);
    put_le(&out, 32, 2);
    put_le(&out, static_cast<uint32_t>(images[i].size()), 4);
    put_le(&out, offset, 4);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& d : images) out.insert(out.end(), d.begin(), d.end());
  return write_file(path, out);
}

// ---- the palette of the window ---------------------------------------------------------

const Color kPanel = rgb(39, 38, 44);
const Color kTextBox = rgb(22, 21, 26);
const Color kDirectory = rgb(15, 16, 20);
const Color kBronze = rgb(176, 128, 66);
const Color kGold = rgb(244, 222, 158);
const Color kShadow = rgb(12, 10, 9);

// A sunken frame: dark outer line, bronze hairline, the recess filled with fill.
void recess(Image* img, int x0, int y0, int x1, int y1, Color fill) {
  img->fill_rect(x0 - 3, y0 - 3, x1 + 3, y1 + 3, scale(kPanel, 0.55));
  img->frame(x0 - 2, y0 - 2, x1 + 2, y1 + 2, scale(kBronze, 0.55));
  img->frame(x0 - 1, y0 - 1, x1 + 1, y1 + 1, kShadow);
  img->fill_rect(x0, y0, x1, y1, fill);
  // Inner shadow along the top and left edges.
  img->fill_rect(x0, y0, x1, y0 + 2, {0, 0, 0, 0.35});
  img->fill_rect(x0, y0, x0 + 2, y1, {0, 0, 0, 0.25});
}

// A small diamond ornament with a bar on each side.
void ornament(Image* img, double cx, double cy, double r) {
  img->fill_rect(static_cast<int>(cx - 6 * r), static_cast<int>(cy), static_cast<int>(cx + 6 * r),
                 static_cast<int>(cy + 1), scale(kBronze, 0.9));
  img->shape(static_cast<int>(cx - r - 2), static_cast<int>(cy - r - 2), static_cast<int>(cx + r + 2),
             static_cast<int>(cy + r + 2), kBronze,
             [&](double x, double y) { return std::fabs(x - cx) + std::fabs(y - cy) - r; });
  img->shape(static_cast<int>(cx - r), static_cast<int>(cy - r), static_cast<int>(cx + r), static_cast<int>(cy + r),
             kGold, [&](double x, double y) { return std::fabs(x - cx) + std::fabs(y - cy) - r * 0.45; });
}

// The character illustration: a dusk sky over mountains, a low sun and a cloaked figure
// with a blade on a ridge.
void illustration(Image* img, int width) {
  int h = img->h();
  img->paint(0, 0, width, h, [&](double x, double y, double*) {
    double t = y / h;
    Color sky = mix(rgb(28, 22, 48), rgb(150, 72, 58), smooth(0.05, 0.62, t));
    sky = mix(sky, rgb(232, 150, 82), smooth(0.48, 0.66, t) * 0.8);
    double cloud = fbm(x / 90.0, y / 28.0, 11);
    sky = mix(sky, rgb(92, 52, 74), smooth(0.55, 0.75, cloud) * 0.55 * (1 - smooth(0.5, 0.7, t)));
    return sky;
  });
  // The sun behind the figure, with a glow.
  double sx = width * 0.56, sy = h * 0.52;
  img->paint(0, 0, width, h, [&](double x, double y, double* cover) {
    double d = std::hypot(x - sx, y - sy);
    *cover = 0.55 * std::exp(-d / 70.0);
    return rgb(255, 196, 120);
  });
  img->disc(sx, sy, 46, rgb(255, 224, 168));
  // Three ranges of mountains, farther ones lighter.
  const Color ranges[] = {rgb(96, 56, 70), rgb(58, 36, 52), rgb(26, 18, 26)};
  for (int i = 0; i < 3; ++i) {
    double base = h * (0.56 + 0.09 * i);
    img->paint(0, 0, width, h, [&](double x, double y, double* cover) {
      double ridge = base - 70 * fbm(x / (160.0 - 30 * i), 0.5 + i, 31 + i * 7, 5) + 20 * i;
      *cover = clamp01(y - ridge + 0.5);
      return ranges[i];
    });
  }
  // The figure: cloak, head, shoulders, and a blade resting on the ground.
  Color ink = rgb(14, 10, 14);
  double fx = width * 0.50, fy = h * 0.60;
  img->shape(0, 0, width, h, ink, [&](double x, double y) {
    // Cloak: a wide triangle from the shoulders to the ground.
    double top = fy - 80, bottom = h * 0.92;
    if (y < top) return top - y;
    double half = 28 + (y - top) * 0.42 + 6 * std::sin(y / 23.0);
    double edge = std::fabs(x - fx) - half;
    return std::max(edge, y - bottom);
  });
  img->disc(fx, fy - 104, 20, ink);  // head
  img->shape(0, 0, width, h, ink, [&](double x, double y) {  // the hood, pointed at the top
    return std::max(std::fabs(x - fx) * 1.6 - (y - (fy - 150)), y - (fy - 90));
  });
  // The blade: a long thin quad leaning right, with a lit edge.
  auto blade = [&](double x, double y) {
    double ax = fx + 46, ay = fy - 60, bx = fx + 110, by = h * 0.93;
    double vx = bx - ax, vy = by - ay, len = std::hypot(vx, vy);
    double t = ((x - ax) * vx + (y - ay) * vy) / (len * len);
    double px = ax + vx * std::clamp(t, 0.0, 1.0), py = ay + vy * std::clamp(t, 0.0, 1.0);
    return std::hypot(x - px, y - py) - 3.2;
  };
  img->shape(0, 0, width, h, rgb(190, 196, 206), blade);
  img->shape(0, 0, width, h, ink, [&](double x, double y) { return blade(x - 1.5, y) + 1.4; });
  img->fill_rect(static_cast<int>(fx + 36), static_cast<int>(fy - 62), static_cast<int>(fx + 58),
                 static_cast<int>(fy - 57), rgb(150, 110, 60));  // cross-guard
  // Rim light on the cloak's right edge from the sun.
  img->paint(0, 0, width, h, [&](double x, double y, double* cover) {
    double top = fy - 80;
    if (y < top || y > h * 0.92) {
      *cover = 0;
      return ink;
    }
    double half = 28 + (y - top) * 0.42 + 6 * std::sin(y / 23.0);
    double d = (x - fx) - half;
    *cover = d > -3 && d < 0 ? 0.5 * (1 - smooth(0.55, 0.92, y / h)) : 0;
    return rgb(255, 190, 120);
  });
  // Fade into the panel on the right.
  img->paint(width - 60, 0, width + 8, h, [&](double x, double, double* cover) {
    *cover = smooth(width - 60, width + 8, x) * 0.9;
    return rgb(16, 15, 14);
  });
}

Image background() {
  Image img(924, 622, rgb(16, 15, 14));
  illustration(&img, 404);

  // The stone panel with a bronze border.
  const int px0 = 410, py0 = 10, px1 = 910, py1 = 612;
  img.fill_rect(px0 - 4, py0 - 4, px1 + 4, py1 + 4, rgb(10, 9, 8));
  img.paint(px0, py0, px1, py1, [&](double x, double y, double*) {
    double n = fbm(x / 40.0, y / 40.0, 3) - 0.5;
    double crack = smooth(0.72, 0.78, fbm(x / 12.0, y / 70.0, 9)) * 0.05;
    return scale(kPanel, 1.0 + n * 0.12 - crack);
  });
  img.frame(px0 - 3, py0 - 3, px1 + 3, py1 + 3, scale(kBronze, 0.6));
  img.frame(px0 - 1, py0 - 1, px1 + 1, py1 + 1, scale(kBronze, 0.85));
  ornament(&img, (px0 + px1) / 2.0, py0 + 22, 7);
  img.fill_rect(428, 122, 888, 123, scale(kBronze, 0.5));  // rules under the version block
  img.fill_rect(428, 432, 888, 433, scale(kBronze, 0.5));

  recess(&img, 430, 84, 794, 114, kDirectory);   // the game directory line
  recess(&img, 430, 157, 886, 281, kTextBox);    // the notice
  recess(&img, 430, 315, 886, 429, kTextBox);    // the log
  recess(&img, 432, 470, 884, 484, rgb(8, 10, 9));  // the progress groove
  img.fill_rect(434, 472, 882, 482, rgb(14, 20, 17));

  // The plaque behind the status dot and the edition line.
  img.fill_rect(18, 572, 304, 602, {0, 0, 0, 0.55});
  img.frame(18, 572, 304, 602, scale(kBronze, 0.7));
  img.frame(20, 574, 302, 600, {0, 0, 0, 0.6});
  return img;
}

enum class Plate { kWarm, kDark, kRed };
enum class Skin { kNormal, kPressed, kDisabled };

// A framed plate: bevelled border, a soft vertical gradient and rivets in the corners.
Image button(int w, int h, Plate plate, Skin skin) {
  Color base = plate == Plate::kWarm ? rgb(200, 146, 74) : plate == Plate::kDark ? rgb(62, 60, 70) : rgb(128, 38, 32);
  Color rim = plate == Plate::kWarm ? rgb(248, 210, 140) : plate == Plate::kDark ? rgb(150, 120, 80) : rgb(196, 120, 90);
  if (skin == Skin::kPressed) {
    base = scale(base, 0.78);
    rim = scale(rim, 0.85);
  }
  if (skin == Skin::kDisabled) {
    double grey = 0.3 * base.r + 0.59 * base.g + 0.11 * base.b;
    base = scale(mix(base, {grey, grey, grey, 1}, 0.7), 0.65);
    rim = scale(mix(rim, {grey, grey, grey, 1}, 0.7), 0.6);
  }
  Image img(w, h, rgb(10, 9, 8));
  img.paint(1, 1, w - 1, h - 1, [&](double x, double y, double*) {
    double t = y / h;
    double light = skin == Skin::kPressed ? 0.9 + 0.15 * t : 1.18 - 0.38 * t;
    double grain = (fbm(x / 6.0, y / 30.0, 5, 3) - 0.5) * 0.08;
    return scale(base, light + grain);
  });
  // Bevel: light top and left, dark bottom and right (reversed when pressed).
  Color hi = mix(rim, rgb(255, 255, 255), 0.15), lo = scale(base, 0.45);
  if (skin == Skin::kPressed) std::swap(hi, lo);
  img.fill_rect(1, 1, w - 1, 2, hi);
  img.fill_rect(1, 1, 2, h - 1, hi);
  img.fill_rect(1, h - 2, w - 1, h - 1, lo);
  img.fill_rect(w - 2, 1, w - 1, h - 1, lo);
  img.frame(3, 3, w - 3, h - 3, {rim.r, rim.g, rim.b, 0.55});
  if (h >= 40) {
    for (double cx : {7.0, w - 7.0}) {
      for (double cy : {7.0, h - 7.0}) img.disc(cx, cy, 1.6, scale(rim, 0.9));
    }
  }
  return img;
}

Image bar_fill() {
  Image img(448, 10);
  img.paint(0, 0, 448, 10, [&](double x, double y, double*) {
    double t = y / 10.0;
    Color c = mix(rgb(150, 240, 196), rgb(32, 140, 100), smooth(0.0, 0.9, t));
    c = mix(c, rgb(255, 255, 255), (1 - smooth(0.15, 0.45, t)) * 0.35);  // gloss
    double stripe = 0.5 + 0.5 * std::sin((x - y) * 0.45);
    return scale(c, 0.94 + 0.06 * stripe);
  });
  return img;
}

// The emblem: a gold ring on a dark disc around a diamond.
Image icon() {
  const double s = 256, c = s / 2;
  Image img(256, 256);
  img.disc(c, c, 120, rgb(60, 34, 24));
  img.paint(0, 0, 256, 256, [&](double x, double y, double* cover) {
    double d = std::hypot(x - c, y - c);
    *cover = clamp01(0.5 - (std::fabs(d - 104) - 12));
    return mix(kGold, kBronze, clamp01((y - 24) / 208));
  });
  img.disc(c, c, 88, rgb(28, 22, 40));
  img.shape(0, 0, 256, 256, kGold,
            [&](double x, double y) { return std::fabs(x - c) * 1.35 + std::fabs(y - c) - 70; });
  img.shape(0, 0, 256, 256, rgb(200, 72, 48),
            [&](double x, double y) { return std::fabs(x - c) * 1.35 + std::fabs(y - c) - 34; });
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  const bool windows = argc == 3 && std::string(argv[1]) == "--windows";
  if (argc != 2 && !windows) {
    std::fprintf(stderr, "usage: kexartwork [--windows] <output directory>\n");
    return 64;
  }
  std::string dir = argv[argc - 1];
  struct Out {
    std::string name;
    Image image;
    int x = 0, y = 0;  // where it sits over the background in the window
  };
  std::vector<Out> outs;
  outs.push_back({"icon_101", icon()});
  outs.push_back({"bitmap_102", background()});
  const struct {
    int id, w, h;
    Plate plate;
    int x, y;
  } buttons[] = {{103, 212, 56, Plate::kWarm, 676, 502},
                 {106, 138, 52, Plate::kDark, 526, 504},
                 {109, 84, 30, Plate::kDark, 804, 84},
                 {112, 86, 52, Plate::kRed, 428, 504}};
  for (const auto& b : buttons) {
    int id = b.id;
    for (Skin skin : {Skin::kNormal, Skin::kPressed, Skin::kDisabled}) {
      outs.push_back({"bitmap_" + std::to_string(id++), button(b.w, b.h, b.plate, skin), b.x, b.y});
    }
  }
  outs.push_back({"bitmap_115", bar_fill(), 434, 472});
  const Image& backdrop = outs[1].image;
  for (const Out& o : outs) {
    bool ok;
    std::string path = dir + "/" + o.name;
    if (!windows) {
      path += ".png";
      ok = o.image.write_png(path);
    } else if (o.name == "icon_101") {
      path += ".ico";
      ok = write_ico(path, o.image, {16, 24, 32, 48, 256});
    } else {
      path += ".bmp";
      ok = o.image.write_bmp(path, o.name == "bitmap_102" ? nullptr : &backdrop, o.x, o.y);
    }
    if (!ok) {
      std::fprintf(stderr, "kexartwork: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
