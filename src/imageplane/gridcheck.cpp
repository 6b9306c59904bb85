// The check that the image-plane grid holds every image of the sources a command may draw,
// from the source-plane curve of the grid's outer edge.
#include "imageplane/gridcheck.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imageplane/grid.h"
#include "models/component.h"
#include "models/evaluator.h"
#include "numeric/constants.h"
#include "shell/fatal.h"
#include "shell/settings.h"

namespace {

constexpr int kCirclePoints = 720;  // edge points of a polar grid
constexpr int kSidePoints = 180;    // edge points per side of a Cartesian grid
constexpr double kMaxScale = 100.0;
constexpr double kCentreMargin = 0.02;  // mass centres lie this fraction inside the edge
constexpr double kMaxAdvice = 1e4;      // the largest number grid advice names

// The outer edge of the main grid as it was built: the radius of its outer ring about
// component 1 (polar), or the box of its nodes (Cartesian). The settings stand in when no
// grid has been built.
struct GridEdge {
  bool polar = true;
  double x0 = 0, y0 = 0, R = 0;          // polar
  double xlo = 0, xhi = 0, ylo = 0, yhi = 0;  // Cartesian
};

GridEdge built_edge() {
  const Settings& s = settings;
  GridEdge e;
  e.polar = s.gridcoords != 1;
  if (TWgal.NGALMAX > 0) {
    e.x0 = TWgal.p[1][2];
    e.y0 = TWgal.p[1][3];
  }
  e.R = s.rscale * s.gridhi1;
  e.xlo = s.rscale * s.gridlo1, e.xhi = s.rscale * s.gridhi1;
  e.ylo = s.rscale * s.gridlo2, e.yhi = s.rscale * s.gridhi2;
  if (TWgrid.top == nullptr) return e;
  // Taken when the grid was built: a walk over its nodes here would cost every finder more
  // than its search on a fine grid.
  const GridState& g = TWgrid;
  e.polar = g.top_polar;
  e.x0 = g.top_x0;
  e.y0 = g.top_y0;
  e.R = g.top_R;
  e.xlo = g.top_xlo, e.xhi = g.top_xhi;
  e.ylo = g.top_ylo, e.yhi = g.top_yhi;
  return e;
}

// The check judges the model's components without their clump populations: the faint
// images of a population's stars are resolved by no grid, and the far-zone expansion of a
// population does not hold inside its multipole region. While one lives, the evaluator
// leaves the clumps out.
struct SmoothLens {
  int saved;
  SmoothLens() : saved(settings.clumpmode) { settings.clumpmode = 0; }
  ~SmoothLens() { settings.clumpmode = saved; }
  SmoothLens(const SmoothLens&) = delete;
  SmoothLens& operator=(const SmoothLens&) = delete;
};

// Edge points per side of a Cartesian grid: kSidePoints on the shorter side, and on a
// longer one as many more as keep the steps alike (up to 100 times as many).
int side_points(double len, double other) {
  if (!(len > other) || !(other > 0.0)) return kSidePoints;
  return static_cast<int>(std::min(100.0, std::ceil(len / other)) * kSidePoints);
}

// Image-plane points of the edge scaled by `scale` about its centre, counter-clockwise.
void edge_points(const GridEdge& e, double scale, std::vector<double>& x, std::vector<double>& y) {
  x.clear();
  y.clear();
  if (e.polar) {
    const double R = scale * e.R;
    for (int k = 0; k < kCirclePoints; ++k) {
      const double t = kTwoPi * k / kCirclePoints;
      x.push_back(e.x0 - R * std::sin(t));
      y.push_back(e.y0 + R * std::cos(t));
    }
    return;
  }
  const double xc = 0.5 * (e.xlo + e.xhi), yc = 0.5 * (e.ylo + e.yhi);
  const double xl = xc + scale * (e.xlo - xc), xh = xc + scale * (e.xhi - xc);
  const double yl = yc + scale * (e.ylo - yc), yh = yc + scale * (e.yhi - yc);
  const double cx[5] = {xl, xh, xh, xl, xl}, cy[5] = {yl, yl, yh, yh, yl};
  const int nx = side_points(xh - xl, yh - yl), ny = side_points(yh - yl, xh - xl);
  for (int side = 0; side < 4; ++side) {
    const int np = side % 2 == 0 ? nx : ny;
    for (int k = 0; k < np; ++k) {
      const double f = static_cast<double>(k) / np;
      x.push_back((1 - f) * cx[side] + f * cx[side + 1]);
      y.push_back((1 - f) * cy[side] + f * cy[side + 1]);
    }
  }
}

// The number of edge_points of an edge (at any scale).
size_t edge_point_count(const GridEdge& e) {
  if (e.polar) return kCirclePoints;
  const double w = e.xhi - e.xlo, h = e.yhi - e.ylo;
  return 2 * static_cast<size_t>(side_points(w, h)) + 2 * static_cast<size_t>(side_points(h, w));
}

// Point k of edge_points at scale 1 (k below edge_point_count), without the others.
void edge_point_at(const GridEdge& e, size_t k, double& x, double& y) {
  if (e.polar) {
    const double t = kTwoPi * static_cast<double>(k) / kCirclePoints;
    x = e.x0 - e.R * std::sin(t);
    y = e.y0 + e.R * std::cos(t);
    return;
  }
  const double cx[5] = {e.xlo, e.xhi, e.xhi, e.xlo, e.xlo}, cy[5] = {e.ylo, e.ylo, e.yhi, e.yhi, e.ylo};
  const double w = e.xhi - e.xlo, h = e.yhi - e.ylo;
  const size_t nx = static_cast<size_t>(side_points(w, h)), ny = static_cast<size_t>(side_points(h, w));
  int side = 0;
  for (; side < 3; ++side) {
    const size_t np = side % 2 == 0 ? nx : ny;
    if (k < np) break;
    k -= np;
  }
  const double f = static_cast<double>(k) / static_cast<double>(side % 2 == 0 ? nx : ny);
  x = (1 - f) * cx[side] + f * cx[side + 1];
  y = (1 - f) * cy[side] + f * cy[side + 1];
}

// Square of the distance from (px, py) to the segment from (ax, ay) to (bx, by).
double segment_distance2(double ax, double ay, double bx, double by, double px, double py) {
  const double dx = bx - ax, dy = by - ay, L2 = dx * dx + dy * dy;
  double t = L2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / L2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return ex * ex + ey * ey;
}

double segment_distance(double ax, double ay, double bx, double by, double px, double py) {
  return std::sqrt(segment_distance2(ax, ay, bx, by, px, py));
}

// True when (x, y) lies inside the edge scaled by `scale`, by 2% of its size.
bool well_inside(const GridEdge& e, double scale, double x, double y) {
  const double f = (1.0 - kCentreMargin) * scale;
  if (e.polar) return std::hypot(x - e.x0, y - e.y0) <= f * e.R;
  const double xc = 0.5 * (e.xlo + e.xhi), yc = 0.5 * (e.ylo + e.yhi);
  return x >= xc + f * (e.xlo - xc) && x <= xc + f * (e.xhi - xc) && y >= yc + f * (e.ylo - yc) &&
         y <= yc + f * (e.yhi - yc);
}

// Every active mass profile (the classes from the point mass on, and classes added later)
// must have its centre inside the edge: its critical curve may lie wholly beyond it.
bool centres_inside(const GridEdge& e, double scale) {
  for (int i = 1; i <= TWgal.NGALMAX; ++i) {
    if (TWgal.cid(i) < CLS_ptmass || !TWgal.active(i) || TWgal.p[i][1] == 0) continue;
    if (!well_inside(e, scale, TWgal.p[i][2], TWgal.p[i][3])) return false;
  }
  return true;
}

// The source-plane curve of the edge scaled by `scale`; usable is false when a mass centre
// lies outside it or a critical curve meets it (it then holds no source).
struct MappedEdge {
  bool usable = false;
  std::vector<double> u, v;
  double step = 0;  // its longest step
  // A circle about the curve's mean point that no part of the curve enters, and how many
  // times the curve winds about that point: a disc inside the circle is wound about as
  // often, which spares most sources the walk along the curve.
  double cu = 0, cv = 0, inner = 0;
  long winding = 0;
  // The circle about the same point that holds the whole curve: a disc beyond it is not
  // wound about at all.
  double outer = 0;
};

// True where the lens map keeps orientation and the time-delay surface has a minimum (both
// eigenvalues of A positive): outside every critical curve. det A > 0 alone also holds
// inside a radial critical curve (both eigenvalues negative), where an edge may lie when
// the curves enclose the whole grid; its mapped curve then winds once about the sources
// whose images lie beyond it.
bool outside_curves(double a11, double a12, double a21, double a22) {
  return a11 * a22 - a12 * a21 > 0 && a11 + a22 > 0;
}

// Winding number of the closed curve (u, v) about (pu, pv); false when the curve comes
// within `clear` of the point.
bool winding_about(const std::vector<double>& u, const std::vector<double>& v, double pu, double pv, double clear,
                   long& winding) {
  const size_t n = u.size();
  const double clear2 = clear * clear;
  // The signed count of the crossings of the ray from the point towards +u: a step
  // upwards with the point on its left adds one, a step downwards with it on its right
  // takes one away (counter-clockwise positive).
  long turns = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t j = (k + 1) % n;
    if (segment_distance2(u[k], v[k], u[j], v[j], pu, pv) < clear2) return false;
    const double ax = u[k] - pu, ay = v[k] - pv, bx = u[j] - pu, by = v[j] - pv;
    const double side = ax * by - ay * bx;
    if (ay <= 0) {
      if (by > 0 && side > 0) ++turns;
    } else if (by <= 0 && side < 0) {
      --turns;
    }
  }
  winding = turns;
  return true;
}

