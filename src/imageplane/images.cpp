// Point images: the lens-equation solver on the tiled image plane, time delays, the re-solve
// under clump substructure and the current-source switch.
#include "imageplane/images.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "imageplane/catalog.h"
#include "imageplane/critcurves.h"
#include "imageplane/finite_source.h"
#include "imageplane/grid.h"
#include "imageplane/gridcheck.h"
#include "imageplane/imagecount.h"
#include "imageplane/source_models.h"
#include "models/component.h"
#include "models/evaluator.h"
#include "models/substructure.h"
#include "numeric/random.h"
#include "numeric/sort.h"
#include "shell/fatal.h"
#include "shell/settings.h"

CurrentSourceState TWcursrc;

namespace {

constexpr int kAttrU = 0, kAttrV = 1, kAttrMu = 2, kAttrPar = 3;
// Depth of the subdivision of tiles that straddle a critical curve: a tile is searched
// down to subtriangles 2^-kMaxDepth of its size.
constexpr int kMaxDepth = 5;
// Levels by which a subtriangle on one side of a critical curve is split further when its
// linear image misses the source (see near_caustic).
constexpr int kOneSideLevels = 2;
// Newton steps of one round.
constexpr int kNewtonSteps = 100;
// Rounds of an extra near-caustic start: from the start point, then from the best of the
// random points of its subtriangle.
constexpr int kExtraRounds = 3;
// Newton steps of an extra near-caustic start (roots there converge within a few tens).
constexpr int kNearSteps = 40;
// Levels below kMaxDepth to which subtriangles at a component's centre are split while the
// critical curves about it cross them (core_deeper): 2^-17 of the tile, so that a radial
// critical curve far inside the grid's innermost ring is resolved.
constexpr int kCoreLevels = 12;
// Largest ratio of the source-plane size of a subtriangle at a centre to its own size for
// which it is split below kMaxDepth.
constexpr double kCoreStretch = 30.0;
// Most Newton steps of the polish of an image beside a component's centre, and halvings
// of one step that does not lower the residual.
constexpr int kPolishSteps = 60;
constexpr int kPolishHalvings = 4;

// The lens at one point.
struct Lens {
  double phi = 0, ax = 0, ay = 0, xx = 0, yy = 0, xy = 0, yx = 0;
  void at(double x, double y) { potdefmag(x, y, phi, ax, ay, xx, yy, xy, yx); }
  double det() const { return (1.0 - xx) * (1.0 - yy) - xy * yx; }
};

// A region searched for one image: a triangle of the image plane (a mesh tile, or a
// subtriangle of a tile that straddles a critical curve), or a square (pert_img).
struct Candidate {
  double x[3] = {}, y[3] = {};  // the tile's vertices (image plane)
  int par[3] = {};              // parities at the tile's vertices
  double area = 0;              // signed image-plane area of the tile
  double x0 = 0, y0 = 0;        // start point
  int tri = -1;                 // mesh triangle (-1 for a square)
  // Extra candidate of the near-caustic search: one round, no notes. (rx, ry) is the
  // subtriangle the start was taken from and side the sign of det A of the image sought
  // there (0: either) and side_par the parity sought; it is skipped when an image found
  // earlier already lies there.
  bool extra = false;
  double rx[3] = {}, ry[3] = {};
  int side = 0, side_par = 0;
  bool core = false;  // started in a galaxy's core under omitcore (core_start): one round
  bool one_round = false;  // a tile at a component's centre (process_tile): one round
  // Start near a component's centre for its central image (central_search): one round,
  // and any root it converges to is an image.
  bool central = false;
  // A start beside a divergent centre: its Newton steps keep to their side of the centre.
  bool keep_side = false;
  double centre[2] = {};
  // Square of pert_img about (x0, y0) with half-width half; par[0] the parity to keep.
  bool square = false;
  double half = 0;
};

// The central image of a component: where the tiles about a component's centre gave no
// maximum of the time-delay surface, one Newton round from the centre's neighbourhood
// (central_search). Its central image may be too faint and too small for the tiles to
// see: a map that bends sharply about a cusp or a small core squeezes it into a sliver of
// one tile, or the mesh's linear image misses it.
struct CoreCentre {
  double x = 0, y = 0;
  bool at_centre = true;  // finite convergence there: start at the centre itself
};
std::vector<CoreCentre> core_centres;
bool divergent_core_centres = false;  // some entry of core_centres is not at_centre
// The tiles at a component's centre whose vertices' limits straddle critical curves while
// the catalogue, which sees the values at the vertices, lists them by their corners alone
// (found at the first search on a mesh, find_centre_tiles), and a flag per mesh tile
// marking them.
std::vector<int> centre_tiles;
std::vector<unsigned char> centre_tile_flag;
bool centre_tiles_current = false;  // found for the current mesh (find_centre_tiles)

// One solved candidate: the row of the image list, and whether it was accepted.
struct Solution {
  double row[10] = {};
  bool ok = false;
};

double tri_area(double x1, double y1, double x2, double y2, double x3, double y3) {
  return 0.5 * ((x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1));
}

// Barycentric coordinates of (px, py) in the triangle (signed; they sum to 1).
void barycentric(const double* x, const double* y, double a, double px, double py, double l[3]) {
  if (a == 0.0) {
    l[0] = l[1] = l[2] = 1.0 / 3.0;
    return;
  }
  l[0] = tri_area(px, py, x[1], y[1], x[2], y[2]) / a;
  l[1] = tri_area(x[0], y[0], px, py, x[2], y[2]) / a;
  l[2] = 1.0 - l[0] - l[1];
}

// Acceptance measure: 3 sum (l_i - 1/3)^2 over the barycentric coordinates: 0 at the
// centroid, 0.5 at an edge's midpoint, 2 at a vertex. For a square, 2 on its boundary.
double measure(const Candidate& c, double px, double py) {
  if (c.square) {
    const double m = std::max(std::fabs(px - c.x0), std::fabs(py - c.y0)) / c.half;
    return 2.0 * m * m;
  }
  double l[3];
  barycentric(c.x, c.y, c.area, px, py, l);
  const double t = 1.0 / 3.0;
  return 3.0 * ((l[0] - t) * (l[0] - t) + (l[1] - t) * (l[1] - t) + (l[2] - t) * (l[2] - t));
}

// Newton step s solving J s = -F at the lens L (J = A of the lens mapping), by an LU
// decomposition with partial pivoting (rows scaled by their largest element, as the
// general decomposition does). False for a Jacobian with a zero row.
bool newton_step(const Lens& L, double f1, double f2, double& s1, double& s2) {
  double a11 = 1.0 - L.xx, a12 = -L.xy, a21 = -L.yx, a22 = 1.0 - L.yy;
  double b1 = -f1, b2 = -f2;
  const double m1 = std::max(std::fabs(a11), std::fabs(a12)), m2 = std::max(std::fabs(a21), std::fabs(a22));
  if (m1 == 0.0 || m2 == 0.0) return false;
  if (std::fabs(a21) / m2 > std::fabs(a11) / m1) {
    std::swap(a11, a21);
    std::swap(a12, a22);
    std::swap(b1, b2);
  }
  if (a11 == 0.0) a11 = 1e-20;
  const double l21 = a21 / a11;
  double u22 = a22 - l21 * a12;
  if (u22 == 0.0) u22 = 1e-20;
  s2 = (b2 - l21 * b1) / u22;
  s1 = (b1 - a12 * s2) / a11;
  return true;
}

// Newton iteration on the lens equation from (x, y) for at most maxit steps. Converged:
// a step no longer than xtol followed by a residual no longer than xtol (a point where the
// Jacobian blows up, such as a point mass, gives small steps but no root). The converged
// point then takes one more step when that lowers the residual: where the map bends
// sharply (near a galaxy's centre) the residual after a step of xtol is still well above
// rounding. A Jacobian with a zero row, or a step that leaves the finite numbers, ends the
// round as a failure. On success L holds the lens at the returned point.
// With a centre (cx, cy) given, each step is kept within half the distance from it
// (keep_step_beside_centre).
bool newton(double& x, double& y, double u, double v, int maxit, Lens& L, const double* centre = nullptr) {
  const double tol2 = settings.xtol * settings.xtol;
  bool small_step = false;
  for (int it = 0;; ++it) {
    L.at(x, y);
    const double f1 = x - L.ax - u, f2 = y - L.ay - v;
    if (!std::isfinite(f1) || !std::isfinite(f2)) return false;
    const double r2 = f1 * f1 + f2 * f2;
    if (small_step && r2 <= tol2) {
      double s1, s2;
      if (r2 > 0.0 && newton_step(L, f1, f2, s1, s2)) {
        Lens P;
        const double px = x + s1, py = y + s2;
        P.at(px, py);
        const double g1 = px - P.ax - u, g2 = py - P.ay - v;
        if (g1 * g1 + g2 * g2 < r2) {
          x = px;
          y = py;
          L = P;
        }
      }
      return true;
    }
    if (it == maxit) return false;
    double s1, s2;
    if (!newton_step(L, f1, f2, s1, s2)) return false;
    if (centre) keep_step_beside_centre(x, y, centre[0], centre[1], s1, s2);
    x += s1;
    y += s2;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    small_step = s1 * s1 + s2 * s2 <= tol2;
  }
}

void print_search_note(const char* title, const Candidate& c, double u, double v, bool with_image, double px,
                       double py) {
  note(title);
  qprintf("  source %13.6e %13.6e\n", u, v);
  if (with_image) qprintf("  image  %13.6e %13.6e\n", px, py);
  if (c.square) {
    const double h = c.half;
    qprintf("  tile   %13.6e %13.6e\n", c.x0 - h, c.y0 - h);
    qprintf("  tile   %13.6e %13.6e\n", c.x0 + h, c.y0 - h);
    qprintf("  tile   %13.6e %13.6e\n", c.x0 - h, c.y0 + h);
    qprintf("  tile   %13.6e %13.6e\n", c.x0 + h, c.y0 + h);
  } else {
    for (int k = 0; k < 3; ++k) qprintf("  tile   %13.6e %13.6e\n", c.x[k], c.y[k]);
  }
}

// True when the solution (x, y) with the lens L there is the degenerate one at the centre
// of a component whose convergence diverges there. Its class routine gives zeros at the
// exact centre, so the centre solves the lens equation of the source that the rest of the
// model maps it to, with the shear's magnification, where the true magnification's limit
// is 0: no image. Near such a centre the lens equation's residual stays below xtol (the
// deflection tends to 0 there), so a solution within xtol of the centre is that degenerate
// one when the centre itself solves the equation at least as closely; any other is a real
// image however close to the centre, with its own magnification.
bool at_divergent_centre(double x, double y, double u, double v, const Lens& L) {
  double cx, cy;
  if (!near_divergent_centre(x, y, settings.xtol, &cx, &cy)) return false;
  if (x == cx && y == cy) return true;
  const double f1 = x - L.ax - u, f2 = y - L.ay - v;
  Lens C;
  C.at(cx, cy);
  const double g1 = cx - C.ax - u, g2 = cy - C.ay - v;
  return g1 * g1 + g2 * g2 <= f1 * f1 + f2 * f2;
}

// Within this distance of a component's centre a converged image is polished beyond xtol
// (polish_near_centre).
constexpr double kPolishXtols = 1e4;

// An image within kPolishXtols xtol of the component's centre `near` (core_centres), with
// the lens L there, takes further Newton steps until a step is below 1e-10 of its distance
// from the centre: beside a centre the magnification changes on the scale of that
// distance, which may be far below xtol, so a root converged to xtol in position may have
// a position and magnification far from converged (about a steep cusp the true image may
// lie many times closer to the centre). A step stays on the image's side of the centre: a
// step longer than 0.9 of the distance from the centre is shortened to that, so that it
// neither crosses the centre nor comes closer than a tenth of the distance, and a step that
// does not lower the residual is halved, up to kPolishHalvings times. True when the
// position converged so, or the residual reached 0.
bool polish_near_centre(double& x, double& y, double u, double v, Lens& L, const CoreCentre* near) {
  double f1 = x - L.ax - u, f2 = y - L.ay - v, r2 = f1 * f1 + f2 * f2;
  for (int it = 0; it < kPolishSteps; ++it) {
    if (!(r2 > 0.0)) return r2 == 0.0;
    double s1, s2;
    if (!newton_step(L, f1, f2, s1, s2)) return false;
    const double d = std::hypot(x - near->x, y - near->y), st = std::hypot(s1, s2);
    if (!(d > 0.0) || !std::isfinite(st)) return false;
    if (st > 0.9 * d) {
      s1 *= 0.9 * d / st;
      s2 *= 0.9 * d / st;
    }
    Lens P;
    double px = x, py = y, q2 = r2, g1 = f1, g2 = f2;
    bool lower = false;
    for (int h = 0; h <= kPolishHalvings && !lower; ++h, s1 *= 0.5, s2 *= 0.5) {
      px = x + s1;
      py = y + s2;
      P.at(px, py);
      g1 = px - P.ax - u;
      g2 = py - P.ay - v;
      q2 = g1 * g1 + g2 * g2;
      lower = q2 < r2;
    }
    if (!lower) return false;
    const double dx = px - x, dy = py - y;
    x = px;
    y = py;
    L = P;
    f1 = g1;
    f2 = g2;
    r2 = q2;
    if (dx * dx + dy * dy <= 1e-20 * (d * d)) return true;
  }
  return false;
}

// One row of the image list: the image (x, y) with the lens L there.
void fill_row(double* r, double x, double y, const Lens& L) {
  r[1] = x;
  r[2] = y;
  r[3] = 1.0 / L.det();
  r[4] = L.phi;
  r[5] = L.xx;
  r[6] = L.yy;
  r[7] = L.xy;
  r[8] = L.yx;
  r[9] = 1.0;
}

// The polish of a kept image (polish_near_centre), its row refilled, or the image dropped
// when the polish cannot resolve it; nothing for an image farther than kPolishXtols xtol
// from every centre.
void polish_solution(Solution& sol, double u, double v) {
  double x = sol.row[1], y = sol.row[2];
  const CoreCentre* near = nullptr;
  double d = kPolishXtols * settings.xtol;
  for (const CoreCentre& c : core_centres) {
    const double dc = std::hypot(x - c.x, y - c.y);
    if (dc <= d) {
      d = dc;
      near = &c;
    }
  }
  if (!near || !(d > 0.0)) return;
  Lens L;
  L.at(x, y);
  // Not converged in position and still far from the source (the residual of a root
  // stops falling near rounding, many orders below this): an image the polish cannot
  // resolve is not listed.
  if (!polish_near_centre(x, y, u, v, L, near) && std::hypot(x - L.ax - u, y - L.ay - v) > 1e-3 * settings.xtol) {
    sol.ok = false;
    return;
  }
  fill_row(sol.row, x, y, L);
}

// Newton solve of one candidate (src2img). Rounds of up to 100 Newton steps, the first
// from the candidate's start point, each further one from the best of m random points of
// the region (smallest residual); a converged point inside the region (measure <= 2), or
// outside it with the parity of one of the region's vertices, is accepted. Maxima of the
// time-delay surface are refused while omitcore > 0.
bool src2img(const Candidate& c, double u, double v, Solution& out) {
  const bool verbose_notes = !quietflag && settings.verbose <= 1;
  const double search = settings.imgsearch > 0 ? settings.imgsearch : 0.0;
  const int npts = static_cast<int>(std::sqrt(search) * 1.000001) + 1;
  const int m = c.central ? 1 : c.extra ? std::min(npts, kExtraRounds) : npts;
  const int maxit = c.extra ? kNearSteps : kNewtonSteps;
  // An extra candidate's first root outside the tile of another parity than the one
  // sought: an image all the same, kept when no round finds a better one.
  bool have_other = false;
  double otherx = 0, othery = 0;
  Lens other;
  // Restarts draw from their own record, started from -|seed| at each call: the same
  // points every time, and no other stream is reset by them.
  std::optional<RandomStream> restarts;

  double best = 1e12;
  bool have = false, accepted = false;
  double ansx = 0, ansy = 0;
  Lens ans;
  double x = c.x0, y = c.y0;
  for (int round = 1; round <= m && !accepted; ++round) {
    Lens L;
    double px = x, py = y;
    if (newton(px, py, u, v, maxit, L, c.keep_side ? c.centre : nullptr)) {
      if (c.central) {
        accepted = have = true;
        ansx = px;
        ansy = py;
        ans = L;
        break;
      }
      const double q = measure(c, px, py);
      if (q < best) {
        best = q;
        have = true;
        ansx = px;
        ansy = py;
        ans = L;
      }
      if (q <= 2.0) {
        accepted = true;
      } else if (c.extra) {
        // A root outside the tile is an image all the same (found by its own tiles too;
        // duplicates collapse when the images are merged). One of the parity sought is
        // taken at once; after one of another parity the search goes on from the
        // subtriangle: near a galaxy's centre the iteration easily runs off to another
        // image.
        if (lens_parity(L.xx, L.yy, L.xy, L.yx) == c.side_par) {
          accepted = true;
          have = true;
          ansx = px;
          ansy = py;
          ans = L;
        } else if (!have_other) {
          have_other = true;
          otherx = px;
          othery = py;
          other = L;
        }
      } else {
        const int p = lens_parity(L.xx, L.yy, L.xy, L.yx);
        const int nv = c.square ? 1 : 3;
        for (int k = 0; k < nv; ++k)
          if (p == c.par[k]) accepted = true;
        if (accepted) {
          have = true;
          ansx = px;
          ansy = py;
          ans = L;
          if (q > 10.0 && verbose_notes) print_search_note("found image outside tile", c, u, v, true, px, py);
        }
      }
    }
    if (accepted || round == m || c.core || c.one_round) break;
    // Restart from the best of npts random points of the region (an extra candidate's
    // own subtriangle).
    const double* rx = c.extra ? c.rx : c.x;
    const double* ry = c.extra ? c.ry : c.y;
    double bestf = 1e300;
    if (!restarts) restarts.emplace(settings.seed);
    for (int k = 0; k < npts; ++k) {
      double a = ran2(*restarts), b = ran2(*restarts), qx, qy;
      if (c.square) {
        qx = c.x0 + (2.0 * a - 1.0) * c.half;
        qy = c.y0 + (2.0 * b - 1.0) * c.half;
      } else {
        if (a + b > 1.0) {
          a = 1.0 - a;
          b = 1.0 - b;
        }
        qx = a * rx[0] + b * rx[1] + (1.0 - a - b) * rx[2];
        qy = a * ry[0] + b * ry[1] + (1.0 - a - b) * ry[2];
      }
      Lens R;
      R.at(qx, qy);
      const double f1 = qx - R.ax - u, f2 = qy - R.ay - v, f = f1 * f1 + f2 * f2;
      if (f < bestf) {
        bestf = f;
        x = qx;
        y = qy;
      }
    }
  }
  if (!accepted && c.extra && have_other) {
    accepted = have = true;
    ansx = otherx;
    ansy = othery;
    ans = other;
  }
  if (!accepted && !c.extra && !c.central && !c.one_round && verbose_notes)
    print_search_note("image search did not converge", c, u, v, false, 0, 0);
  if (!have) return false;
  fill_row(out.row, ansx, ansy, ans);
  if (accepted && settings.omitcore > 0.0 && lens_parity(ans.xx, ans.yy, ans.xy, ans.yx) == -2) accepted = false;
  if (accepted && at_divergent_centre(ansx, ansy, u, v, ans)) accepted = false;
  return accepted;
}

// ---------------------------------------------------------------------------------------
// Candidates

struct Vtx {
  double x = 0, y = 0, u = 0, v = 0, det = 0;
  int par = 0;          // parity
  bool centre = false;  // at the centre of a component with a central image (core_vertex)
};


// Per mesh vertex: 0, or the kind of the component's centre it lies at (recorded in
// core_centres), kFiniteCentre or kDivergentCentre; marked once per mesh and model
// (find_centre_tiles).
constexpr unsigned char kFiniteCentre = 1, kDivergentCentre = 2;
std::vector<unsigned char> vertex_centre;

// Marks a tile's vertex that lies at a component's centre, of the given kind (vertex_centre).
// Where the convergence diverges there the evaluator gives the rest of the model's lens at
// the vertex; the search sees the limit instead, a maximum of the time-delay surface (det
// A tends to +infinity). A finite centre keeps its own values (the limits there).
void core_vertex(Vtx& w, unsigned char kind) {
  if (kind == 0) return;
  w.centre = true;
  if (kind == kDivergentCentre) {
    w.det = 1e300;
    w.par = -2;
  }
}

// The subdivision of the tiles at a component's centre (near_caustic), kept for the mesh
// and model: its midpoints' lens values do not depend on the source, and about a compact
// centre every source splits these tiles far below the usual depth. A node holds the three
// midpoints of its triangle's sides, evaluated at its first split, and its four parts'
// nodes (-1: not split yet). split_root holds each mesh tile's node (-1: none yet). Both
// are emptied whenever the mesh or the model changes (find_centre_tiles).
struct SplitNode {
  Vtx mid[3];  // of the sides ab, bc, ca
  int kid[4] = {-1, -1, -1, -1};
  bool filled = false;
};
std::vector<SplitNode> split_nodes;
std::vector<int> split_root;

// Centres of the model's mass components (record_mass_centres), and for each the octants
// about it from which the current search has started the iteration (core_start).
std::vector<double> mass_x, mass_y;
std::vector<unsigned char> core_octants;

// The mass centre (its index) that the three corners all lie closer than omitcore to, -1
// for none or omitcore <= 0: the point-image search leaves such a tile, or subtriangle,
// out.
int in_core(const Vtx& a, const Vtx& b, const Vtx& c) {
  const double r = settings.omitcore;
  if (!(r > 0.0)) return -1;
  const double r2 = r * r;
  for (size_t k = 0; k < mass_x.size(); ++k) {
    const double x = mass_x[k], y = mass_y[k];
    auto near = [&](const Vtx& p) { return (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) < r2; };
    if (near(a) && near(b) && near(c)) return static_cast<int>(k);
  }
  return -1;
}

struct Search {
  double u = 0, v = 0;  // the source
  double f = 1;         // model-wide scale factor
  bool scaled = false;  // f differs from 1
  bool keep_splits = false;  // the tiles at a centre keep their subdivision (split_nodes)
  std::vector<Candidate> primary, extra;
  // Scaled search: det A and parity of each mesh vertex under the current scale (det NaN:
  // not yet).
  std::vector<double> vdet;
  std::vector<int> vpar;
};

bool box_holds(double umin, double umax, double vmin, double vmax, double margin, double u, double v) {
  return u >= umin - margin && u <= umax + margin && v >= vmin - margin && v <= vmax + margin;
}

// The start point in a triangle whose source-plane image holds the source: the point of
// the same barycentric coordinates (the linear inverse), or the vertex the source sits on.
void linear_start(const Vtx* p[3], int code, double u, double v, double& x0, double& y0) {
  if (code >= 1 && code <= 3) {
    x0 = p[code - 1]->x;
    y0 = p[code - 1]->y;
    return;
  }
  const double us[3] = {p[0]->u, p[1]->u, p[2]->u}, vs[3] = {p[0]->v, p[1]->v, p[2]->v};
  const double a = tri_area(us[0], vs[0], us[1], vs[1], us[2], vs[2]);
  double l[3];
  barycentric(us, vs, a, u, v, l);
  x0 = l[0] * p[0]->x + l[1] * p[1]->x + l[2] * p[2]->x;
  y0 = l[0] * p[0]->y + l[1] * p[1]->y + l[2] * p[2]->y;
}

Vtx midpoint(const Vtx& a, const Vtx& b) {
  Vtx m;
  m.x = 0.5 * (a.x + b.x);
  m.y = 0.5 * (a.y + b.y);
  Lens L;
  L.at(m.x, m.y);
  m.u = m.x - L.ax;
  m.v = m.y - L.ay;
  m.det = L.det();
  m.par = lens_parity(L.xx, L.yy, L.xy, L.yx);
  return m;
}

// True when det A changes sign across the triangle, or, at a component's centre, when a
// maximum and a minimum of the time-delay surface meet in it (the radial and the
// tangential critical curves both lie between them).
bool straddles(const Vtx& a, const Vtx& b, const Vtx& c) {
  const bool pa = a.det > 0.0;
  if (pa != (b.det > 0.0) || pa != (c.det > 0.0)) return true;
  if (!(a.centre || b.centre || c.centre)) return false;
  const bool max = a.par == -2 || b.par == -2 || c.par == -2, min = a.par == 1 || b.par == 1 || c.par == 1;
  return max && min;
}

// True when a subtriangle at a component's centre is searched below kMaxDepth: while the
// critical curves about the centre still cross it, and while its source-plane image is no
// more than kCoreStretch times its own size (a map that squeezes a region of the image
// plane to kCoreStretch^-2 of its size in the source plane holds only images too faint
// to matter there; about a singular isothermal centre every subtriangle maps onto the
// whole radial caustic).
bool core_deeper(const Vtx& a, const Vtx& b, const Vtx& c, int depth) {
  if (depth >= kMaxDepth + kCoreLevels || !(a.centre || b.centre || c.centre)) return false;
  const double xs = std::max({a.x, b.x, c.x}) - std::min({a.x, b.x, c.x});
  const double ys = std::max({a.y, b.y, c.y}) - std::min({a.y, b.y, c.y});
  const double us = std::max({a.u, b.u, c.u}) - std::min({a.u, b.u, c.u});
  const double vs = std::max({a.v, b.v, c.v}) - std::min({a.v, b.v, c.v});
  return std::max(us, vs) <= kCoreStretch * std::max(xs, ys);
}

void add_extra(Search& s, const Candidate& tile, const Vtx* const r[3], double x0, double y0, int side, int par) {
  Candidate c = tile;
  c.extra = true;
  c.x0 = x0;
  c.y0 = y0;
  c.side = side;
  c.side_par = par;
  for (int k = 0; k < 3; ++k) {
    c.rx[k] = r[k]->x;
    c.ry[k] = r[k]->y;
  }
  s.extra.push_back(c);
}

bool box_holds_widened(const Search& s, const Vtx* const k[3]);

// True when a triangle at a component's centre straddles the critical curves about it by
// the limits at the centre only (straddles): det A keeps its sign at the corners.
bool limit_straddle(const Vtx& a, const Vtx& b, const Vtx& c) {
  if (!(a.centre || b.centre || c.centre)) return false;
  const bool pa = a.det > 0.0;
  return pa == (b.det > 0.0) && pa == (c.det > 0.0) && straddles(a, b, c);
}

// True when a straddling part of a tile at a component's centre is bounded in the source
// plane by the deflection about the centre (centre_region_holds) rather than by its corners'
// box: where it straddles by the limits only, or where the search splits it below the usual
// depth (the map does not stretch it more than kCoreStretch times, core_deeper): the radial
// critical curve inside it folds its image over a caustic that its corners do not bound.
bool centre_bounded(const Vtx& a, const Vtx& b, const Vtx& c) {
  return limit_straddle(a, b, c) || core_deeper(a, b, c, 0);
}

// True when the source may have an image in a triangle at a component's centre that
// straddles the curves about it by the limits only (limit_straddle). Such a triangle
// folds over the caustics of both curves, so its corners' box tells nothing; what bounds
// its source-plane image is the deflection: within a distance d of the centre (its
// farthest corner) every point maps within d + |alpha - alpha(centre)| of the centre's
// source position, and the deflection's change from the centre, which grows outwards
// about a centre with a central image, is taken as at most twice the largest at the
// corners.
bool centre_region_holds(const Search& s, const Vtx* const k[3]) {
  if (box_holds_widened(s, k)) return true;
  const Vtx* c = k[0]->centre ? k[0] : k[1]->centre ? k[1] : k[2];
  double d = 0, a = 0;
  for (int j = 0; j < 3; ++j) {
    if (k[j] == c) continue;
    d = std::max(d, std::hypot(k[j]->x - c->x, k[j]->y - c->y));
    a = std::max(a, std::hypot((k[j]->x - k[j]->u) - (c->x - c->u), (k[j]->y - k[j]->v) - (c->y - c->v)));
  }
  return std::hypot(s.u - c->u, s.v - c->v) <= d + 2.0 * a;
}

bool box_holds_widened(const Search& s, const Vtx* const k[3]) {
  double umin = k[0]->u, umax = umin, vmin = k[0]->v, vmax = vmin;
  for (int j = 1; j < 3; ++j) {
    umin = std::min(umin, k[j]->u);
    umax = std::max(umax, k[j]->u);
    vmin = std::min(vmin, k[j]->v);
    vmax = std::max(vmax, k[j]->v);
  }
  const double g = kStraddleMargin * std::max(umax - umin, vmax - vmin);
  return box_holds(umin, umax, vmin, vmax, g, s.u, s.v);
}

// A tile or subtriangle within omitcore of mass centre g (in_core) is not searched for
// the images inside it, which the search would refuse or leave out. From a galaxy's core
// the Newton step runs out to the lens's images, past the grid's edge too, where no tile
// holds them: so the iteration is still followed, one round from the centroid of the
// first such region in each octant about the centre whose source box holds the source.
void core_start(Search& s, const Candidate& tile, const Vtx* const k[3], int g) {
  const double x0 = (k[0]->x + k[1]->x + k[2]->x) / 3.0, y0 = (k[0]->y + k[1]->y + k[2]->y) / 3.0;
  const double dx = x0 - mass_x[static_cast<size_t>(g)], dy = y0 - mass_y[static_cast<size_t>(g)];
  const int octant = (dx >= 0.0 ? 1 : 0) | (dy >= 0.0 ? 2 : 0) | (std::fabs(dx) >= std::fabs(dy) ? 4 : 0);
  unsigned char& seen = core_octants[static_cast<size_t>(g)];
  if ((seen >> octant) & 1U) return;
  if (!box_holds_widened(s, k)) return;
  seen = static_cast<unsigned char>(seen | (1U << octant));
  add_extra(s, tile, k, x0, y0, 0, 1);
  s.extra.back().core = true;
}

// Search of a triangle that straddles a critical curve and whose (widened) source box
// holds the source: it is split into four, down to kMaxDepth levels. Subtriangles on one
// side of the curve whose linear image holds the source give starts at the linear
// inverse; at the deepest level a straddling subtriangle gives one start on each side of
// the curve (its vertex nearest the source in the source plane), from which the Newton
// iteration reaches the image on that side of a fold. A subtriangle on one side of the
// curve whose widened box holds the source is split further too, by up to kOneSideLevels
// levels: next to the curve the map bends more than a coarse subtriangle's linear image
// shows, so that its image may lie in it although its linear image misses the source (a
// strongly flattened lens), and on a coarse grid the curve may bulge into it between its
// corners, with an image pair inside although its linear image holds the source once.
void near_caustic(Search& s, const Candidate& tile, const Vtx& a, const Vtx& b, const Vtx& c, int depth,
                  int oneside = kOneSideLevels, int node = -1) {
  if (depth >= kMaxDepth && !core_deeper(a, b, c, depth)) {
    if (!straddles(a, b, c)) return;
    const Vtx* p[3] = {&a, &b, &c};
    for (int side = -1; side <= 1; side += 2) {
      const Vtx* best = nullptr;
      double bd = 1e300;
      for (const Vtx* q : p) {
        if ((q->det > 0.0) != (side > 0)) continue;
        const double d = (q->u - s.u) * (q->u - s.u) + (q->v - s.v) * (q->v - s.v);
        if (d < bd) {
          bd = d;
          best = q;
        }
      }
      if (best) add_extra(s, tile, p, best->x, best->y, side, best->par);
    }
    return;
  }
  Vtx ab, bc, ca;
  if (node >= 0) {
    SplitNode& n = split_nodes[static_cast<size_t>(node)];
    if (!n.filled) {
      n.mid[0] = midpoint(a, b);
      n.mid[1] = midpoint(b, c);
      n.mid[2] = midpoint(c, a);
      n.filled = true;
    }
    ab = n.mid[0];
    bc = n.mid[1];
    ca = n.mid[2];
  } else {
    ab = midpoint(a, b);
    bc = midpoint(b, c);
    ca = midpoint(c, a);
  }
  const Vtx* kids[4][3] = {{&a, &ab, &ca}, {&ab, &b, &bc}, {&ca, &bc, &c}, {&ab, &bc, &ca}};
  // The node of part q, made at its first split.
  auto kid_node = [node](int q) {
    if (node < 0) return -1;
    int k = split_nodes[static_cast<size_t>(node)].kid[q];
    if (k < 0) {
      k = static_cast<int>(split_nodes.size());
      split_nodes.emplace_back();
      split_nodes[static_cast<size_t>(node)].kid[q] = k;
    }
    return k;
  };
  for (int q = 0; q < 4; ++q) {
    const Vtx** k = kids[q];
    if (const int g = in_core(*k[0], *k[1], *k[2]); g >= 0) {
      core_start(s, tile, k, g);
      continue;
    }
    if (straddles(*k[0], *k[1], *k[2])) {
      const bool holds = centre_bounded(*k[0], *k[1], *k[2]) ? centre_region_holds(s, k) : box_holds_widened(s, k);
      if (holds) near_caustic(s, tile, *k[0], *k[1], *k[2], depth + 1, kOneSideLevels, kid_node(q));
    } else {
      const int code = intriangle(k[0]->u, k[0]->v, k[1]->u, k[1]->v, k[2]->u, k[2]->v, s.u, s.v);
      if (code != 0) {
        double x0, y0;
        linear_start(k, code, s.u, s.v, x0, y0);
        add_extra(s, tile, k, x0, y0, k[0]->det > 0.0 ? 1 : -1, k[0]->par);
      }
      if (oneside > 0 && (code != 0 || box_holds_widened(s, k)))
        near_caustic(s, tile, *k[0], *k[1], *k[2], depth + 1, oneside - 1, kid_node(q));
    }
  }
}

// Range of (1 - f) x + f u over x in [x0, x1] and u in [u0, u1].
void scaled_range(double f, double x0, double x1, double u0, double u1, double& lo, double& hi) {
  const double g = 1.0 - f;
  lo = (g >= 0.0 ? g * x0 : g * x1) + (f >= 0.0 ? f * u0 : f * u1);
  hi = (g >= 0.0 ? g * x1 : g * x0) + (f >= 0.0 ? f * u1 : f * u0);
}

bool incritband(int t) {
  if (settings.omitcrit <= 0.0) return false;
  const triangulateio& m = TWtri.out;
  const int na = m.numberofpointattributes;
  for (int k = 0; k < 3; ++k)
    if (!(std::fabs(m.pointattributelist[static_cast<size_t>(m.trianglelist[3 * t + k]) * na + kAttrMu]) >
          settings.omitcrit))
      return false;
  return true;
}

double vertex_det_scaled(Search& s, int vtx) {
  double& d = s.vdet[static_cast<size_t>(vtx)];
  if (std::isnan(d)) {
    Lens L;
    L.at(TWtri.out.pointlist[2 * vtx], TWtri.out.pointlist[2 * vtx + 1]);
    d = L.det();
    if (std::isnan(d)) d = 0.0;
    s.vpar[static_cast<size_t>(vtx)] = lens_parity(L.xx, L.yy, L.xy, L.yx);
  }
  return d;
}

// True when clump populations may add to the lens: a new draw changes the lens between
// searches on one grid (magdistsrc, the clump statistics), so the subdivision of the tiles
// at a centre is not kept then (split_nodes).
bool clumps_in_lens() {
  const ClumpState& cs = TWclump;
  if (cs.clump_list_n > 0 || cs.subsaveN > 0) return true;
  for (long j = cs.clumpdat.lo(); j <= cs.clumpdat.hi(); ++j)
    if (cs.clumpdat[j].type > 0) return true;
  return false;
}

// The split node of mesh tile t (split_root), made at its first split.
int tile_split_node(int t) {
  int& r = split_root[static_cast<size_t>(t)];
  if (r < 0) {
    r = static_cast<int>(split_nodes.size());
    split_nodes.emplace_back();
  }
  return r;
}

// One tile. A tile that straddles a critical curve is searched by subdivision
// (near_caustic); any other tile is a candidate when its source triangle holds the source
// (the position codes of intriangle), and a tile next to a fold whose widened box holds
// the source is tried from the extrapolated linear inverse even when its triangle does not.
// Under omitcore a tile whose corners all lie within omitcore of a mass centre is left
// out (core_start), at every level of the subdivision; every other tile is searched as
// without omitcore, so that the minima and saddles found outside the cores are found all
// the same, and the maxima found anywhere are refused (src2img).
void process_tile(Search& s, int t) {
  if (incritband(t)) return;
  const triangulateio& m = TWtri.out;
  const int na = m.numberofpointattributes;
  const int* tv = &m.trianglelist[3 * static_cast<size_t>(t)];
  Vtx w[3];
  Candidate tile;
  tile.tri = t;
  for (int k = 0; k < 3; ++k) {
    const size_t i = static_cast<size_t>(tv[k]);
    w[k].x = m.pointlist[2 * i];
    w[k].y = m.pointlist[2 * i + 1];
    w[k].u = m.pointattributelist[i * na + kAttrU];
    w[k].v = m.pointattributelist[i * na + kAttrV];
    if (s.scaled) {
      // Source positions under the scale factor: x - f (x - u).
      w[k].u = w[k].x - s.f * (w[k].x - w[k].u);
      w[k].v = w[k].y - s.f * (w[k].y - w[k].v);
    }
    w[k].det = 1.0 / m.pointattributelist[i * na + kAttrMu];
    w[k].par = static_cast<int>(m.pointattributelist[i * na + kAttrPar]);
    core_vertex(w[k], vertex_centre[i]);
    tile.x[k] = w[k].x;
    tile.y[k] = w[k].y;
    tile.par[k] = w[k].par;
  }
  const bool at_centre = w[0].centre || w[1].centre || w[2].centre;
  tile.area = tri_area(w[0].x, w[0].y, w[1].x, w[1].y, w[2].x, w[2].y);
  if (const int g = in_core(w[0], w[1], w[2]); g >= 0) {
    const Vtx* p[3] = {&w[0], &w[1], &w[2]};
    core_start(s, tile, p, g);
    return;
  }

  // Fold kind of the tile under the current scale, and whether its widened box holds
  // the source.
  unsigned char fold;
  // A tile at a component's centre that straddles the critical curves about it by the
  // limits at the centre only: its corners' values show no fold, so its linear image is
  // as good a guide as any unfolded tile's and is tried first (a minimum just beyond the
  // tile's outer edge, where the map bends towards the centre, is reached from it and
  // from no subtriangle), before the subdivision searches the curves about the centre.
  bool limit_fold = false;
  if (!s.scaled) {
    fold = TWcat.fold[static_cast<size_t>(t)];
    // At a component's centre the catalogue saw the values there, not the limits (and no
    // change of parity without a change of sign).
    // Its box, of the corners only, is widened as a straddling tile's is.
    if (at_centre && fold != kFoldStraddle && straddles(w[0], w[1], w[2])) {
      limit_fold = limit_straddle(w[0], w[1], w[2]);
      fold = kFoldStraddle;
      const Vtx* p[3] = {&w[0], &w[1], &w[2]};
      if (!(limit_fold ? centre_region_holds(s, p) : box_holds_widened(s, p))) return;
    } else if (fold != 0) {
      const double* b = &TWcat.box[4 * static_cast<size_t>(t)];
      if (!box_holds(b[0], b[1], b[2], b[3], 0.0, s.u, s.v)) return;
    }
  } else {
    // The scaled positions x - f (x - u) = (1 - f) x + f u of the points of the tile's
    // listing box (which holds more than the corners for a folded tile) lie in the box
    // (1 - f) [x range] + f [u range].
    const double* b = &TWcat.box[4 * static_cast<size_t>(t)];
    double xmin = w[0].x, xmax = xmin, ymin = w[0].y, ymax = ymin;
    for (int k = 1; k < 3; ++k) {
      xmin = std::min(xmin, w[k].x);
      xmax = std::max(xmax, w[k].x);
      ymin = std::min(ymin, w[k].y);
      ymax = std::max(ymax, w[k].y);
    }
    double umin, umax, vmin, vmax;
    scaled_range(s.f, xmin, xmax, b[0], b[1], umin, umax);
    scaled_range(s.f, ymin, ymax, b[2], b[3], vmin, vmax);
    const double g = kStraddleMargin * std::max(umax - umin, vmax - vmin);
    if (!box_holds(umin, umax, vmin, vmax, g, s.u, s.v)) return;
    for (int k = 0; k < 3; ++k) {
      w[k].det = vertex_det_scaled(s, tv[k]);
      w[k].par = s.vpar[static_cast<size_t>(tv[k])];
      if (at_centre) {
        core_vertex(w[k], vertex_centre[static_cast<size_t>(tv[k])]);
        tile.par[k] = w[k].par;
      }
    }
    fold = straddles(w[0], w[1], w[2]) ? kFoldStraddle : 0;
    for (int k = 0; k < 3 && fold == 0; ++k) {
      const bool pk = w[k].det > 0.0;
      for (int j = TWcat.vstart[static_cast<size_t>(tv[k])]; j < TWcat.vstart[static_cast<size_t>(tv[k]) + 1]; ++j)
        if ((vertex_det_scaled(s, TWcat.vadj[static_cast<size_t>(j)]) > 0.0) != pk) {
          fold = kFoldNext;
          break;
        }
    }
  }
  const Vtx* p[3] = {&w[0], &w[1], &w[2]};
  // A tile at a centre keeps its subdivision (split_nodes) for the mesh and model.
  const int node = at_centre && s.keep_splits ? tile_split_node(t) : -1;
  if (fold == kFoldStraddle && !limit_fold) {
    // The linear image of a folded tile tells little about where its images are: the
    // subdivision searches it instead (and finds the image pairs of the fold).
    near_caustic(s, tile, w[0], w[1], w[2], 0, kOneSideLevels, node);
    return;
  }
  const int code = intriangle(w[0].u, w[0].v, w[1].u, w[1].v, w[2].u, w[2].v, s.u, s.v);
  if (code != 0) {
    Candidate c = tile;
    linear_start(p, code, s.u, s.v, c.x0, c.y0);
    // A tile at a component's centre whose corners show no fold about it lies where the
    // time-delay surface has its maximum: its image is the central one, which the
    // central search seeks as well. From a start there the iteration runs off to the
    // other images easily (the map bends sharply about the centre); one round, no
    // restarts after it.
    c.one_round = at_centre && !limit_fold;
    s.primary.push_back(c);
  }
  if (limit_fold) {
    near_caustic(s, tile, w[0], w[1], w[2], 0, kOneSideLevels, node);
    return;
  }
  if (fold == kFoldNext) {
    // Next to a fold the tile's true image departs from its linear one by more than the
    // separation of the image pairs there: a source just outside the linear image may
    // still have its image in the tile, and on a coarse grid the critical curve may even
    // bulge into the tile between its vertices, with an image pair inside. The
    // subdivision searches it (its starts are skipped where the tile's own search has
    // already found an image of their side).
    near_caustic(s, tile, w[0], w[1], w[2], 0, kOneSideLevels, node);
  }
}

// One cap beyond the outer ring of a polar main grid (see catalog.h): searched like a tile
// whose corners are the cap's three points.
void process_cap(Search& s, int k) {
  const GridCap& cap = TWcat.caps[static_cast<size_t>(k)];
  Vtx w[3];
  Candidate tile;
  bool all_bright = true;
  for (int q = 0; q < 3; ++q) {
    w[q].x = cap.x[q];
    w[q].y = cap.y[q];
    w[q].u = cap.u[q];
    w[q].v = cap.v[q];
    w[q].det = cap.det[q];
    w[q].par = cap.par[q];
    tile.x[q] = w[q].x;
    tile.y[q] = w[q].y;
    tile.par[q] = cap.par[q];
    all_bright = all_bright && std::fabs(1.0 / cap.det[q]) > settings.omitcrit;
  }
  if (settings.omitcrit > 0.0 && all_bright) return;
  if (!s.scaled) {
    if (!box_holds(cap.box[0], cap.box[1], cap.box[2], cap.box[3], 0.0, s.u, s.v)) return;
  } else {
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (int q = 0; q < 3; ++q) {
      w[q].u = w[q].x - s.f * (w[q].x - w[q].u);
      w[q].v = w[q].y - s.f * (w[q].y - w[q].v);
      umin = std::min(umin, w[q].u);
      umax = std::max(umax, w[q].u);
      vmin = std::min(vmin, w[q].v);
      vmax = std::max(vmax, w[q].v);
    }
    const double g = kStraddleMargin * std::max(umax - umin, vmax - vmin);
    if (!box_holds(umin, umax, vmin, vmax, g, s.u, s.v)) return;
    for (int q = 0; q < 3; ++q) {
      Lens L;
      L.at(w[q].x, w[q].y);
      w[q].det = L.det();
      w[q].par = lens_parity(L.xx, L.yy, L.xy, L.yx);
    }
  }
  tile.area = tri_area(w[0].x, w[0].y, w[1].x, w[1].y, w[2].x, w[2].y);
  const Vtx* p[3] = {&w[0], &w[1], &w[2]};
  if (const int g = in_core(w[0], w[1], w[2]); g >= 0) {
    core_start(s, tile, p, g);
    return;
  }
  if (straddles(w[0], w[1], w[2])) {
    near_caustic(s, tile, w[0], w[1], w[2], 0);
    return;
  }
  const int code = intriangle(w[0].u, w[0].v, w[1].u, w[1].v, w[2].u, w[2].v, s.u, s.v);
  if (code != 0) {
    Candidate c = tile;
    linear_start(p, code, s.u, s.v, c.x0, c.y0);
    s.primary.push_back(c);
  }
}

// True when an accepted image of det sign side (0: any) lies in the triangle (rx, ry).
bool region_has_image(const Candidate& c, const std::vector<Solution>& sols) {
  const double a = tri_area(c.rx[0], c.ry[0], c.rx[1], c.ry[1], c.rx[2], c.ry[2]);
  for (const Solution& s : sols) {
    if (!s.ok) continue;
    if (c.side != 0 && (s.row[3] > 0.0) != (c.side > 0)) continue;
    double l[3];
    barycentric(c.rx, c.ry, a, s.row[1], s.row[2], l);
    if (l[0] >= -1e-9 && l[1] >= -1e-9 && l[2] >= -1e-9) return true;
  }
  return false;
}

// True when (x, y) lies within the main grid's nodes (its radius about a polar grid's
// centre, or its box).
bool in_main_grid(double x, double y) {
  const GridState& g = TWgrid;
  if (g.top_polar) return std::hypot(x - g.top_x0, y - g.top_y0) <= g.top_R;
  return x >= g.top_xlo && x <= g.top_xhi && y >= g.top_ylo && y <= g.top_yhi;
}

// Appends the central images that the tiles missed (see CoreCentre). Not under omitcore,
// which refuses the maxima and starts its own search from the cores' octants. A solution
// counts for the nearest centre of the list; a start that runs to an image found already
// is dropped as its duplicate.
void central_search(double u, double v, std::vector<Solution>& sols) {
  if (core_centres.empty() || settings.omitcore > 0.0) return;
  const size_t nfound = sols.size();
  for (size_t k = 0; k < core_centres.size(); ++k) {
    const CoreCentre& cc = core_centres[k];
    bool have = false;
    for (size_t j = 0; j < nfound && !have; ++j) {
      const Solution& sj = sols[j];
      if (!sj.ok || lens_parity(sj.row[5], sj.row[6], sj.row[7], sj.row[8]) != -2) continue;
      const double d = std::hypot(sj.row[1] - cc.x, sj.row[2] - cc.y);
      bool nearest = true;
      for (size_t i = 0; i < core_centres.size() && nearest; ++i)
        if (i != k && std::hypot(sj.row[1] - core_centres[i].x, sj.row[2] - core_centres[i].y) < d) nearest = false;
      have = nearest;
    }
    if (have || !in_main_grid(cc.x, cc.y)) continue;
    Candidate c;
    c.central = true;
    c.centre[0] = cc.x;
    c.centre[1] = cc.y;
    c.x0 = cc.x;
    c.y0 = cc.y;
    if (!cc.at_centre) {
      // The class routine gives zeros at a divergent centre: start just off it, on the side
      // away from the source's offset from the centre's own image, where a central
      // maximum lies (A ~ -k I there, k large).
      Lens L;
      L.at(cc.x, cc.y);
      const double du = u - (cc.x - L.ax), dv = v - (cc.y - L.ay), d = std::hypot(du, dv);
      if (!(d > 0.0) || !std::isfinite(d)) continue;
      c.x0 = cc.x - 1e-3 * du;
      c.y0 = cc.y - 1e-3 * dv;
      if (c.x0 == cc.x && c.y0 == cc.y) continue;
      c.keep_side = true;
    }
    Solution sol;
    sol.ok = src2img(c, u, v, sol);
    // A root beyond the grid's rim is not the central image sought (the iteration ran off
    // to an outer image, which the rim check warns of): not listed.
    if (sol.ok && in_main_grid(sol.row[1], sol.row[2])) sols.push_back(sol);
  }
}

// Solves the candidates, then keeps one row per image (refine_img). A solution within
// xtol of an earlier solution is a duplicate of it (tiles sharing an edge or a vertex
// find the same image) and is dropped. A distinct image within seeing of an earlier kept
// image is merged into it: |mu|-weighted means of position, delay and second derivatives,
// |mu| summed with the sign of the earlier one. Duplicates are dropped before merging so
// that an image found by several tiles is counted once in a merged row.
void refine_img(const std::vector<Candidate>& cands, double u, double v, int& n, Mat& list) {
  std::vector<Solution> sols(cands.size());
  for (size_t j = 0; j < cands.size(); ++j) {
    if (cands[j].extra && region_has_image(cands[j], sols)) continue;
    sols[j].ok = src2img(cands[j], u, v, sols[j]);
  }
  central_search(u, v, sols);
  const size_t nc = sols.size();
  const double xtol = settings.xtol, seeing = settings.seeing;
  for (size_t j = 0; j < nc; ++j) {
    if (!sols[j].ok) continue;
    for (size_t k = 0; k < j; ++k)
      if (sols[k].ok && std::hypot(sols[k].row[1] - sols[j].row[1], sols[k].row[2] - sols[j].row[2]) <= xtol) {
        sols[j].ok = false;
        break;
      }
    if (sols[j].ok) polish_solution(sols[j], u, v);
  }

  // Weighted sums of merged rows: columns 1, 2, 4..8 times |mu|, column 3 the signed
  // total; column 4 holds the Fermat delay tau.
  struct Acc {
    double w[10];
    bool merged;
  };
  std::vector<Acc> acc(nc);
  std::vector<size_t> kept;
  for (size_t j = 0; j < nc; ++j) {
    if (!sols[j].ok) continue;
    const double* r = sols[j].row;
    const double am = std::fabs(r[3]);
    const double tau = ((r[1] - u) * (r[1] - u) + (r[2] - v) * (r[2] - v)) / 2.0 - r[4];
    Acc& a = acc[j];
    a.merged = false;
    for (int k = 1; k <= 8; ++k) a.w[k] = r[k] * am;
    a.w[3] = r[3];
    a.w[4] = tau * am;
    if (seeing > xtol) {
      // Nearest earlier image (its current weighted mean), the first of equal distances.
      double dbest = 1e8;
      size_t kbest = nc;
      for (size_t k : kept) {
        const double wk = std::fabs(acc[k].w[3]);
        const double d = std::hypot(acc[k].w[1] / wk - r[1], acc[k].w[2] / wk - r[2]);
        if (d < dbest) {
          dbest = d;
          kbest = k;
        }
      }
      if (kbest != nc && dbest <= seeing) {
        Acc& b = acc[kbest];
        for (int k : {1, 2, 4, 5, 6, 7, 8}) b.w[k] += a.w[k];
        b.w[3] = (b.w[3] >= 0 ? 1.0 : -1.0) * (std::fabs(b.w[3]) + am);
        b.merged = true;
        continue;
      }
    }
    kept.push_back(j);
  }

  n = static_cast<int>(kept.size());
  list.clear();
  if (n == 0) return;
  list.reset(1, n, 1, 9);
  for (int i = 1; i <= n; ++i) {
    const size_t j = kept[static_cast<size_t>(i - 1)];
    const Acc& a = acc[j];
    if (!a.merged) {
      for (int k = 1; k <= 9; ++k) list[i][k] = sols[j].row[k];
      continue;
    }
    const double wk = std::fabs(a.w[3]);
    const double x = a.w[1] / wk, y = a.w[2] / wk;
    list[i][1] = x;
    list[i][2] = y;
    list[i][3] = a.w[3];
    list[i][4] = ((x - u) * (x - u) + (y - v) * (y - v)) / 2.0 - a.w[4] / wk;
    for (int k = 5; k <= 8; ++k) list[i][k] = a.w[k] / wk;
    list[i][9] = 1.0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

int intriangle(double u1, double v1, double u2, double v2, double u3, double v3, double qu, double qv) {
  const double xt2 = settings.xtol * settings.xtol;
  auto d2 = [&](double a, double b) { return (a - qu) * (a - qu) + (b - qv) * (b - qv); };
  if (d2(u1, v1) < xt2) return 1;
  if (d2(u2, v2) < xt2) return 2;
  if (d2(u3, v3) < xt2) return 3;
  auto sgn = [](double c) { return std::fabs(c) < 1e-12 ? 0 : (c > 0 ? 1 : -1); };
  const int s12 = sgn((u1 - qu) * (v2 - qv) - (v1 - qv) * (u2 - qu));
  const int s23 = sgn((u2 - qu) * (v3 - qv) - (v2 - qv) * (u3 - qu));
  const int s31 = sgn((u3 - qu) * (v1 - qv) - (v3 - qv) * (u1 - qu));
  if (s12 != 0 && s12 == s23 && s23 == s31) return 9;
  if (s12 == 0 && s23 != 0 && s23 == s31) return -3;
  if (s23 == 0 && s12 != 0 && s12 == s31) return -1;
  if (s31 == 0 && s12 != 0 && s12 == s23) return -2;
  return 0;
}

bool ingalcore(int t) {
  if (settings.omitcore <= 0.0) return false;
  const triangulateio& m = TWtri.out;
  const int na = m.numberofpointattributes;
  for (int k = 0; k < 3; ++k)
    if (m.pointattributelist[static_cast<size_t>(m.trianglelist[3 * t + k]) * na + kAttrPar] == -2.0) return true;
  return false;
}

bool has_central_image(ClassId cid, double al) {
  switch (cid) {
    case CLS_monopole:
    case CLS_mpole:
    case CLS_clus3:
    case CLS_fourmode:
    case CLS_nonpar:
    case CLS_ArnoldADE:
    case CLS_ptmass:
    case CLS_jaffe:
    case CLS_jaffeT:
    case CLS_tsis:
      return false;
    case CLS_nfwcusp:
    case CLS_nfwcuspT:
    case CLS_cusp:
    case CLS_cuspT:
      return al < 2.0;
    case CLS_nuker:
      return al < 1.0;
    case CLS_tpow:
    case CLS_boxypot:
      return al > 1.0;
    default:
      return true;
  }
}

void mesh_changed() { centre_tiles_current = false; }

namespace {

// Marks the mesh vertices at the components' centres (vertex_centre), finds the centre
// tiles of the current mesh (see centre_tiles) and empties the kept subdivision of the
// tiles at a centre (split_nodes): once per mesh and model, at its first search.
void find_centre_tiles() {
  centre_tiles_current = true;
  centre_tiles.clear();
  split_nodes.clear();
  const triangulateio& m = TWtri.out;
  const size_t ntri = static_cast<size_t>(std::max(m.numberoftriangles, 0));
  centre_tile_flag.assign(ntri, 0);
  split_root.assign(ntri, -1);
  vertex_centre.assign(static_cast<size_t>(std::max(m.numberofpoints, 0)), 0);
  if (core_centres.empty() || m.numberofpointattributes <= kAttrPar) return;
  bool any = false;
  for (const CoreCentre& c : core_centres)
    for (int i = 0; i < m.numberofpoints; ++i)
      if (m.pointlist[2 * static_cast<size_t>(i)] == c.x && m.pointlist[2 * static_cast<size_t>(i) + 1] == c.y) {
        vertex_centre[static_cast<size_t>(i)] = c.at_centre ? kFiniteCentre : kDivergentCentre;
        any = true;
      }
  if (!any || !TWcat.built || TWcat.ntri != m.numberoftriangles) return;
  const int na = m.numberofpointattributes;
  for (int t = 0; t < m.numberoftriangles; ++t) {
    const int* tv = &m.trianglelist[3 * static_cast<size_t>(t)];
    const unsigned char* at = vertex_centre.data();
    if (!(at[tv[0]] | at[tv[1]] | at[tv[2]])) continue;
    if (TWcat.fold[static_cast<size_t>(t)] == kFoldStraddle) continue;
    Vtx w[3];
    for (int k = 0; k < 3; ++k) {
      const size_t i = static_cast<size_t>(tv[k]);
      w[k].x = m.pointlist[2 * i];
      w[k].y = m.pointlist[2 * i + 1];
      w[k].det = 1.0 / m.pointattributelist[i * na + kAttrMu];
      w[k].par = static_cast<int>(m.pointattributelist[i * na + kAttrPar]);
      core_vertex(w[k], at[i]);
    }
    if (!straddles(w[0], w[1], w[2])) continue;
    centre_tiles.push_back(t);
    centre_tile_flag[static_cast<size_t>(t)] = 1;
  }
}

}  // namespace

void record_mass_centres() {
  mass_x.clear();
  mass_y.clear();
  core_centres.clear();
  for (int i = 1; i <= TWgal.NGALMAX; ++i) {
    if (!TWgal.active(i) || TWgal.p[i][1] == 0.0) continue;
    switch (TWgal.cid(i)) {
      // No mass about a centre: empty rows, placeholders, a uniform sheet, shear terms.
      case CLS_NONE:
      case CLS_UNKNOWN:
      case CLS_ring:
      case CLS_register:
      case CLS_LOSshr:
      case CLS_convrg:
      case CLS_intshr:
      case CLS_foldcaus:
        continue;
      default:
        break;
    }
    mass_x.push_back(TWgal.p[i][2]);
    mass_y.push_back(TWgal.p[i][3]);
    // A central image: where the component's deflection tends to 0 at its centre, from the
    // centre itself where its convergence is finite there, else from just off it (the
    // evaluator's divergent centres, and a general table, which holds no radius 0).
    const ClassId cid = TWgal.cid(i);
    const double al = TWgal.p[i][10];
    if (!has_central_image(cid, al)) continue;
    CurrentComponent comp;
    comp.b = TWgal.p[i][1];
    comp.ep = TWgal.p[i][4];
    comp.aa = TWgal.p[i][9];
    comp.al = al;
    const int kind = centre_diverges(cid, comp) || cid == CLS_tab ? 2 : 1;  // 1 finite, 2 divergent
    bool merged = false;
    for (CoreCentre& c : core_centres)
      if (c.x == TWgal.p[i][2] && c.y == TWgal.p[i][3]) {
        c.at_centre = c.at_centre && kind == 1;
        merged = true;
      }
    if (!merged) core_centres.push_back({TWgal.p[i][2], TWgal.p[i][3], kind == 1});
  }
  centre_tiles_current = false;
  divergent_core_centres = false;
  for (const CoreCentre& c : core_centres) divergent_core_centres = divergent_core_centres || !c.at_centre;
  core_octants.assign(mass_x.size(), 0);
}

bool any_divergent_core_centre() { return divergent_core_centres; }

std::vector<std::pair<double, double>> central_image_centres() {
  std::vector<std::pair<double, double>> c;
  c.reserve(core_centres.size());
  for (const CoreCentre& k : core_centres) c.emplace_back(k.x, k.y);
  return c;
}

bool at_divergent_core_centre(double x, double y) {
  for (const CoreCentre& c : core_centres)
    if (!c.at_centre && c.x == x && c.y == y) return true;
  return false;
}

bool at_core_centre(double x, double y) {
  for (const CoreCentre& c : core_centres)
    if (c.x == x && c.y == y) return true;
  return false;
}

bool any_core_centre() { return !core_centres.empty(); }

void setfinsrc(int i, int move, double u, double v) {
  if (i < 1 || i > TWsrc.Nsource)
    fatal(strformat("source index %d is out of range (1 to %d)", i, TWsrc.Nsource));
  settings.isource = i;
  if (move != 0) {
    TWsrc.srcparms[i][2] = u;
    TWsrc.srcparms[i][3] = v;
  }
  TWcursrc.usefinsrc = TWsrc.srcID[i] == "ptsrc" ? 0 : 1;
}

void find_img(int& n, Mat& list, double u, double v) {
  setfinsrc(settings.isource, 1, u, v);
  if (TWcursrc.usefinsrc == 0) {
    find_img_ptsrc(n, list, u, v);
    check_image_count(n, list, u, v);
  } else if (TWcursrc.usefinsrc == 1) {
    find_img_finsrc(n, list, u, v);
  } else {
    fatal("unknown value of usefinsrc flag");
  }
}

void find_img_ptsrc(int& n, Mat& list, double u, double v) {
  n = 0;
  list.clear();
  Search s;
  s.u = u;
  s.v = v;
  s.f = TWmod.scale;
  s.scaled = std::fabs(s.f - 1.0) > 1e-6;
  s.keep_splits = !s.scaled && !clumps_in_lens();
  const triangulateio& m = TWtri.out;
  const SourceTileCatalog& cat = TWcat;
  const bool usable = cat.built && cat.ntri == m.numberoftriangles && cat.nvert == m.numberofpoints &&
                      m.numberofpointattributes > kAttrPar;

  // Range test: the search range of the catalogue (the source range of the grid nodes,
  // widened to the caustics and the caps beyond the outer ring), or under a scale factor
  // the range of the scaled source positions of the mesh vertices, critical points and
  // cap points.
  double umin = TWgrid.umin, umax = TWgrid.umax, vmin = TWgrid.vmin, vmax = TWgrid.vmax;
  if (!s.scaled && usable) {
    umin = std::min(umin, cat.su0);
    umax = std::max(umax, cat.su1);
    vmin = std::min(vmin, cat.sv0);
    vmax = std::max(vmax, cat.sv1);
  }
  if (s.scaled && usable) {
    umin = vmin = 1e300;
    umax = vmax = -1e300;
    const int na = m.numberofpointattributes;
    for (int i = 0; i < m.numberofpoints; ++i) {
      const double x = m.pointlist[2 * i], y = m.pointlist[2 * i + 1];
      const double su = x - s.f * (x - m.pointattributelist[static_cast<size_t>(i) * na + kAttrU]);
      const double sv = y - s.f * (y - m.pointattributelist[static_cast<size_t>(i) * na + kAttrV]);
      umin = std::min(umin, su);
      umax = std::max(umax, su);
      vmin = std::min(vmin, sv);
      vmax = std::max(vmax, sv);
    }
    auto widen = [&](double x, double y, double pu, double pv) {
      const double su = x - s.f * (x - pu), sv = y - s.f * (y - pv);
      if (!std::isfinite(su) || !std::isfinite(sv)) return;
      umin = std::min(umin, su);
      umax = std::max(umax, su);
      vmin = std::min(vmin, sv);
      vmax = std::max(vmax, sv);
    };
    for (int k = 1; k <= TWcrit.ncrit; ++k) {
      const double* cp = &TWcrit.crit[k][1];
      widen(cp[0], cp[1], cp[2], cp[3]);
    }
    for (const GridCap& cap : cat.caps)
      for (int q = 0; q < 3; ++q) widen(cap.x[q], cap.y[q], cap.u[q], cap.v[q]);
  }
  if (!(u >= umin && u <= umax && v >= vmin && v <= vmax)) {
    static RepeatedMessage outside_range;
    if (outside_range.first())
      outside_range.warn(strformat("source position %e %e is outside known source range; the grid may not hold every image: %s",
                                   u, v, grid_advice().c_str()));
    return;
  }
  if (!usable) {
    warning("the source catalogue does not match the current grid; no images found");
    return;
  }

  std::fill(core_octants.begin(), core_octants.end(), 0);
  if (!centre_tiles_current) find_centre_tiles();
  if (!s.scaled) {
    const CatCell cell =
        cat_cell_lists(cat_cell(u, cat.cat_u0, cat.cat_du, cat.ncat), cat_cell(v, cat.cat_v0, cat.cat_dv, cat.ncat));
    // The tiles at a centre whose critical curves the catalogue does not see are searched
    // for every source (their own test of the widened box is quick).
    const bool centres = centre_tile_flag.size() == static_cast<size_t>(m.numberoftriangles);
    for (const int* t = cell.tile; t != cell.tile_end; ++t)
      if (!centres || !centre_tile_flag[static_cast<size_t>(*t)]) process_tile(s, *t);
    if (centres)
      for (const int t : centre_tiles) process_tile(s, t);
    for (const int* k = cell.cap; k != cell.cap_end; ++k) process_cap(s, *k);
  } else {
    // Under a scale factor every tile moves by (1 - f) times its deflection, so any tile
    // may reach the source: all are tested with their scaled source triangles.
    cat_vertex_adjacency();
    s.vdet.assign(static_cast<size_t>(m.numberofpoints), NAN);
    s.vpar.assign(static_cast<size_t>(m.numberofpoints), -1);
    for (int t = 0; t < m.numberoftriangles; ++t) process_tile(s, t);
    for (int k = 0; k < static_cast<int>(cat.caps.size()); ++k) process_cap(s, k);
  }
  // No candidate from the tiles still leaves the central search (refine_img): every lens
  // of finite mass has an image of every source.
  std::vector<Candidate> cands;
  cands.reserve(s.primary.size() + s.extra.size());
  cands.insert(cands.end(), s.primary.begin(), s.primary.end());
  cands.insert(cands.end(), s.extra.begin(), s.extra.end());
  refine_img(cands, u, v, n, list);
}

// ---------------------------------------------------------------------------------------

void pot2tdel(int n, Mat& list, int shift, double u, double v) {
  if (n <= 0) return;
  const double g = std::fabs(settings.tscale - 1.0) > 0.001 ? settings.tscale / settings.hval : 1.0;
  for (int i = 1; i <= n; ++i) {
    const double dx = list[i][1] - u, dy = list[i][2] - v;
    list[i][4] = ((dx * dx + dy * dy) / 2.0 - list[i][4]) * g;
  }
  if (shift != 0) {
    double tmin = list[1][4];
    for (int i = 2; i <= n; ++i) tmin = std::min(tmin, list[i][4]);
    for (int i = 1; i <= n; ++i) list[i][4] -= tmin;
  }
  Vec key(1, n);
  for (int i = 1; i <= n; ++i) key[i] = list[i][4];
  LVec idx(1, n);
  indexx(n, key, idx);
  Mat sorted(1, n, 1, 9);
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 9; ++k) sorted[i][k] = list[idx[i]][k];
  list = std::move(sorted);
}

void tdel2pot(int n, Mat& list, double u, double v) {
  if (n <= 0) return;
  const double g = std::fabs(settings.tscale - 1.0) > 0.001 ? settings.tscale / settings.hval : 1.0;
  for (int i = 1; i <= n; ++i) {
    const double dx = list[i][1] - u, dy = list[i][2] - v;
    list[i][4] = (dx * dx + dy * dy) / 2.0 - list[i][4] / g;
  }
}

void pert_img(int& n, Mat& list, double u, double v, double d) {
  if (settings.clumpmode != 2 || n <= 0) return;
  TWclump.useclumps = 1;
  if (d < 0.0) {
    const int n1 = std::abs(settings.ngrid1);
    const double levels = std::pow(2.0, settings.maxlev - 1);
    d = n1 > 0 ? 2.0 * settings.gridhi1 * settings.rscale / (n1 * levels) : 0.0;
  }
  std::vector<Solution> sols(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    Candidate c;
    c.square = true;
    c.x0 = list[i][1];
    c.y0 = list[i][2];
    c.half = d > 0.0 ? d : settings.xtol;
    // The image keeps its kind: a solution outside the square is taken when it has the
    // parity of the unperturbed image.
    c.par[0] = lens_parity(list[i][5], list[i][6], list[i][7], list[i][8]);
    Solution& s = sols[static_cast<size_t>(i - 1)];
    s.ok = src2img(c, u, v, s);
  }
  // Drop an earlier image when a later one of the same magnification sign lies within
  // 2 min(0.001, xtol) of it.
  const double close = 2.0 * std::min(0.001, settings.xtol);
  for (int i = 0; i < n; ++i) {
    if (!sols[static_cast<size_t>(i)].ok) continue;
    const double* a = sols[static_cast<size_t>(i)].row;
    for (int j = i + 1; j < n; ++j) {
      const Solution& b = sols[static_cast<size_t>(j)];
      if (!b.ok) continue;
      if (std::hypot(a[1] - b.row[1], a[2] - b.row[2]) < close && (a[3] > 0.0) == (b.row[3] > 0.0)) {
        sols[static_cast<size_t>(i)].ok = false;
        break;
      }
    }
  }
  int m = 0;
  for (Solution& s : sols) {
    if (s.ok) polish_solution(s, u, v);
    m += s.ok ? 1 : 0;
  }
  Mat out;
  if (m > 0) {
    out.reset(1, m, 1, 9);
    int r = 0;
    for (const Solution& s : sols) {
      if (!s.ok) continue;
      ++r;
      for (int k = 1; k <= 9; ++k) out[r][k] = s.row[k];
    }
  }
  n = m;
  list = std::move(out);
  TWclump.useclumps = 0;
}
