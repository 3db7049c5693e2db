// Build-time generator of the tray icon "vocanta-menu.png": a monochrome waveform of rounded
// vertical bars, black on transparent, drawn at twice the 19 × 13 point size. The desktop tints
// symbolic icons itself; only the alpha channel carries the shape.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 38;
constexpr int kHeight = 26;

void putBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void putChunk(std::string& out, const char* type, const std::string& data) {
  putBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  putBigEndian(out, static_cast<uint32_t>(crc));
}

// Coverage of the pixel (x, y) by a vertical bar with round ends: centre cx, half width r,
// spanning top..bottom (centres of the end caps), sampled 4 × 4 per pixel.
double barCoverage(int x, int y, double cx, double r, double top, double bottom) {
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      double px = x + (sx + 0.5) / 4.0;
      double py = y + (sy + 0.5) / 4.0;
      double cy = std::fmin(std::fmax(py, top), bottom);
      double dx = px - cx;
      double dy = py - cy;
      if (dx * dx + dy * dy <= r * r) ++inside;
    }
  }
  return inside / 16.0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: vocanta_menu_icon OUTPUT.png\n"
    "\n"
    "Draws the tray icon, a small monochrome waveform glyph, and writes it as a PNG; the build\n"
    "runs it to put vocanta-menu.png into the application folder's Contents/Resources.\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Seven bars, tallest in the middle, like a short burst of speech.
  const double heights[] = {0.30, 0.55, 0.80, 1.00, 0.70, 0.45, 0.25};
  const int bars = 7;
  const double pitch = kWidth / static_cast<double>(bars);
  const double radius = 1.9;
  std::vector<uint8_t> alpha(kWidth * kHeight, 0);
  for (int b = 0; b < bars; ++b) {
    double cx = pitch * (b + 0.5);
    double half = (kHeight / 2.0 - radius - 0.5) * heights[b];
    double top = kHeight / 2.0 - half;
    double bottom = kHeight / 2.0 + half;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        double c = barCoverage(x, y, cx, radius, top, bottom);
        uint8_t& a = alpha[y * kWidth + x];
        a = static_cast<uint8_t>(std::fmax(a, std::lround(c * 255.0)));
      }
    }
  }

  std::string raw;
  for (int y = 0; y < kHeight; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < kWidth; ++x) {
      raw.append(3, '\0');
      raw.push_back(static_cast<char>(alpha[y * kWidth + x]));
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                9) != Z_OK) {
    std::fprintf(stderr, "compression failed\n");
    return 1;
  }
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putBigEndian(header, kWidth);
  putBigEndian(header, kHeight);
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", packed);
  putChunk(png, "IEND", "");

  std::string temporary = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