// Fills in the step, the circles and the winding of a curve whose points are mapped.
void describe(MappedEdge& m) {
  const size_t n = m.u.size();
  m.step = m.cu = m.cv = m.outer = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t j = (k + 1) % n;
    m.step = std::max(m.step, std::hypot(m.u[j] - m.u[k], m.v[j] - m.v[k]));
    m.cu += m.u[k] / static_cast<double>(n);
    m.cv += m.v[k] / static_cast<double>(n);
  }
  m.inner = 1e300;
  for (size_t k = 0; k < n; ++k) {
    const size_t j = (k + 1) % n;
    m.inner = std::min(m.inner, segment_distance(m.u[k], m.v[k], m.u[j], m.v[j], m.cu, m.cv));
  }
  for (size_t k = 0; k < n; ++k) m.outer = std::max(m.outer, std::hypot(m.u[k] - m.cu, m.v[k] - m.cv));
  if (!winding_about(m.u, m.v, m.cu, m.cv, 0.0, m.winding)) m.inner = 0;
}

MappedEdge map_edge(const GridEdge& e, double scale) {
  const SmoothLens smooth;
  MappedEdge m;
  if (!centres_inside(e, scale)) return m;
  std::vector<double> x, y;
  edge_points(e, scale, x, y);
  const size_t n = x.size();
  m.u.resize(n);
  m.v.resize(n);
  for (size_t k = 0; k < n; ++k) {
    double phi, ax, ay, xx, yy, xy, yx;
    potdefmag(x[k], y[k], phi, ax, ay, xx, yy, xy, yx);
    // On or inside a critical curve the mapped edge no longer counts the outer images.
    if (!outside_curves(1.0 - xx, -xy, -yx, 1.0 - yy)) return m;
    m.u[k] = x[k] - ax;
    m.v[k] = y[k] - ay;
  }
  describe(m);
  m.usable = true;
  return m;
}

