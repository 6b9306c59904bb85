// The image-count rule: the check of a point source's image list, the further look where a
// list breaks it, and its WARNING.
#include "imageplane/imagecount.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageplane/grid.h"
#include "imageplane/gridcheck.h"
#include "imageplane/images.h"
#include "imageplane/triangulation.h"
#include "models/component.h"
#include "models/evaluator.h"
#include "models/substructure.h"
#include "numeric/constants.h"
#include "shell/fatal.h"
#include "shell/settings.h"

namespace {

// A mass component's centre, about which the further look searches.
struct Centre {
  double x = 0, y = 0;
  bool divergent = false;  // its convergence diverges there (the class gives zeros at it)
};

struct RuleRecord {
  bool model = false;  // the loaded model obeys the rule
  std::vector<Centre> centres;
  int galgrids = 0;  // galaxy grids that cover every mass component (the advice)
};
RuleRecord rule;

// The fine polar mesh about a centre: kRings rings of logarithmic radii from
// kInnerFraction R to R, kRays rays each; R is kMeshSpacings steps of the main grid (the
// regions where the main grid's tiles are coarsest against the images about a centre).
constexpr int kRings = 56, kRays = 48;
constexpr double kInnerFraction = 1e-6;
constexpr double kMeshSpacings = 3.0;
// Newton steps of one start, and the starts of one further look at most.
constexpr int kNewtonSteps = 50;
constexpr size_t kMaxStarts = 400;
// Starts about a listed image: kAround points on each circle of radius kAroundRadii times
// its distance from the nearest other listed image.
constexpr int kAround = 8;
constexpr double kAroundRadii[] = {0.05, 0.15, 0.35};
// Margin of a straddling triangle's source box, in units of its extent (as the search's).
constexpr double kBoxMargin = 0.5;

struct MeshNode {
  double x = 0, y = 0, u = 0, v = 0, det = 0;
};

struct CentreMesh {
  double x0 = 0, y0 = 0, R = 0;
  std::vector<MeshNode> nodes;  // ring k, ray j at k kRays + j
};

// The meshes of the current model and grid: made at the first list that needs them, and
// made again when a centre or the grid's step moved, or the lens maps a node otherwise
// than when they were made (a new model: bit for bit).
struct MeshCache {
  std::vector<CentreMesh> meshes;
};
MeshCache cache;

struct Lens {
  double phi = 0, ax = 0, ay = 0, xx = 0, yy = 0, xy = 0, yx = 0;
  void at(double x, double y) { potdefmag(x, y, phi, ax, ay, xx, yy, xy, yx); }
  double det() const { return (1.0 - xx) * (1.0 - yy) - xy * yx; }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The step of the main grid: its ring spacing (polar) or its larger cell side.
double grid_step() {
  const GridState& g = TWgrid;
  const int n1 = std::max(1, std::abs(settings.ngrid1)), n2 = std::max(1, settings.ngrid2);
  if (g.top_polar) return g.top_R / n1;
  return std::max((g.top_xhi - g.top_xlo) / n1, (g.top_yhi - g.top_ylo) / n2);
}

bool in_main_grid(double x, double y) {
  const GridState& g = TWgrid;
  if (g.top_polar) return std::hypot(x - g.top_x0, y - g.top_y0) <= g.top_R;
  return x >= g.top_xlo && x <= g.top_xhi && y >= g.top_ylo && y <= g.top_yhi;
}

void make_mesh(CentreMesh& m) {
  m.nodes.resize(static_cast<size_t>(kRings) * kRays);
  for (int k = 0; k < kRings; ++k) {
    const double r = m.R * std::pow(kInnerFraction, 1.0 - static_cast<double>(k) / (kRings - 1));
    for (int j = 0; j < kRays; ++j) {
      const double t = kTwoPi * j / kRays;
      MeshNode& q = m.nodes[static_cast<size_t>(k) * kRays + static_cast<size_t>(j)];
      q.x = m.x0 + r * std::cos(t);
      q.y = m.y0 + r * std::sin(t);
      Lens L;
      L.at(q.x, q.y);
      q.u = q.x - L.ax;
      q.v = q.y - L.ay;
      q.det = L.det();
    }
  }
}

// The meshes about the centres inside the main grid, made anew where stale.
const std::vector<CentreMesh>& centre_meshes() {
  const double R = kMeshSpacings * grid_step();
  std::vector<CentreMesh>& ms = cache.meshes;
  size_t k = 0;
  bool fresh = true;
  for (const Centre& c : rule.centres) {
    if (!in_main_grid(c.x, c.y)) continue;
    if (k >= ms.size() || !same_bits(ms[k].x0, c.x) || !same_bits(ms[k].y0, c.y) || !same_bits(ms[k].R, R)) {
      fresh = false;
      break;
    }
    const MeshNode& q = ms[k].nodes.back();
    Lens L;
    L.at(q.x, q.y);
    if (!same_bits(q.x - L.ax, q.u) || !same_bits(q.y - L.ay, q.v)) {
      fresh = false;
      break;
    }
    ++k;
  }
  if (fresh && k == ms.size()) return ms;
  ms.clear();
  for (const Centre& c : rule.centres) {
    if (!in_main_grid(c.x, c.y)) continue;
    CentreMesh m;
    m.x0 = c.x;
    m.y0 = c.y;
    m.R = R;
    make_mesh(m);
    ms.push_back(std::move(m));
  }
  return ms;
}

int sign_sum(int n, const Mat& list, bool& finite) {
  int s = 0;
  finite = true;
  for (int i = 1; i <= n; ++i) {
    const double mu = list[i][3];
    if (!std::isfinite(mu) || mu == 0.0) finite = false;
    s += mu > 0.0 ? 1 : -1;
  }
  return s;
}

// True when a clump population, a cached clump grid or a clump list may change the lens.
bool clumps_present() {
  const ClumpState& cs = TWclump;
  if (cs.clump_list_n > 0 || cs.subsaveN > 0) return true;
  if (cs.clumpdat.empty()) return false;
  for (long j = cs.clumpdat.lo(); j <= cs.clumpdat.hi(); ++j)
    if (cs.clumpdat[j].type > 0) return true;
  return false;
}

// True when the search left out, under omitcrit, a tile whose source box holds the source.
bool omitcrit_skipped(double u, double v) {
  if (settings.omitcrit <= 0.0) return false;
  const triangulateio& m = TWtri.out;
  const int na = m.numberofpointattributes;
  if (na < 3 || m.numberoftriangles <= 0) return false;
  const double f = TWmod.scale;
  for (int t = 0; t < m.numberoftriangles; ++t) {
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    bool bright = true;
    for (int k = 0; k < 3 && bright; ++k) {
      const size_t i = static_cast<size_t>(m.trianglelist[3 * static_cast<size_t>(t) + static_cast<size_t>(k)]);
      bright = std::fabs(m.pointattributelist[i * static_cast<size_t>(na) + 2]) > settings.omitcrit;
      const double x = m.pointlist[2 * i], y = m.pointlist[2 * i + 1];
      const double su = x - f * (x - m.pointattributelist[i * static_cast<size_t>(na)]);
      const double sv = y - f * (y - m.pointattributelist[i * static_cast<size_t>(na) + 1]);
      umin = std::min(umin, su), umax = std::max(umax, su);
      vmin = std::min(vmin, sv), vmax = std::max(vmax, sv);
    }
    if (!bright) continue;
    const double g = kBoxMargin * std::max(umax - umin, vmax - vmin);
    if (u >= umin - g && u <= umax + g && v >= vmin - g && v <= vmax + g) return true;
  }
  return false;
}

// True when the rule applies to this search of a model that obeys it.
bool applies_to_search(double u, double v) {
  if (TWgrid.top == nullptr || settings.omitcore > 0.0 || settings.seeing > 0.0 || clumps_present()) return false;
  for (const Centre& c : rule.centres) {
    if (!in_main_grid(c.x, c.y)) return false;
    // The source that a divergent centre maps to has its central image at the centre
    // itself, where the finders drop the degenerate solution (magnification 0).
    if (!c.divergent) continue;
    Lens L;
    L.at(c.x, c.y);
    if (std::hypot(c.x - L.ax - u, c.y - L.ay - v) <= settings.xtol) return false;
  }
  GridHoldWatch watch;
  watch.add({u, v, 0.0});
  if (!watch.holds()) return false;
  return !omitcrit_skipped(u, v);
}

// Newton's method on the lens equation from (x, y); true when it converged (a step and a
// residual within xtol), with L the lens there. A step is kept within half the distance
// from a divergent centre, so that it does not cross one.
bool newton(double& x, double& y, double u, double v, Lens& L) {
  const double tol2 = settings.xtol * settings.xtol;
  for (int it = 0; it <= kNewtonSteps; ++it) {
    L.at(x, y);
    const double f1 = x - L.ax - u, f2 = y - L.ay - v;
    if (!std::isfinite(f1) || !std::isfinite(f2)) return false;
    const double a11 = 1.0 - L.xx, a12 = -L.xy, a21 = -L.yx, a22 = 1.0 - L.yy;
    const double det = a11 * a22 - a12 * a21;
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    double s1 = -(a22 * f1 - a12 * f2) / det, s2 = -(-a21 * f1 + a11 * f2) / det;
    const double st = std::hypot(s1, s2);
    if (st * st <= tol2 && f1 * f1 + f2 * f2 <= tol2) return true;
    for (const Centre& c : rule.centres)
      if (c.divergent) keep_step_beside_centre(x, y, c.x, c.y, s1, s2);
    x += s1;
    y += s2;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
  }
  return false;
}

// Newton steps from (x, y) while the residual falls (at most kPolishSteps): a root converged
// only to xtol, taken on to its rounding.
constexpr int kPolishSteps = 30;
void polish(double& x, double& y, double u, double v) {
  Lens L;
  L.at(x, y);
  double f1 = x - L.ax - u, f2 = y - L.ay - v, r2 = f1 * f1 + f2 * f2;
  for (int it = 0; it < kPolishSteps && r2 > 0.0; ++it) {
    const double a11 = 1.0 - L.xx, a12 = -L.xy, a21 = -L.yx, a22 = 1.0 - L.yy, det = a11 * a22 - a12 * a21;
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return;
    const double px = x - (a22 * f1 - a12 * f2) / det, py = y - (-a21 * f1 + a11 * f2) / det;
    Lens P;
    P.at(px, py);
    const double g1 = px - P.ax - u, g2 = py - P.ay - v, q2 = g1 * g1 + g2 * g2;
    if (!(q2 < r2)) return;
    x = px, y = py, L = P, f1 = g1, f2 = g2, r2 = q2;
  }
}

// Drops a listed image that is another's duplicate: of the same parity sign, within
// kTwinXtols xtol of it, and converging to the same point within xtol when both are taken
// on to their rounding (two solutions of one image a little more than xtol apart, which
// break the count by one). Returns whether any was dropped.
constexpr double kTwinXtols = 100.0;
bool drop_twins(int& n, Mat& list, double u, double v) {
  const double xtol = settings.xtol;
  bool dropped = false;
  for (int j = n; j >= 2; --j)
    for (int i = 1; i < j; ++i) {
      if ((list[i][3] > 0.0) != (list[j][3] > 0.0)) continue;
      if (std::hypot(list[i][1] - list[j][1], list[i][2] - list[j][2]) > kTwinXtols * xtol) continue;
      double xi = list[i][1], yi = list[i][2], xj = list[j][1], yj = list[j][2];
      polish(xi, yi, u, v);
      polish(xj, yj, u, v);
      if (std::hypot(xi - xj, yi - yj) > xtol) continue;
      for (int r = j; r < n; ++r)
        for (int k = 1; k <= 9; ++k) list[r][k] = list[r + 1][k];
      --n;
      dropped = true;
      break;
    }
  if (!dropped) return false;
  Mat kept;
  if (n > 0) {
    kept.reset(1, n, 1, 9);
    for (int i = 1; i <= n; ++i)
      for (int k = 1; k <= 9; ++k) kept[i][k] = list[i][k];
  }
  list = std::move(kept);
  return true;
}

struct Found {
  double row[10];
};

// Solves from (x0, y0) and keeps a new image: on the grid, not within xtol of a listed
// or found one, nor the degenerate solution at a divergent centre.
void try_start(double x0, double y0, double u, double v, int n, const Mat& list, std::vector<Found>& found) {
  double x = x0, y = y0;
  Lens L;
  if (!newton(x, y, u, v, L)) return;
  // Taken on to its rounding, so that two starts that reach one image agree within xtol.
  polish(x, y, u, v);
  if (!in_main_grid(x, y)) return;
  L.at(x, y);
  const double mu = 1.0 / L.det();
  if (!std::isfinite(mu)) return;
  const double xtol = settings.xtol;
  for (const Centre& c : rule.centres)
    if (c.divergent && std::hypot(x - c.x, y - c.y) <= xtol) return;
  for (int i = 1; i <= n; ++i)
    if (std::hypot(x - list[i][1], y - list[i][2]) <= xtol) return;
  for (const Found& f : found)
    if (std::hypot(x - f.row[1], y - f.row[2]) <= xtol) return;
  Found f;
  f.row[0] = 0;
  f.row[1] = x;
  f.row[2] = y;
  f.row[3] = mu;
  f.row[4] = L.phi;
  f.row[5] = L.xx;
  f.row[6] = L.yy;
  f.row[7] = L.xy;
  f.row[8] = L.yx;
  f.row[9] = 1.0;
  found.push_back(f);
}

// An image known to the further look: listed, or found by it.
struct Known {
  double x, y, mu;
};

// A start of the further look: from (x, y), found in the triangle t of a centre mesh (null
// for a start about a listed image), for an image of det A sign side there.
struct Start {
  double x, y;
  const MeshNode* t[3];
  int side;
  bool fold;  // from a triangle across a critical curve (tried last)
};

// True when one of the known images, with mu of sign side, lies in the triangle.
bool holds_image(const MeshNode* const t[3], const std::vector<Known>& known, int side) {
  const MeshNode &a = *t[0], &b = *t[1], &c = *t[2];
  const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
  if (!(std::fabs(area) > 0.0)) return false;
  for (const Known& k : known) {
    if ((k.mu > 0.0) != (side > 0)) continue;
    const double l0 = ((b.x - k.x) * (c.y - k.y) - (c.x - k.x) * (b.y - k.y)) / area;
    const double l1 = ((c.x - k.x) * (a.y - k.y) - (a.x - k.x) * (c.y - k.y)) / area;
    if (l0 >= -1e-9 && l1 >= -1e-9 && 1.0 - l0 - l1 >= -1e-9) return true;
  }
  return false;
}

// The starts of one triangle of a centre mesh: the linear inverse where its source
// triangle holds the source; where det A changes sign across it and its source box (with
// margin) holds the source, the corner nearest the source on each side of the curve (once
// per corner: `used` marks the corners taken).
void triangle_starts(const MeshNode* a, const MeshNode* b, const MeshNode* c, double u, double v,
                     std::vector<unsigned char>& used, const MeshNode* first, std::vector<Start>& starts) {
  const MeshNode* p[3] = {a, b, c};
  const bool pa = a->det > 0.0;
  if (pa == (b->det > 0.0) && pa == (c->det > 0.0)) {
    const double area = (b->u - a->u) * (c->v - a->v) - (c->u - a->u) * (b->v - a->v);
    if (!(std::fabs(area) > 0.0)) return;
    const double l0 = ((b->u - u) * (c->v - v) - (c->u - u) * (b->v - v)) / area;
    const double l1 = ((c->u - u) * (a->v - v) - (a->u - u) * (c->v - v)) / area;
    const double l2 = 1.0 - l0 - l1;
    if (l0 < 0.0 || l1 < 0.0 || l2 < 0.0) return;
    starts.push_back(
        {l0 * a->x + l1 * b->x + l2 * c->x, l0 * a->y + l1 * b->y + l2 * c->y, {a, b, c}, pa ? 1 : -1, false});
    return;
  }
  double umin = a->u, umax = a->u, vmin = a->v, vmax = a->v;
  for (const MeshNode* q : p) {
    umin = std::min(umin, q->u), umax = std::max(umax, q->u);
    vmin = std::min(vmin, q->v), vmax = std::max(vmax, q->v);
  }
  const double g = kBoxMargin * std::max(umax - umin, vmax - vmin);
  if (u < umin - g || u > umax + g || v < vmin - g || v > vmax + g) return;
  for (int side = -1; side <= 1; side += 2) {
    const MeshNode* best = nullptr;
    double bd = 1e300;
    for (const MeshNode* q : p) {
      if ((q->det > 0.0) != (side > 0)) continue;
      const double d = (q->u - u) * (q->u - u) + (q->v - v) * (q->v - v);
      if (d < bd) bd = d, best = q;
    }
    if (!best) continue;
    unsigned char& mark = used[static_cast<size_t>(best - first)];
    if (mark) continue;
    mark = 1;
    starts.push_back({best->x, best->y, {a, b, c}, side, true});
  }
}

// The further look: starts in the centre meshes, and about the listed images of the
// parity in excess (sum > 1: minima and maxima, beside which a saddle is missing; sum < 1:
// saddles). A mesh start is skipped where an image of its side lies in its triangle
// already. Returns the new images.
std::vector<Found> look_further(int n, const Mat& list, double u, double v, int sum) {
  std::vector<Start> starts;
  std::vector<unsigned char> used;
  for (const CentreMesh& m : centre_meshes()) {
    used.assign(m.nodes.size(), 0);
    const MeshNode* first = m.nodes.data();
    for (int k = 0; k + 1 < kRings; ++k)
      for (int j = 0; j < kRays; ++j) {
        const int j1 = (j + 1) % kRays;
        const MeshNode* a = first + static_cast<size_t>(k) * kRays + static_cast<size_t>(j);
        const MeshNode* b = first + static_cast<size_t>(k) * kRays + static_cast<size_t>(j1);
        const MeshNode* c = first + static_cast<size_t>(k + 1) * kRays + static_cast<size_t>(j1);
        const MeshNode* d = first + static_cast<size_t>(k + 1) * kRays + static_cast<size_t>(j);
        triangle_starts(a, b, c, u, v, used, first, starts);
        triangle_starts(a, c, d, u, v, used, first, starts);
      }
  }
  for (int i = 1; i <= n; ++i) {
    if ((list[i][3] > 0.0) != (sum > 1)) continue;
    double dmin = 1e300;
    for (int k = 1; k <= n; ++k)
      if (k != i) dmin = std::min(dmin, std::hypot(list[k][1] - list[i][1], list[k][2] - list[i][2]));
    if (!(dmin < 1e300)) dmin = grid_step();
    for (const double f : kAroundRadii)
      for (int a = 0; a < kAround; ++a) {
        const double t = kTwoPi * (a + 0.5) / kAround;
        starts.push_back({list[i][1] + f * dmin * std::cos(t), list[i][2] + f * dmin * std::sin(t), {}, 0, false});
      }
  }
  std::vector<Known> known;
  for (int i = 1; i <= n; ++i) known.push_back({list[i][1], list[i][2], list[i][3]});
  // The starts where the linear map points to an image first, those beside the critical
  // curves after them; the look ends once the count is closed.
  std::stable_partition(starts.begin(), starts.end(), [](const Start& st) { return !st.fold; });
  std::vector<Found> found;
  const size_t ns = std::min(starts.size(), kMaxStarts);
  for (size_t k = 0; k < ns && sum != 1; ++k) {
    const Start& st = starts[k];
    if (st.t[0] && holds_image(st.t, known, st.side)) continue;
    const size_t had = found.size();
    try_start(st.x, st.y, u, v, n, list, found);
    if (found.size() == had) continue;
    const Found& f = found.back();
    known.push_back({f.row[1], f.row[2], f.row[3]});
    sum += f.row[3] > 0.0 ? 1 : -1;
  }
  return found;
}

}  // namespace

void record_count_rule() {
  rule.model = false;
  rule.centres.clear();
  rule.galgrids = 0;
  double gc = 0, gs = 0, sheet = 0;
  bool mass = false;
  for (int i = 1; i <= TWgal.NGALMAX; ++i) {
    if (!TWgal.active(i)) continue;
    const ClassId cid = TWgal.cid(i);
    double p[11];
    for (int k = 1; k <= 10; ++k) p[k] = TWgal.p[i][k];
    // Every row adds its external shear.
    gc += p[6] * std::cos(kPi * p[7] / 90.0);
    gs += p[6] * std::sin(kPi * p[7] / 90.0);
    if (p[1] == 0.0) continue;
    switch (cid) {
      case CLS_NONE:
      case CLS_ring:
      case CLS_register:
        continue;
      case CLS_convrg:
        sheet += p[1];
        continue;
      // A shear term, a fold model, a convergence map (its mass is not about its position)
      // and an unknown class: the rule is not known to hold.
      case CLS_UNKNOWN:
      case CLS_LOSshr:
      case CLS_intshr:
      case CLS_foldcaus:
      case CLS_kapmap:
        return;
      default:
        break;
    }
    if (!has_central_image(cid, p[10])) return;
    CurrentComponent comp;
    comp.b = p[1];
    comp.ep = p[4];
    comp.aa = p[9];
    comp.al = p[10];
    const bool divergent = centre_diverges(cid, comp) || cid == CLS_tab;
    bool merged = false;
    for (Centre& c : rule.centres)
      if (c.x == p[2] && c.y == p[3]) {
        c.divergent = c.divergent || divergent;
        merged = true;
      }
    if (!merged) rule.centres.push_back({p[2], p[3], divergent});
    rule.galgrids = i;
    mass = true;
  }
  rule.model = mass && std::hypot(gc, gs) < 1.0 - sheet;
  if (!rule.model) rule.centres.clear();
}

void check_image_count(int& n, Mat& list, double u, double v) {
  if (!rule.model) return;
  bool finite;
  int sum = sign_sum(n, list, finite);
  if (sum == 1 || !finite || !applies_to_search(u, v)) return;
  if (drop_twins(n, list, u, v)) {
    sum = sign_sum(n, list, finite);
    if (sum == 1) return;
  }
  const std::vector<Found> found = look_further(n, list, u, v, sum);
  if (!found.empty()) {
    const int m = n + static_cast<int>(found.size());
    Mat grown(1, m, 1, 9);
    for (int i = 1; i <= n; ++i)
      for (int k = 1; k <= 9; ++k) grown[i][k] = list[i][k];
    for (size_t j = 0; j < found.size(); ++j)
      for (int k = 1; k <= 9; ++k) grown[n + 1 + static_cast<int>(j)][k] = found[j].row[k];
    n = m;
    list = std::move(grown);
    sum = sign_sum(n, list, finite);
    if (sum == 1) return;
  }
  static RepeatedMessage broken;
  if (broken.first())
    broken.warn(strformat("the images found for the source at (%g, %g) break the image count (minima + maxima - "
                          "saddles = %d, not 1), so an image is missing: set a galaxy grid (galgrid %d 0.00001 0.4 60 "
                          "0 360 60, say) or a smaller gridhi1, and regrid",
                          u, v, sum, std::max(1, rule.galgrids)));
}
