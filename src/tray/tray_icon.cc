// The program's panel icon: two arrows chasing each other round a circle, drawn at the sizes
// panels ask for, so the icon needs no image files or decoder. packaging/icons/ holds the same
// shape as SVG for icon themes.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "tray/notification_menu.h"
#include "util/strings.h"

namespace quorvane::tray {
namespace {

namespace fs = std::filesystem;

struct Point {
  double x, y;
};

double cross(Point a, Point b, Point p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// The three cross products give the side of each edge on which p lies. Mixed signs mean outside,
// so either winding works, and a point exactly on an edge, where the product is 0, counts as
// inside.
bool inTriangle(Point a, Point b, Point c, Point p) {
  double d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
  bool neg = d1 < 0 || d2 < 0 || d3 < 0;
  bool pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

Point polar(double degrees, double radius) {
  double a = degrees * M_PI / 180.0;
  // y grows downwards in the image.
  return {radius * std::cos(a), -radius * std::sin(a)};
}

// Whether the point (in [-1, 1] on both axes) lies on the glyph.
bool onGlyph(Point p) {
  constexpr double kInner = 0.50, kOuter = 0.78;
  constexpr double kArcs[2][2] = {{30, 170}, {210, 350}};
  double r = std::hypot(p.x, p.y);
  // Negating y undoes the downward image axis, so angles run counterclockwise as in polar(). atan2
  // gives -180 to 180, and the next line shifts negatives up to match kArcs: -90 becomes 270,
  // inside the second arc.
  double a = std::atan2(-p.y, p.x) * 180.0 / M_PI;
  if (a < 0) a += 360;
  for (const auto& arc : kArcs) {
    if (r >= kInner && r <= kOuter && a >= arc[0] && a <= arc[1]) return true;
    // The head at the arc's end points along the turn.
    double end = arc[1];
    // The base is a radial line wider than the ring, from 0.34 to 0.94, and the tip lies 30
    // degrees further on at mid-ring radius 0.64. For the arc ending at 350 the tip is at 380,
    // which the periodic sine and cosine treat as 20, short of the first arc's start at 30.
    if (inTriangle(polar(end, 0.34), polar(end, 0.94), polar(end + 30, (kInner + kOuter) / 2), p)) {
      return true;
    }
  }
  return false;
}

IconPixmap draw(int size, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  constexpr int kSamples = 4;
  IconPixmap pm;
  pm.width = pm.height = size;
  pm.argb.resize(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid within the pixel, mapped to [-1, 1]. With
          // size 16, x 0 and sx 0 this gives 0.125 / 16 * 2 - 1, about -0.984.
          Point p{((x + (sx + 0.5) / kSamples) / size) * 2 - 1,
                  ((y + (sy + 0.5) / kSamples) / size) * 2 - 1};
          if (onGlyph(p)) ++hits;
        }
      }
      std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
      // Alpha is the share of samples hit, which smooths the edges: 8 of 16 gives 127, all 16 give
      // 255. The colour bytes stay at full strength whatever the alpha.
      pm.argb[at] = static_cast<char>(hits * 255 / (kSamples * kSamples));
      pm.argb[at + 1] = static_cast<char>(red);
      pm.argb[at + 2] = static_cast<char>(green);
      pm.argb[at + 3] = static_cast<char>(blue);
    }
  }
  return pm;
}

// The user's folder comes before the system ones. A variable set to an empty string counts as
// unset, and without XDG_DATA_HOME and HOME only system folders are listed.
std::vector<std::string> dataDirs() {
  std::vector<std::string> dirs;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && *home != '\0') {
    dirs.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    dirs.push_back(std::string(h) + "/.local/share");
  }
  const char* sys = std::getenv("XDG_DATA_DIRS");
  for (const auto& d : util::Split(sys != nullptr && *sys != '\0' ? sys : "/usr/local/share:/usr/share", ":")) {
    if (!d.empty()) dirs.push_back(d);
  }
  return dirs;
}

}  // namespace

Icon ProgramIcon(bool lightPanel) {
  Icon icon;
  icon.themeName = lightPanel ? "quorvane-panel-light" : "quorvane-panel-dark";
  for (int size : {16, 22, 24, 32, 48, 64}) {
    icon.pixmaps.push_back(lightPanel ? draw(size, 0x2b, 0x2b, 0x2b) : draw(size, 0xf0, 0xf0, 0xf0));
  }
  return icon;
}

bool IconThemeHas(const std::string& name) {
  std::error_code ec;
  for (const auto& dir : dataDirs()) {
    fs::path theme = fs::path(dir) / "icons" / "hicolor";
    for (const char* context : {"status", "apps"}) {
      // The error_code overload reports a failed lookup as false instead of throwing, so an
      // unreadable folder is passed over and the search goes on.
      if (fs::exists(theme / "scalable" / context / (name + ".svg"), ec)) return true;
      for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48"}) {
        if (fs::exists(theme / size / context / (name + ".png"), ec)) return true;
      }
    }
  }
  return false;
}

}  // namespace quorvane::tray