// Where the disc lies for a usable mapped edge: 1 when the edge winds once about it with the
// margin (no image of it lies beyond the edge), 0 when the edge keeps the margin and winds
// about it otherwise (the images beyond the edge, counted with their parities, number one
// less the winding: each point of the disc has one there at least), -1 when the edge is not
// usable or comes within the margin.
int disc_side(const MappedEdge& m, const SourceDisc& d) {
  if (!m.usable) return -1;
  const double clear = d.r + m.step + 0.02 * d.r;
  // Every point within `clear` of the centre lies inside the empty circle: the curve keeps
  // the margin and winds about the disc as about the circle's centre.
  const double centre = std::hypot(d.u - m.cu, d.v - m.cv);
  if (centre + clear < m.inner) return m.winding == 1 ? 1 : 0;
  if (centre - clear > m.outer) return 0;
  long winding = 0;
  if (!winding_about(m.u, m.v, d.u, d.v, clear, winding)) return -1;
  return winding == 1 ? 1 : 0;
}

// True when the mapped edge winds once about the disc, with the margin.
bool disc_held(const MappedEdge& m, const SourceDisc& d) { return disc_side(m, d) == 1; }

// The band beyond the edge, for a source that the edge does not hold: an image of it may
// lie beyond the grid, or the edge may only fail to show that none does (the critical curve
// of a companion crosses it, say). Rings of the edge scaled by 1 = t0 < t1 < ..., each about
// one edge step beyond the last, are looked at outward until one holds the source (it has
// no image beyond that ring). Between neighbouring rings lie tiles, quadrilaterals of two
// triangles each; the lens maps a triangle onto its linear image within a margin for the
// lens's curvature across it. A source that no tile reaches, out to the ring that holds it,
// has no image beyond the grid. A ring that keeps the margin from the source and does not
// wind about it shows an image beyond it, and the look ends there; so does it where no ring
// within the budget holds the source. A ring that a critical curve crosses is mapped only
// up to the first point inside the curve until a ring further out holds the source and
// its tiles are needed: where no ring holds it (the whole band is critical), the look costs
// a few evaluations a ring.
struct BandRing {
  double t = 1;
  bool tried = false;  // mapped, whole or up to a point inside a critical curve
  bool whole = false;  // every point mapped, with the Jacobian
  // Image-plane points, their sources and the Jacobian of the lens map there.
  std::vector<double> x, y, u, v, j11, j12, j21, j22;
  MappedEdge m;  // the ring as an edge; usable when no critical curve meets it
};

// A run of neighbouring tiles: the box of their source-plane corners grown by their
// largest margin.
struct TileRun {
  double ulo, uhi, vlo, vhi;
};
constexpr size_t kTileRun = 16;
// The rings one band may hold, as lens evaluations of whole rings: about forty of a polar
// grid's edge (to about 1.4 times its radius); a source that no ring within them holds
// counts as not held.
constexpr long kBandEvaluations = 30000;

struct Band {
  bool started = false;
  std::vector<BandRing> rings;             // every ring within the budget, mapped as needed
  std::vector<char> gap_ready;             // gap_ready[k]: the tiles between rings k and k + 1 are laid
  std::vector<std::vector<double>> pad;    // pad[k][j]: margin of tile j between rings k and k + 1
  std::vector<std::vector<TileRun>> runs;  // runs[k][b]: tiles kTileRun b onwards of that gap
};

// Maps ring r (its scale set). With `stop_at_fold`, the mapping stops at the first point on
// or inside a critical curve, and none is made when a mass centre lies beyond the ring: the
// ring then holds no source.
void map_ring(const GridEdge& e, BandRing& r, bool stop_at_fold) {
  const SmoothLens smooth;
  r.tried = true;
  r.m = MappedEdge();
  const bool centres = centres_inside(e, r.t);
  if (stop_at_fold && !centres) return;
  edge_points(e, r.t, r.x, r.y);
  const size_t n = r.x.size();
  for (auto* w : {&r.u, &r.v, &r.j11, &r.j12, &r.j21, &r.j22}) w->resize(n);
  bool outside = true;  // outside every critical curve all along the ring
  for (size_t k = 0; k < n; ++k) {
    double phi, ax, ay, xx, yy, xy, yx;
    potdefmag(r.x[k], r.y[k], phi, ax, ay, xx, yy, xy, yx);
    r.u[k] = r.x[k] - ax;
    r.v[k] = r.y[k] - ay;
    r.j11[k] = 1.0 - xx;
    r.j12[k] = -xy;
    r.j21[k] = -yx;
    r.j22[k] = 1.0 - yy;
    if (!outside_curves(r.j11[k], r.j12[k], r.j21[k], r.j22[k])) {
      outside = false;
      if (stop_at_fold) return;
    }
  }
  r.whole = true;
  if (!outside || !centres) return;
  r.m.u = r.u;
  r.m.v = r.v;
  describe(r.m);
  r.m.usable = true;
}

// Ring k, mapped whole when `whole` (else perhaps only up to a point inside a critical curve).
const BandRing& band_ring(const GridEdge& e, Band& b, size_t k, bool whole) {
  BandRing& r = b.rings[k];
  if (!r.whole && (whole || !r.tried)) map_ring(e, r, !whole);
  return r;
}

// A corner of a tile: its image-plane point, its source and the Jacobian of the lens map.
struct TileCorner {
  double x, y, u, v, j11, j12, j21, j22;
};

TileCorner ring_corner(const BandRing& r, size_t i) {
  return {r.x[i], r.y[i], r.u[i], r.v[i], r.j11[i], r.j12[i], r.j21[i], r.j22[i]};
}

// The margin of a tile of corners c (in order round it): how far the lens map may stray
// from the linear map of its triangles. The map's second derivatives show in the change of
// its Jacobian from corner to corner and in the stray of each corner from the first-order
// map of every other; the margin takes twice the larger bound. Infinite when the lens is
// not finite at a corner.
double corner_pad(const TileCorner (&c)[4]) {
  double h = 0, dA = 0, stray = 0;
  for (int p = 0; p < 4; ++p) {
    const TileCorner& P = c[p];
    for (double w : {P.u, P.v, P.j11, P.j12, P.j21, P.j22})
      if (!std::isfinite(w)) return INFINITY;
    for (int q = 0; q < 4; ++q) {
      if (q == p) continue;
      const TileCorner& Q = c[q];
      const double dx = Q.x - P.x, dy = Q.y - P.y;
      h = std::max(h, std::hypot(dx, dy));
      dA = std::max(dA, std::sqrt((Q.j11 - P.j11) * (Q.j11 - P.j11) + (Q.j12 - P.j12) * (Q.j12 - P.j12) +
                                  (Q.j21 - P.j21) * (Q.j21 - P.j21) + (Q.j22 - P.j22) * (Q.j22 - P.j22)));
      stray = std::max(stray,
                       std::hypot(Q.u - P.u - (P.j11 * dx + P.j12 * dy), Q.v - P.v - (P.j21 * dx + P.j22 * dy)));
    }
  }
  return 2.0 * std::max(0.5 * h * dA, stray);
}

// The margin of the tile between rings a and b from point j to j1.
double tile_pad(const BandRing& a, const BandRing& b, size_t j, size_t j1) {
  const TileCorner c[4] = {ring_corner(a, j), ring_corner(a, j1), ring_corner(b, j1), ring_corner(b, j)};
  return corner_pad(c);
}

// Lays the tiles between rings k and k + 1, mapping the rings whole.
void lay_gap(const GridEdge& e, Band& b, size_t k) {
  if (b.gap_ready[k]) return;
  band_ring(e, b, k, true);
  band_ring(e, b, k + 1, true);
  const BandRing& A = b.rings[k];
  const BandRing& B = b.rings[k + 1];
  const size_t n = A.x.size();
  std::vector<double>& pad = b.pad[k];
  std::vector<TileRun>& runs = b.runs[k];
  pad.assign(n, 0.0);
  runs.clear();
  for (size_t s = 0; s < n; s += kTileRun) {
    TileRun r{INFINITY, -INFINITY, INFINITY, -INFINITY};
    double most = 0;
    for (size_t j = s; j < std::min(n, s + kTileRun); ++j) {
      const size_t j1 = (j + 1) % n;
      pad[j] = tile_pad(A, B, j, j1);
      most = std::max(most, pad[j]);
      for (const BandRing* R : {&A, &B})
        for (size_t i : {j, j1}) {
          r.ulo = std::min(r.ulo, R->u[i]), r.uhi = std::max(r.uhi, R->u[i]);
          r.vlo = std::min(r.vlo, R->v[i]), r.vhi = std::max(r.vhi, R->v[i]);
        }
    }
    r.ulo -= most, r.uhi += most, r.vlo -= most, r.vhi += most;
    runs.push_back(r);
  }
  b.gap_ready[k] = 1;
}

// Sets out the rings' scales, each about one edge step beyond the last where the rings come
// nearest the centre, as many as the budget holds; none for an edge of more points than a
// few rings within the budget (a long, thin Cartesian grid).
void start_band(const GridEdge& e, Band& b) {
  b = Band();
  b.started = true;
  const long n = static_cast<long>(edge_point_count(e));
  if (n * 4 > kBandEvaluations) return;
  std::vector<double> x, y;
  edge_points(e, 1.0, x, y);
  double step = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    const size_t j = (k + 1) % x.size();
    step = std::max(step, std::hypot(x[j] - x[k], y[j] - y[k]));
  }
  const double reach = e.polar ? e.R : 0.5 * std::min(e.xhi - e.xlo, e.yhi - e.ylo);
  const double dt = step / reach;
  if (!(dt > 0.0 && std::isfinite(dt))) return;
  b.rings.emplace_back();
  for (long spent = n + n; spent <= kBandEvaluations; spent += n) {
    const double t = b.rings.back().t * (1.0 + dt);
    if (t > kMaxScale) break;
    b.rings.emplace_back();
    b.rings.back().t = t;
  }
  if (b.rings.size() < 2) b.rings.clear();
  const size_t gaps = b.rings.empty() ? 0 : b.rings.size() - 1;
  b.gap_ready.assign(gaps, 0);
  b.pad.resize(gaps);
  b.runs.resize(gaps);
}

// True when (pu, pv) lies inside the triangle (either way round) or within `reach` of it.
bool triangle_reaches(double u0, double v0, double u1, double v1, double u2, double v2, double pu, double pv,
                      double reach) {
  const double s1 = (u1 - u0) * (pv - v0) - (v1 - v0) * (pu - u0);
  const double s2 = (u2 - u1) * (pv - v1) - (v2 - v1) * (pu - u1);
  const double s3 = (u0 - u2) * (pv - v2) - (v0 - v2) * (pu - u2);
  if ((s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0)) return true;
  const double r2 = reach * reach;
  return segment_distance2(u0, v0, u1, v1, pu, pv) <= r2 || segment_distance2(u1, v1, u2, v2, pu, pv) <= r2 ||
         segment_distance2(u2, v2, u0, v0, pu, pv) <= r2;
}

// A tile that reaches the disc is split into four, again and again, down to kSplitDepth
// levels, with the lens evaluated at the new corners: the margin of a tile shrinks with the
// square of its size wherever the lens is smooth, so beside a mass centre or a critical
// curve beyond the rim the tiles show that no image lies there. A tile whose linear map
// holds the disc's centre deeper inside than its margin holds an image; a tile that still
// reaches the disc at the last level, or once the band's look at one source has spent
// kSplitEvaluations, may hold one.
constexpr int kSplitDepth = 10;
constexpr long kSplitEvaluations = 4000;

TileCorner corner_at(double x, double y) {
  double phi, ax, ay, xx, yy, xy, yx;
  potdefmag(x, y, phi, ax, ay, xx, yy, xy, yx);
  return {x, y, x - ax, y - ay, 1.0 - xx, -xy, -yx, 1.0 - yy};
}

// True when (pu, pv) lies inside the triangle farther than `margin` from each side.
bool triangle_holds(const TileCorner& a, const TileCorner& b, const TileCorner& c, double pu, double pv,
                    double margin) {
  const double area = (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u);
  if (!(std::fabs(area) > 0.0)) return false;
  const TileCorner* p[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    const TileCorner& s = *p[i];
    const TileCorner& t = *p[(i + 1) % 3];
    const double len = std::hypot(t.u - s.u, t.v - s.v);
    const double side = ((t.u - s.u) * (pv - s.v) - (t.v - s.v) * (pu - s.u)) * (area > 0 ? 1.0 : -1.0);
    if (!(side > margin * len)) return false;
  }
  return true;
}

// True when the tile of corners c (in order round it) may map onto some part of the disc.
bool tile_reaches(const TileCorner (&c)[4], double pad, const SourceDisc& d, int depth, long& budget) {
  const double reach = 1.02 * d.r + pad;
  if (!std::isfinite(reach)) return true;
  if (!triangle_reaches(c[0].u, c[0].v, c[1].u, c[1].v, c[2].u, c[2].v, d.u, d.v, reach) &&
      !triangle_reaches(c[0].u, c[0].v, c[2].u, c[2].v, c[3].u, c[3].v, d.u, d.v, reach))
    return false;
  if (depth == 0 || budget < 5) return true;
  if (triangle_holds(c[0], c[1], c[2], d.u, d.v, pad) || triangle_holds(c[0], c[2], c[3], d.u, d.v, pad)) return true;
  budget -= 5;
  auto mid = [](const TileCorner& p, const TileCorner& q) { return corner_at(0.5 * (p.x + q.x), 0.5 * (p.y + q.y)); };
  const TileCorner m01 = mid(c[0], c[1]), m12 = mid(c[1], c[2]), m23 = mid(c[2], c[3]), m30 = mid(c[3], c[0]);
  const TileCorner mc = corner_at(0.25 * (c[0].x + c[1].x + c[2].x + c[3].x), 0.25 * (c[0].y + c[1].y + c[2].y + c[3].y));
  const TileCorner parts[4][4] = {
      {c[0], m01, mc, m30}, {m01, c[1], m12, mc}, {mc, m12, c[2], m23}, {m30, mc, m23, c[3]}};
  for (const auto& q : parts)
    if (tile_reaches(q, corner_pad(q), d, depth - 1, budget)) return true;
  return false;
}

// True when a tile between rings k and k + 1 may map onto some part of the disc.
bool gap_reaches(const GridEdge& e, Band& b, size_t k, const SourceDisc& d, long& budget) {
  lay_gap(e, b, k);
  const SmoothLens smooth;
  const BandRing& A = b.rings[k];
  const BandRing& B = b.rings[k + 1];
  const size_t n = A.x.size();
  const double grow = 1.02 * d.r;
  const std::vector<TileRun>& runs = b.runs[k];
  for (size_t r = 0; r < runs.size(); ++r) {
    const TileRun& box = runs[r];
    if (d.u + grow < box.ulo || d.u - grow > box.uhi || d.v + grow < box.vlo || d.v - grow > box.vhi) continue;
    for (size_t j = r * kTileRun; j < std::min(n, (r + 1) * kTileRun); ++j) {
      const size_t j1 = (j + 1) % n;
      const TileCorner c[4] = {ring_corner(A, j), ring_corner(A, j1), ring_corner(B, j1), ring_corner(B, j)};
      if (tile_reaches(c, b.pad[k][j], d, kSplitDepth, budget)) return true;
    }
  }
  return false;
}

// True when the band may hold an image of the disc: a tile reaches it before a ring holds
// it, a ring shows an image beyond it, or no ring within the band's budget holds it. The
// tiles are looked at as the rings outward are mapped whole (a ring that no critical curve
// crosses is), the rest once a ring holds the disc.
bool band_may_hold_image(const GridEdge& e, Band& b, const SourceDisc& d) {
  if (!b.started) start_band(e, b);
  size_t clear = 0;  // no tile below ring `clear` reaches the disc
  long budget = kSplitEvaluations;
  for (size_t k = 1; k < b.rings.size(); ++k) {
    const int side = disc_side(band_ring(e, b, k, false).m, d);
    if (side == 0) return true;
    if (side == 1) {
      for (; clear < k; ++clear)
        if (gap_reaches(e, b, clear, d, budget)) return true;
      return false;
    }
    for (; clear < k && b.rings[clear + 1].whole && (clear == 0 || b.rings[clear].whole); ++clear)
      if (gap_reaches(e, b, clear, d, budget)) return true;
  }
  return true;
}

// The mapped edge of the finders' last check, and the band beyond it. Finders run one
// after another on one lens and grid, so the edge is mapped anew only when the grid's edge
// moved or the lens maps some probe points of the edge otherwise than before (bit for
// bit): a change of the lens moves the deflection everywhere.
struct EdgeCache {
  bool valid = false;
  GridEdge e;
  MappedEdge m;
  std::vector<double> px, py, pu, pv;  // the probe points and their sources
  Band band;                           // built as sources need it
};
EdgeCache finder_cache;
constexpr size_t kProbeStride = 45;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_edge(const GridEdge& a, const GridEdge& b) {
  return a.polar == b.polar && same_bits(a.x0, b.x0) && same_bits(a.y0, b.y0) && same_bits(a.R, b.R) &&
         same_bits(a.xlo, b.xlo) && same_bits(a.xhi, b.xhi) && same_bits(a.ylo, b.ylo) && same_bits(a.yhi, b.yhi);
}

bool probes_match(const EdgeCache& c) {
  const SmoothLens smooth;
  for (size_t k = 0; k < c.px.size(); ++k) {
    double phi, ax, ay, xx, yy, xy, yx;
    potdefmag(c.px[k], c.py[k], phi, ax, ay, xx, yy, xy, yx);
    if (!same_bits(c.px[k] - ax, c.pu[k]) || !same_bits(c.py[k] - ay, c.pv[k])) return false;
  }
  return true;
}

const MappedEdge& finder_edge() {
  const GridEdge e = built_edge();
  EdgeCache& c = finder_cache;
  if (c.valid && same_edge(c.e, e) && probes_match(c)) return c.m;
  c.e = e;
  c.m = map_edge(e, 1.0);
  c.band = Band();
  c.px.clear(), c.py.clear(), c.pu.clear(), c.pv.clear();
  const SmoothLens smooth;
  // About sixteen probes, however long the edge.
  const size_t n = edge_point_count(e);
  for (size_t k = 0; k < n; k += std::max(kProbeStride, n / 16)) {
    double x, y, phi, ax, ay, xx, yy, xy, yx;
    edge_point_at(e, k, x, y);
    potdefmag(x, y, phi, ax, ay, xx, yy, xy, yx);
    c.px.push_back(x), c.py.push_back(y), c.pu.push_back(x - ax), c.pv.push_back(y - ay);
  }
  c.valid = true;
  return c.m;
}

bool edge_holds(const GridEdge& e, double scale, const std::vector<SourceDisc>& discs) {
  const MappedEdge m = map_edge(e, scale);
  if (!m.usable) return false;
  for (const SourceDisc& d : discs)
    if (!disc_held(m, d)) return false;
  return true;
}

// The smallest scale t in (1, limit] (within about 1%) for which the edge scaled by `part` t
// holds the discs, the edge itself not holding them; -1 when none does.
double scale_beyond(const GridEdge& e, const std::vector<SourceDisc>& discs, double part, double limit) {
  double lo = 1.0, hi = -1.0;
  for (double s = 1.1; s <= limit * 1.000001; s *= 1.1) {
    if (edge_holds(e, part * s, discs)) {
      hi = s;
      break;
    }
    lo = s;
  }
  if (hi < 0) return -1.0;
  for (int k = 0; k < 6; ++k) {
    const double mid = std::sqrt(lo * hi);
    (edge_holds(e, part * mid, discs) ? hi : lo) = mid;
  }
  return hi;
}

// The smallest scale t >= 1 (within about 1%) for which the edge scaled by `part` t holds
// the discs; -1 when none up to 100 does.
double scale_needed(const GridEdge& e, const std::vector<SourceDisc>& discs, double part = 1.0) {
  if (edge_holds(e, part, discs)) return 1.0;
  return scale_beyond(e, discs, part, kMaxScale);
}

double box_area(const GridEdge& b) { return (b.xhi - b.xlo) * (b.yhi - b.ylo); }

// x rounded up (down with `down`) to three significant digits, so that the grid named holds.
double round3(double x, bool down = false) {
  if (x == 0 || !std::isfinite(x)) return x;
  const double q = std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 2);
  const double k = x / q;
  return (down ? std::floor(k * (1 + 1e-12)) : std::ceil(k * (1 - 1e-12))) * q;
}

}  // namespace

std::string grid_advice(double needed) {
  if (needed > 0)
    return strformat("set gridhi1 to at least %g and regrid (or run autogrid from a larger gridhi1)", needed);
  return "increase gridhi1 and regrid (or run autogrid from a larger gridhi1)";
}

bool grid_edge_holds(double scale, const std::vector<SourceDisc>& discs) {
  return edge_holds(built_edge(), scale, discs);
}

double grid_scale_needed(const std::vector<SourceDisc>& discs) { return scale_needed(built_edge(), discs); }

namespace {

// The smallest box (within about 1%) that holds the discs, of squares about component 1
// growing by a quarter at a time (to 100 times the grid box's larger side), each joined to
// the grid's box when `keep` is set, and of area below `limit`; false when none does. The
// lost images lie by the mass, which a box that merely keeps its centre may never reach;
// and a grid box far larger than the images (one that kept the polar ranges, y up to 360)
// is better left than joined, since its steps would pass over the images it then holds.
bool box_needed(const GridEdge& e, const std::vector<SourceDisc>& discs, bool keep, double limit, GridEdge& box) {
  const double side = std::max(e.xhi - e.xlo, e.yhi - e.ylo);
  const double dx = std::max({e.xlo - e.x0, e.x0 - e.xhi, 0.0}), dy = std::max({e.ylo - e.y0, e.y0 - e.yhi, 0.0});
  auto grown = [&](double h) {
    GridEdge b = e;
    b.xlo = e.x0 - h, b.xhi = e.x0 + h, b.ylo = e.y0 - h, b.yhi = e.y0 + h;
    if (keep) {
      b.xlo = std::min(b.xlo, e.xlo), b.xhi = std::max(b.xhi, e.xhi);
      b.ylo = std::min(b.ylo, e.ylo), b.yhi = std::max(b.yhi, e.yhi);
    }
    return b;
  };
  double lo = std::max(0.01 * std::min(e.xhi - e.xlo, e.yhi - e.ylo), 1e-6 * side), hi = -1.0;
  if (keep) lo = std::max({lo, dx, dy});
  for (double h = lo; h <= 100.0 * side; h *= 1.25) {
    if (!(box_area(grown(h)) < limit)) break;
    if (edge_holds(grown(h), 1.0, discs)) {
      hi = h;
      break;
    }
    lo = h;
  }
  if (hi < 0) return false;
  for (int k = 0; k < 6 && hi > lo; ++k) {
    const double mid = 0.5 * (lo + hi);
    (edge_holds(grown(mid), 1.0, discs) ? hi : lo) = mid;
  }
  box = grown(hi);
  return true;
}

}  // namespace

bool GridNeed::add(const std::string& who, const std::vector<SourceDisc>& discs, bool weighted) {
  if (discs.empty()) return true;
  const GridEdge e = built_edge();
  if (e.polar) {
    const double s = scale_needed(e, discs, weighted ? kWeightedDrawFraction : 1.0);
    if (s == 1.0) return true;
    if (!failed_) who_ = who;
    failed_ = true;
    polar_ = true;
    if (s < 0) {
      if (!lost_) lost_who_ = who;
      lost_ = true;
      return false;
    }
    radius_ = std::max(radius_, round3(s * e.R / settings.rscale));
    return false;
  }
  if (edge_holds(e, 1.0, discs)) return true;
  if (!failed_) who_ = who;
  failed_ = true;
  polar_ = false;
  // The smallest of the boxes that hold the images: a square about the mass alone, the box
  // grown towards the mass, and the box scaled about its centre. The square is sought first,
  // along edges of a few hundred points; the others, whose edges may be far longer, only
  // among boxes smaller than the best found so far.
  GridEdge box = e;
  bool have = box_needed(e, discs, false, INFINITY, box);
  GridEdge grown = e;
  if (box_needed(e, discs, true, have ? box_area(box) : INFINITY, grown)) box = grown, have = true;
  const double room = have ? std::sqrt(box_area(box) / box_area(e)) : kMaxScale;
  const double s = room > 1.0 ? scale_beyond(e, discs, 1.0, std::min(room, kMaxScale)) : -1.0;
  if (s > 0) {
    const double xc = 0.5 * (e.xlo + e.xhi), yc = 0.5 * (e.ylo + e.yhi);
    GridEdge scaled = e;
    scaled.xlo = xc + s * (e.xlo - xc), scaled.xhi = xc + s * (e.xhi - xc);
    scaled.ylo = yc + s * (e.ylo - yc), scaled.yhi = yc + s * (e.yhi - yc);
    if (!have || box_area(scaled) < box_area(box)) box = scaled, have = true;
  }
  if (!have) {
    if (!lost_) lost_who_ = who;
    lost_ = true;
    return false;
  }
  const double rs = settings.rscale;
  lo1_ = std::min(lo1_, round3(box.xlo / rs, true));
  hi1_ = std::max(hi1_, round3(box.xhi / rs));
  lo2_ = std::min(lo2_, round3(box.ylo / rs, true));
  hi2_ = std::max(hi2_, round3(box.yhi / rs));
  return false;
}

std::string GridNeed::advice(const std::string& what, double widen) const {
  // Advice a user can type: no number beyond 1e4 (nor one that is not finite).
  auto typable = [](double x) { return std::isfinite(x) && std::fabs(x) <= kMaxAdvice; };
  if (lost_)
    return strformat(
        "%s, nor would one %g times larger (its edge meets a critical curve, or its source-plane "
        "image does not wind once about the sources): check gridhi1 and the model",
        what.c_str(), kMaxScale);
  if (polar_) {
    const double r = round3(radius_ * widen);
    if (!typable(r) || !(r > 0.0)) return what + ": widen the grid and regrid";
    return strformat("%s: %s", what.c_str(), grid_advice(r).c_str());
  }
  if (!typable(lo1_) || !typable(hi1_) || !typable(lo2_) || !typable(hi2_) || !(lo1_ < hi1_) || !(lo2_ < hi2_))
    return what + ": widen the grid and regrid";
  // One set command to each range: set takes one name and value to a line.
  return strformat(
      "%s: set gridlo1 %g, set gridhi1 %g, set gridlo2 %g and set gridhi2 %g (or wider) and regrid "
      "(or run autogrid from a larger grid)",
      what.c_str(), lo1_, hi1_, lo2_, hi2_);
}

void GridNeed::require() const {
  if (!failed_) return;
  const std::string& who = lost_ ? lost_who_ : who_;
  fatal("in " + who + ": " + advice("the grid does not hold every image of the sources drawn"));
}

void GridHoldWatch::add(const SourceDisc& d) {
  // The lens and the grid stay as they are while a finder runs: the edge is looked up once.
  if (!edge_looked_up_) finder_edge();
  edge_looked_up_ = true;
  const int side = disc_side(finder_cache.m, d);
  if (side == 0 || (side < 0 && band_may_hold_image(finder_cache.e, finder_cache.band, d))) lost_.push_back(d);
}

bool GridHoldWatch::warn() const {
  if (lost_.empty()) return true;
  GridNeed need;
  need.add("", lost_);
  const SourceDisc& d = lost_.front();
  std::string what = strformat("the grid does not hold every image of the source at (%g, %g)", d.u, d.v);
  if (lost_.size() > 1) what += strformat(" nor of %zu more of the sources", lost_.size() - 1);
  // Advice a user can follow, or none.
  warning(need.lost() ? what + ": widen the grid and regrid" : need.advice(what));
  return false;
}

bool warn_grid_holds(const std::vector<SourceDisc>& discs) {
  GridHoldWatch watch;
  for (const SourceDisc& d : discs) watch.add(d);
  return watch.warn();
}

void require_grid_holds(const std::string& who, const std::vector<SourceDisc>& discs, bool weighted) {
  GridNeed need;
  need.add(who, discs, weighted);
  need.require();
}
