// Microlensing: magnification maps by inverse ray shooting, the map of a point mass with
// convergence and shear, light curves along straight tracks, and cuts through stored maps.
//
// Sources: inverse ray shooting as in Kayser, Refsdal & Stabell 1986, A&A 166, 36; the
// point mass with convergence and shear of Chang & Refsdal 1979, Nature 282, 561.
#include "imageplane/microlensing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "imageplane/grid.h"
#include "imageplane/images.h"
#include "imageplane/sbmap.h"
#include "imageplane/source_models.h"
#include "io/arrayfile.h"
#include "io/imcommands.h"
#include "io/outfile.h"
#include "io/qvmfile.h"
#include "models/component.h"
#include "models/evaluator.h"
#include "models/model_set.h"
#include "models/registry.h"
#include "models/substructure.h"
#include "numeric/constants.h"
#include "numeric/interp.h"
#include "shell/argcheck.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"

// Builds microlensing magnification maps by inverse ray shooting: rays are scattered at random
// over the triangles of the model's grid, taken to the source plane and counted in source pixels,
// and the counts are scaled into magnifications by the ray density. When rays are shot exactly and
// the model's only point masses are plain ones, PtmassField gathers those stars so rays are
// deflected in blocks. OtherComponentsOnly swaps the global component table for one holding only
// the remaining components while those are added through potdefmag, and restores it on
// destruction. rayshoot runs a counting pass first and then Nwrite shooting passes, each writing
// the map so far. The other commands build the analytic point-lens map, light curves along
// straight tracks, cuts and statistics through stored maps, and areas above magnification
// thresholds; TWshoot holds the state of the ray shooter.
RayShootState TWshoot;

namespace {

// next_ray prints the stage count as 1e-7 times the expected total, which matches this value.
constexpr long kRaysPerStage = 10000000;  // rays between two progress lines
// magmapP stops refining a pixel once this many points are summed; its warning text quotes the
// same figure.
constexpr double kMagmapMaxPoints = 1e7;  // random points per pixel at most

// Pixel index of coordinate w in the window [lo, hi) of n pixels of size d; w is inside
// the window. Rounding can put a ray just below the upper edge one pixel past the last:
// it is reported and counted in the last pixel.
inline int pixel_index(double w, double lo, double hi, double d, int n, char axis) {
  // The argument is never negative because collect has already checked w >= lo, so truncation acts
  // as floor. Example: lo = -0.5, d = 1, n = 3 gives w = 0.2 -> p = 1 and w = 2.49 -> p = 3.
  int p = static_cast<int>((w - lo) / d) + 1;
  if (p > n) {
    std::printf("QVM weird %c %.12e %d : %.12e %.12e %d\n", axis, w, p, lo, hi, n);
    std::fflush(stdout);
    p = n;
  }
  return p;
}

// Adds a ray at (u, v) to the counts when it falls in the window.
inline void collect(RayShootState& s, double u, double v) {
  // The window is half open. Rays that fall outside are dropped, but they have already advanced
  // the ray counter. The magnification scale comes from the ray density, not from the rays kept,
  // so dropping them does not bias it.
  if (u < s.shoot_ulo || u >= s.shoot_uhi || v < s.shoot_vlo || v >= s.shoot_vhi) return;
  const int p = pixel_index(u, s.shoot_ulo, s.shoot_uhi, s.shoot_du, s.shoot_nu, 'u');
  const int q = pixel_index(v, s.shoot_vlo, s.shoot_vhi, s.shoot_dv, s.shoot_nv, 'v');
  // shoot_dat is indexed from 1, as set up by init_rayshoot.
  s.shoot_dat[p][q] += 1.0;
}

// Advances the ray counter (a progress line every kRaysPerStage rays) and draws the
// barycentric weights of the next ray, uniform over a triangle.
inline void next_ray(RayShootState& s, ShootCounters& c, double& a, double& b, double& cc) {
  // The counter lives in ShootCounters, so the stage count carries across triangles and across the
  // Nwrite passes.
  if (++c.counter >= kRaysPerStage) {
    c.counter = 0;
    ++c.step;
    if (!quietflag) qprintf("rayshoot: step %d of %.0f\n", c.step, 1e-7 * c.total);
  }
  // Positions come from shoot_rseed and ray counts from shoot_pseed. The counting pass draws no
  // positions, so it leaves this stream where it started.
  a = ran2(s.shoot_rseed);
  b = ran2(s.shoot_rseed);
  // The draws cover the unit square. Points above the diagonal a + b = 1 are reflected through its
  // centre, which makes (a, b, 1 - a - b) uniform over the triangle. Example: a = 0.7, b = 0.6
  // becomes a = 0.3, b = 0.4, cc = 0.3.
  if (a + b > 1.0) {
    a = 1.0 - a;
    b = 1.0 - b;
  }
  cc = 1.0 - a - b;
}

// Exact rays of one triangle deflected in blocks: the rays drawn in order, the point
// masses summed over the block, the other components through potdefmag.
void shoot_blocks(RayShootState& s, ShootCounters& c, long nray, double x1, double y1, double x2, double y2,
                  double x3, double y3) {
  // Rays are drawn in the same order as on the scalar path; only the deflection is batched.
  constexpr int kBlock = 256;
  double px[kBlock], py[kBlock], ax[kBlock], ay[kBlock];
  for (long done = 0; done < nray;) {
    const int m = static_cast<int>(std::min<long>(kBlock, nray - done));
    for (int r = 0; r < m; ++r) {
      double a, b, cc;
      next_ray(s, c, a, b, cc);
      px[r] = a * x1 + b * x2 + cc * x3;
      py[r] = a * y1 + b * y2 + cc * y3;
    }
    // deflect overwrites ax and ay with the star deflections. px and ax are distinct arrays, as
    // its __restrict pointers require.
    s.field.deflect(m, px, py, ax, ay);
    // While the block path runs, do_rayshoot keeps an OtherComponentsOnly alive. potdefmag
    // therefore sums only the non-star components, and adding them here gives the total
    // deflection.
    if (s.field.others)
      for (int r = 0; r < m; ++r) {
        double pot, ox, oy, xx, yy, xy, yx;
        potdefmag(px[r], py[r], pot, ox, oy, xx, yy, xy, yx);
        ax[r] += ox;
        ay[r] += oy;
      }
    // This applies the lens equation: the source position is the image position minus the
    // deflection.
    for (int r = 0; r < m; ++r) collect(s, px[r] - ax[r], py[r] - ay[r]);
    done += m;
  }
}

// Magnification value m written as log10(m/mu0), -9 where m/mu0 < 1e-9.
double relative_mag(double m, double mu0) { return m / mu0 >= 1e-9 ? std::log10(m / mu0) : -9.0; }

// The array-file type word i of a command (word 0 names the command), once check_code_word
// has passed it.
int type_word(const WordArray& w, int i) { return w.finite_int(i, w[0]); }

// The map window of rayshoot and magmapP: x lo, hi, # steps (words 1-3), y lo, hi, # steps
// (words 4-6), the output file (7) and its type (8).
struct MapWindow {
  double xlo, xhi;
  int nx;
  double ylo, yhi;
  int ny;
  std::string file;
  int type;
};

// The names under which the step counts and the file type are checked.
struct WindowNames {
  const char* xsteps;
  const char* ysteps;
  const char* type;
};

// Reads the window, both step counts at least min_steps; false, after the checks' warning,
// when a count or the type is not usable.
bool read_map_window(const WordArray& words, const char* cmd, WindowNames names, int min_steps, MapWindow& m) {
  // All counts and the type are checked before any value is read, so a refusal leaves m unset.
  if (!checksteps(words[3], names.xsteps, min_steps, 0)) return false;
  if (!checksteps(words[6], names.ysteps, min_steps, 0)) return false;
  if (!check_code_word(words, 8, names.type)) return false;
  if (!checktype(words[8], names.type)) return false;
  m.xlo = words.finite(1, cmd);
  m.xhi = words.finite(2, cmd);
  m.ylo = words.finite(4, cmd);
  m.yhi = words.finite(5, cmd);
  // These are the same words checked above, now converted; min_steps is 2 for rayshoot, whose
  // pixel size divides by n - 1.
  m.nx = words.usable(3, "number of steps", min_steps, kCountLimit);
  m.ny = words.usable(6, "number of steps", min_steps, kCountLimit);
  check_grid_points(cmd, m.nx, m.ny);
  m.file = words[7];
  m.type = type_word(words, 8);
  check_file_type(m.type);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Point masses summed in blocks

bool PtmassField::build() {
  // All lists are cleared so each call reflects the current component table.
  x.clear();
  y.clear();
  b2.clear();
  rows.clear();
  other_rows.clear();
  others = false;
  const ClumpState& cs = TWclump;
  // Any clump list, saved substructure or clump entry with a positive type sends rays to the
  // scalar path.
  bool clumps = cs.clump_list_n > 0 || cs.subsaveN > 0;
  for (long j = cs.clumpdat.lo(); j <= cs.clumpdat.hi() && !cs.clumpdat.empty(); ++j)
    if (cs.clumpdat[j].type > 0) clumps = true;
  // The block path is refused under any of these settings: line of sight, a scale other than 1, a
  // line-of-sight matrix, a track mode, a changed ellipse setting, passes, or clumps.
  // lens_to_source then does the work instead.
  if (LOS.on || TWmod.scale != 1.0 || TWmod.has_losmat || TWtrack.track_mode != 0 || ellipse != ellipse1 ||
      TWgal.npass_ > 0 || clumps)
    return false;
  for (int j = 1; j <= TWgal.NGALMAX; ++j) {
    if (!TWgal.active(j) || TWgal.cid(j) == CLS_NONE) continue;
    // initgal loads row j into cur, and the test below reads it from there.
    initgal(j);
    // A point mass joins the stars only when ep, gm, gc and gs are all zero. Any other active
    // component goes to other_rows, to be evaluated through potdefmag.
    if (TWgal.cid(j) == CLS_ptmass && cur.ep == 0.0 && cur.gm == 0.0 && cur.gc == 0.0 && cur.gs == 0.0) {
      x.push_back(cur.xg);
      y.push_back(cur.yg);
      // b squared is stored so that a star's deflection is b^2 (x - xg)/r^2 with no further
      // product.
      b2.push_back(cur.b * cur.b);
      rows.push_back(j);
    } else {
      other_rows.push_back(j);
    }
  }
  // The loop leaves cur on the last row it loaded, so row 1 is reloaded.
  if (TWgal.NGALMAX >= 1) initgal(1);
  // With no stars the block path is not taken, and the other rows are dropped so that others stays
  // false.
  if (rows.empty()) other_rows.clear();
  others = !other_rows.empty();
  return !rows.empty();
}

namespace {

// The deflection factor b^2/r^2 of one star, 0 at its centre, written without a branch (so
// that the loops run on vectors): the divisor there is 1 and the factor 0.
inline double star_factor(double bb, double r2) {
  // Example: bb = 1 and r2 = 4 give 0.25. With r2 = 0 the flag is 1, so the result is 1/1 * 0 = 0.
  const double at_centre = static_cast<double>(r2 == 0.0);
  return bb / (r2 + at_centre) * (1.0 - at_centre);
}

}  // namespace

void PtmassField::deflect(int n, const double* px, const double* py, double* ax, double* ay) const {
  double* __restrict gx = ax;
  double* __restrict gy = ay;
  const double* __restrict qx = px;
  const double* __restrict qy = py;
  // Outputs are zeroed first, so the function overwrites rather than accumulates.
  for (int r = 0; r < n; ++r) gx[r] = gy[r] = 0.0;
  const size_t m = rows.size();
  size_t k = 0;
  // Two stars per sweep over the rays, added one after the other (component order).
  for (; k + 1 < m; k += 2) {
    const double cx1 = x[k], cy1 = y[k], bb1 = b2[k];
    const double cx2 = x[k + 1], cy2 = y[k + 1], bb2 = b2[k + 1];
    for (int r = 0; r < n; ++r) {
      const double dx1 = qx[r] - cx1, dy1 = qy[r] - cy1;
      const double dx2 = qx[r] - cx2, dy2 = qy[r] - cy2;
      const double g1 = star_factor(bb1, dx1 * dx1 + dy1 * dy1);
      const double g2 = star_factor(bb2, dx2 * dx2 + dy2 * dy2);
      // The sum is formed as if the two stars were added in turn, so pairing them does not change
      // the rounding.
      gx[r] = (gx[r] + g1 * dx1) + g2 * dx2;
      gy[r] = (gy[r] + g1 * dy1) + g2 * dy2;
    }
  }
  // When the number of stars is odd, one star is left over here.
  for (; k < m; ++k) {
    const double cx = x[k], cy = y[k], bb = b2[k];
    for (int r = 0; r < n; ++r) {
      const double dx = qx[r] - cx, dy = qy[r] - cy;
      const double g = star_factor(bb, dx * dx + dy * dy);
      gx[r] += g * dx;
      gy[r] += g * dy;
    }
  }
}

OtherComponentsOnly::OtherComponentsOnly(const PtmassField& f) {
  // With no other components the table is left alone and swapped_ stays false, so the destructor
  // does nothing.
  if (!f.others) return;
  // full_ keeps the whole table; TWgal becomes a fresh table holding only the other rows.
  full_ = std::move(TWgal);
  swapped_ = true;
  TWgal = GalaxyTable();
  const int n = static_cast<int>(f.other_rows.size());
  TWgal.allocate(n);
  // Rows are renumbered 1..n in the order of other_rows. Each copies its name, its ten parameters,
  // six position entries, z and the reference settings.
  for (int i = 1; i <= n; ++i) {
    const int j = f.other_rows[static_cast<size_t>(i - 1)];
    setID(i, full_.rows_[static_cast<size_t>(j)].name);
    for (int k = 1; k <= 10; ++k) setp(i, k, full_.p[j][k]);
    for (int k = 1; k <= 6; ++k) TWgal.pos[i][k] = full_.pos[j][k];
    TWgal.z[i] = full_.z[j];
    TWgal.refon[i] = full_.refon[j];
    TWgal.refflag[i] = full_.refflag[j];
  }
  TWgal.count = n;
}

OtherComponentsOnly::~OtherComponentsOnly() {
  if (!swapped_) return;
  // The full table comes back, and cur is reset and reloaded from row 1 so that it no longer
  // describes a row of the reduced table.
  TWgal = std::move(full_);
  cur = CurrentComponent();
  if (TWgal.NGALMAX >= 1) initgal(1);
}

// ---------------------------------------------------------------------------------------
// Ray shooting

void init_rayshoot(RayShootState& s, double ulo, double uhi, int nu, double vlo, double vhi, int nv, long seed) {
  s.shoot_nu = nu;
  s.shoot_nv = nv;
  // nu and nv must be at least 2. Pixel centres lie at ulo + (p - 1) du.
  s.shoot_du = (uhi - ulo) / (nu - 1);
  s.shoot_dv = (vhi - vlo) / (nv - 1);
  // The window reaches half a pixel beyond the outer centres. Example: ulo = 0, uhi = 1, nu = 3
  // gives du = 0.5 and a window of [-0.25, 1.25).
  s.shoot_ulo = ulo - 0.5 * s.shoot_du;
  s.shoot_uhi = uhi + 0.5 * s.shoot_du;
  s.shoot_vlo = vlo - 0.5 * s.shoot_dv;
  s.shoot_vhi = vhi + 0.5 * s.shoot_dv;
  s.shoot_dat.reset(1, nu, 1, nv);
  s.shoot_dat.fill(0.0);
  s.shoot_tmp.reset(1, nu, 1, nv);
  s.shoot_tmp.fill(0.0);
  // Both streams start from the same seed here; rayshoot then restarts shoot_rseed from its own
  // setting.
  s.shoot_pseed.restart(seed);
  s.shoot_rseed.restart(seed);
}

void do_rayshoot(RayShootState& s, int shoot_rays, int interpolate, ShootCounters& c, double density) {
  // The block path needs rays actually shot, no interpolation, permission in s and at least one
  // star. The counting pass therefore never builds the field.
  s.use_blocks = shoot_rays && !interpolate && s.allow_blocks && s.field.build();
  std::optional<OtherComponentsOnly> off;
  // The component table stays swapped for every triangle of this pass and is restored when off
  // goes out of scope on return.
  if (s.use_blocks) off.emplace(s.field);
  const triangulateio& m = TWtri.out;
  const int na = m.numberofpointattributes;
  for (int t = 0; t < m.numberoftriangles; ++t) {
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (int k = 0; k < 3; ++k) {
      // Each point carries na attributes, and the first two are its source-plane u and v.
      const size_t a = static_cast<size_t>(m.trianglelist[3 * static_cast<size_t>(t) + k]) * na;
      const double u = m.pointattributelist[a], v = m.pointattributelist[a + 1];
      umin = std::min(umin, u);
      umax = std::max(umax, u);
      vmin = std::min(vmin, v);
      vmax = std::max(vmax, v);
    }
    // Triangles are skipped when the box around their vertices' source positions misses the
    // window. Skipped triangles draw no Poisson count and add nothing to c.total.
    if (umin < s.shoot_uhi && umax > s.shoot_ulo && vmin < s.shoot_vhi && vmax > s.shoot_vlo)
      do_trishoot(t, s, shoot_rays, interpolate, c, density);
  }
}

void do_trishoot(int t, RayShootState& s, int shoot_rays, int interpolate, ShootCounters& c, double density) {
  const triangulateio& m = TWtri.out;
  const int na = m.numberofpointattributes;
  const size_t i1 = static_cast<size_t>(m.trianglelist[3 * static_cast<size_t>(t)]);
  const size_t i2 = static_cast<size_t>(m.trianglelist[3 * static_cast<size_t>(t) + 1]);
  const size_t i3 = static_cast<size_t>(m.trianglelist[3 * static_cast<size_t>(t) + 2]);
  const double x1 = m.pointlist[2 * i1], y1 = m.pointlist[2 * i1 + 1];
  const double x2 = m.pointlist[2 * i2], y2 = m.pointlist[2 * i2 + 1];
  const double x3 = m.pointlist[2 * i3], y3 = m.pointlist[2 * i3 + 1];
  // This is the image-plane area, half the absolute cross product of two edges.
  const double area = 0.5 * std::fabs((x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1));
  // The ray count is Poisson with mean density times area, so the expected number of rays is
  // proportional to image-plane area.
  const double k = poidev(density * area, s.shoot_pseed);
  if (!shoot_rays) {
    // In the counting pass only the drawn count is summed; no position is drawn.
    c.total += k;
    return;
  }
  const double u1 = m.pointattributelist[i1 * na], v1 = m.pointattributelist[i1 * na + 1];
  const double u2 = m.pointattributelist[i2 * na], v2 = m.pointattributelist[i2 * na + 1];
  const double u3 = m.pointattributelist[i3 * na], v3 = m.pointattributelist[i3 * na + 1];
  const long nray = static_cast<long>(k);
  if (s.use_blocks) {
    shoot_blocks(s, c, nray, x1, y1, x2, y2, x3, y3);
    return;
  }
  for (long r = 0; r < nray; ++r) {
    double a, b, cc;
    next_ray(s, c, a, b, cc);
    double u, v;
    // With interpolation, the source position is the affine blend of the vertices' stored source
    // positions instead of an exact lens_to_source call.
    if (interpolate) {
      u = a * u1 + b * u2 + cc * u3;
      v = a * v1 + b * v2 + cc * v3;
    } else {
      lens_to_source(a * x1 + b * x2 + cc * x3, a * y1 + b * y2 + cc * y3, u, v);
    }
    collect(s, u, v);
  }
}

void rayshoot(const WordArray& words) {
  const int nw = words.own_count();
  const char* cmd = "rayshoot";
  MapWindow m;
  if (!read_map_window(words, cmd, {"u steps", "v steps", "filetype"}, 2, m)) return;
  const auto& [ulo, uhi, nu, vlo, vhi, nv, file, type] = m;
  // Nray1 is the mean number of rays a source pixel receives at magnification 1.
  const double nray1 = words.finite(9, cmd);
  const long nwrite = nw > 10 ? words.finite_integer(10, cmd) : 1;
  const int interpolate = nw > 11 ? (words.finite_integer(11, cmd) != 0 ? 1 : 0) : 0;
  // mu0 selects relative output only when it is at least 1e-4, as tested below.
  const double mu0 = nw > 12 ? words.finite(12, cmd) : 0.0;
  // A window without width, no rays or no stage would divide by zero.
  if (!(uhi > ulo) || !(vhi > vlo)) {
    refuse("rayshoot needs u hi > u lo and v hi > v lo");
    return;
  }
  if (!(nray1 > 0.0)) {
    refuse("rayshoot needs Nray1 > 0");
    return;
  }
  // Nray1 and Nwrite are counts: above the largest int they are refused as other counts are.
  if (nray1 > kIntWordLimit) {
    refuse(strformat("in rayshoot, %s is not a usable number of rays per pixel (above 0 to %ld)", words.c_str(9),
                     kIntWordLimit));
    return;
  }
  if (nwrite < 1) {
    refuse("rayshoot needs Nwrite >= 1");
    return;
  }
  if (nwrite > kIntWordLimit) {
    refuse(strformat("in rayshoot, %s is not a usable number of stages (1 to %ld)", words.c_str(10), kIntWordLimit));
    return;
  }
  require_model();
  // Rays are spread over the triangles of the grid: without one no ray is shot, and the
  // map written would claim a magnification of 0 everywhere.
  if (TWtri.out.numberoftriangles <= 0) {
    warning("rayshoot needs the grid of the model; none is built (set gridflag 1 and regrid)");
    return;
  }

  RayShootState& s = TWshoot;
  init_rayshoot(s, ulo, uhi, nu, vlo, vhi, nv, settings.shoot_pseed);
  s.shoot_rseed.restart(settings.shoot_rseed);
  // Rays per unit image-plane area. A source pixel with magnification mu draws rays from an image
  // area mu du dv, so it expects mu Nray1 rays.
  const double density = nray1 / (s.shoot_du * s.shoot_dv);

  if (!quietflag) qprintf("rayshoot: Running lots of light rays...\n");
  ShootCounters c;
  // The counting pass uses the full density, so c.total estimates the rays of all Nwrite stages
  // together.
  do_rayshoot(s, 0, interpolate, c, density);
  qprintf("rayshoot: expected number of rays approx %e\n", c.total);
  // A triangle's rays are counted in a long: a grid far wider than the window could ask
  // for more.
  if (!(c.total < 1e18))
    fatal(strformat("in rayshoot, Nray1 = %s asks for about %e rays over the grid, more than can be counted",
                    words.c_str(9), c.total));

  for (long i = 1; i <= nwrite; ++i) {
    // Each stage shoots 1/Nwrite of the rays and adds them to shoot_dat, so the map sharpens stage
    // by stage.
    do_rayshoot(s, 1, interpolate, c, density / static_cast<double>(nwrite));
    // After i of Nwrite stages a pixel expects (i/Nwrite) mu Nray1 rays. Example: Nray1 = 100,
    // Nwrite = 4, i = 2 and 100 rays give scale 0.02 and mu = 2.
    const double scale = static_cast<double>(nwrite) / (static_cast<double>(i) * nray1);
    for (int p = 1; p <= nu; ++p)
      for (int q = 1; q <= nv; ++q) s.shoot_tmp[p][q] = scale * s.shoot_dat[p][q];
    if (mu0 >= 1e-4) {
      qprintf("Writing relative magnifications, log10(mu/%e)\n", mu0);
      for (int p = 1; p <= nu; ++p)
        for (int q = 1; q <= nv; ++q) s.shoot_tmp[p][q] = relative_mag(s.shoot_tmp[p][q], mu0);
    } else {
      qprintf("Writing absolute magnifications.\n");
    }
    // The same file name is written after each stage with the map so far. A failed write ends the
    // stages early.
    if (!write_array(file, type, nu, nv, s.shoot_tmp)) break;
  }
  // The matrices live for one run.
  s.shoot_dat = Mat();
  s.shoot_tmp = Mat();
}

// ---------------------------------------------------------------------------------------
// Point-mass map

double ptmass_mag(double x, double y) {
  // This is the total magnification of a point lens for a source at distance sqrt(r2) in its own
  // Einstein radii. Example: r2 = 1 gives 3/sqrt(5) = 1.342. The value grows without bound as r2
  // approaches 0.
  const double r2 = x * x + y * y;
  return (r2 + 2.0) / std::sqrt(r2 * (r2 + 4.0));
}

void magmapP(const WordArray& words) {
  const int nw = words.own_count();
  const char* cmd = "magmapP";
  MapWindow m;
  if (!read_map_window(words, cmd, {"nx", "ny", "outtype"}, 1, m)) return;
  const auto& [xlo, xhi, nx, ylo, yhi, ny, file, type] = m;
  long nover = 1;
  double epsilon = 0.0;
  if (nw >= 11) {
    // Nover and epsilon are read only when both words are present; otherwise each pixel takes the
    // value at its centre.
    if (!checkint2(words[9], "Nover", 1, 99999)) return;
    nover = words.integer(9);
    epsilon = words.finite(10, cmd);
  }
  // One pixel along an axis has no extent to sample.
  const double dx = nx > 1 ? (xhi - xlo) / (nx - 1) : 0.0;
  const double dy = ny > 1 ? (yhi - ylo) / (ny - 1) : 0.0;
  RandomStream r(settings.seed);  // a local copy: the setting does not advance
  Mat map(1, nx, 1, ny);
  for (int i = 1; i <= nx; ++i) {
    if (!quietflag) qprintf("Step %d/%d\n", i, nx);
    const double x = setparm(nx, i, xlo, xhi);
    for (int j = 1; j <= ny; ++j) {
      const double y = setparm(ny, j, ylo, yhi);
      if (nover == 1) {
        map[i][j] = ptmass_mag(x, y);
        continue;
      }
      double sum = 0.0, sum2 = 0.0, n = 0.0, err = 0.0;
      // Batches until the error of the mean is small enough; one batch when epsilon is
      // not positive. Next to the lens the variance of mu diverges: stop at 1e7 points.
      for (;;) {
        for (long k = 0; k < nover; ++k) {
          const double a = ran2(r);
          const double b = ran2(r);
          // Points are uniform over the pixel of size dx by dy around its centre.
          const double mu = ptmass_mag(x + (a - 0.5) * dx, y + (b - 0.5) * dy);
          sum += mu;
          sum2 += mu * mu;
        }
        n += static_cast<double>(nover);
        const double mean = sum / n;
        // This is the standard error of the mean. The max with 0 keeps round-off from producing a
        // negative variance.
        err = std::sqrt(std::max(0.0, sum2 / n - mean * mean) / n);
        // The negated test also stops when err is NaN.
        if (epsilon <= 0.0 || !(err > epsilon)) break;
        if (n >= kMagmapMaxPoints) {
          warning(strformat("magmapP pixel %d %d stopped at 1e7 points, error %e", i, j, err));
          break;
        }
      }
      map[i][j] = sum / n;
      // Only pixels that needed more than ten batches are reported.
      if (n > 10.0 * static_cast<double>(nover)) qprintf("ix,iy,Ntot,mu= %d %d %.0f %e\n", i, j, n, map[i][j]);
    }
  }
  write_array(file, type, nx, ny, map);
}

// ---------------------------------------------------------------------------------------
// Light curves

void lightcrv(const WordArray& words) {
  const int nw = words.own_count();
  // Words 2 to 5 are the track's start and end in the source plane, and word 6 is the number of
  // points along it.
  if (!checksteps(words[6], "steps", 1, 0)) return;
  const char* cmd = "lightcrv";
  const double u1 = words.finite(2, cmd), v1 = words.finite(3, cmd), u2 = words.finite(4, cmd),
               v2 = words.finite(5, cmd);
  const int n = words.usable(6, "number of steps", 1, kCountLimit);
  double rlo = 0.0, rhi = 0.0;
  int nr = 1;
  if (nw >= 10) {
    if (!checksteps(words[9], "Rsrc steps", 1, 1)) return;
    rlo = words.finite(7, cmd);
    rhi = words.finite(8, cmd);
    // The count may be signed; its sign is passed to setparm and log_range_refused, and the number
    // of passes is its absolute value.
    nr = words.signed_count(9, "number of steps");
    if (log_range_refused(nr, rlo, rhi)) {
      warn_log_range();
      return;
    }
  }
  require_model();
  const std::string file = words[1];
  WholeFile fp(file, "could not open lightcrv output file");
  qprintf("Writing lightcrv to %s\n", file.c_str());

  const std::string mark = GetString("_COMMENT");
  std::fprintf(fp, "%s\n", mark.c_str());
  std::fprintf(fp, "%s  Rsrc  u  v  ell  magnification  x-centroid  y-centroid", mark.c_str());
  if (settings.verbose == 3) std::fprintf(fp, "  Nimg  [list of image x,y,mu]");
  std::fprintf(fp, "\n");

  const int passes = std::abs(nr);
  const long long total = static_cast<long long>(n) * passes;
  long long step = 0;
  for (int pass = 1; pass <= passes; ++pass) {
    // The source size is a label of the pass: the track is computed for the source as set.
    const double R = nw >= 10 ? setparm(nr, pass, rlo, rhi) : 0.0;
    std::fprintf(fp, "%s\n", mark.c_str());
    for (int i = 1; i <= n; ++i) {
      const double u = setparm(n, i, u1, u2), v = setparm(n, i, v1, v2);
      // ell is the distance along the track from its start.
      const double ell = std::hypot(u - u1, v - v1);
      int nimg = 0;
      Mat list;
      // find_img fills nimg rows of list: columns 1 and 2 hold the image position and column 3 its
      // magnification.
      find_img(nimg, list, u, v);
      double mag = 0.0, xc = 0.0, yc = 0.0;
      for (int k = 1; k <= nimg; ++k) {
        // The total magnification and centroid weight each image by |mu|. With no images, both
        // centroid coordinates are written as 0.
        const double w = std::fabs(list[k][3]);
        mag += w;
        xc += w * list[k][1];
        yc += w * list[k][2];
      }
      if (mag != 0.0) {
        xc /= mag;
        yc /= mag;
      } else {
        xc = yc = 0.0;
      }
      std::fprintf(fp, "%13.6e %13.6e %13.6e %13.6e %13.6e %13.6e %13.6e", R, u, v, ell, mag, xc, yc);
      if (settings.verbose == 3) {
        std::fprintf(fp, " %d", nimg);
        for (int k = 1; k <= nimg; ++k) std::fprintf(fp, " %13.6e %13.6e %13.6e", list[k][1], list[k][2], list[k][3]);
      }
      std::fprintf(fp, "\n");
      flush_record(fp);
      // The step counter runs over all passes, so progress is shown against n times the number of
      // passes.
      if (++step % 10 == 0 && !quietflag) qprintf("Step %lld/%lld\n", step, total);
    }
    // A blank line separates passes in plot mode 2.
    if (settings.plotmode == 2 && n > 1) std::fprintf(fp, "\n");
  }
  fp.commit();
}

// ---------------------------------------------------------------------------------------
// Cuts through maps

void lcrv_from_map(int nx, int ny, const Mat& map, Mat& cut, double b, double theta) {
  // Samples are one pixel apart, max(nx, ny) of them. Column 1 holds the offset along the line,
  // column 2 the value and column 3 a flag (+1 inside, -1 outside).
  const int count = std::max(nx, ny);
  cut.reset(1, count, 1, 3);
  // The map centre in 1-based pixel coordinates, for example 2.5 when nx = 4.
  const double cx = nx / 2.0 + 0.5, cy = ny / 2.0 + 0.5;
  const double s = std::sin(theta), c = std::cos(theta);
  for (int i = 1; i <= count; ++i) {
    const double d = i - (count / 2.0 + 0.5);
    // The line passes at perpendicular offset b from the centre and runs in direction theta.
    // Example: nx = ny = 4, b = 0, theta = 0 give X = 1, 2, 3, 4 at Y = 2.5, and the last sample
    // falls outside.
    const double X = cx - b * s + d * c;
    const double Y = cy + b * c + d * s;
    cut[i][1] = d;
    // Inside: 0 < int(X) < nx and 0 < int(Y) < ny, tested before any conversion.
    if (X >= 1.0 && X < nx && Y >= 1.0 && Y < ny) {
      const int p = static_cast<int>(X), q = static_cast<int>(Y);
      // Bilinear weights from the four neighbours; X < nx and Y < ny keep p + 1 and q + 1 inside
      // the map.
      const double t = X - p, w = Y - q;
      cut[i][2] = (1 - t) * (1 - w) * map[p][q] + t * (1 - w) * map[p + 1][q] + (1 - t) * w * map[p][q + 1] +
                  t * w * map[p + 1][q + 1];
      cut[i][3] = 1.0;
    } else {
      cut[i][2] = 0.0;
      cut[i][3] = -1.0;
    }
  }
}

void map2lcrv(const WordArray& words) {
  const double pixscale = words.finite(3, "map2lcrv");
  const double b = words.finite(4, "map2lcrv"), theta = words.finite(5, "map2lcrv");
  if (!check_code_word(words, 2, "intype")) return;
  const int type = type_word(words, 2);
  if (!(pixscale > 0.0)) {
    refuse("map2lcrv needs pixscale > 0");
    return;
  }
  int nx = 0, ny = 0;
  Mat map;
  if (!read_finite_array(words[1], type, nx, ny, map)) return;
  Mat cut;
  // b is converted to pixels and theta from degrees to radians. Only samples inside the map are
  // written, with offsets scaled back by pixscale.
  lcrv_from_map(nx, ny, map, cut, b / pixscale, theta * kPi / 180.0);
  WholeFile fp(words[6], "could not open output file", true);
  for (int i = 1; i <= static_cast<int>(cut.rhi()); ++i)
    if (cut[i][3] > 0.0) std::fprintf(fp, "%13.6e %13.6e\n", pixscale * cut[i][1], cut[i][2]);
  fp.commit();
}

void map2lstats(const WordArray& words) {
  const char* cmd = "map2lstats";
  const double pixscale = words.finite(3, cmd), blo = words.finite(4, cmd), bhi = words.finite(5, cmd);
  const double nbw = words.finite(6, cmd), ntw = words.finite(7, cmd);  // counts given as numbers, truncated
  const double threshold = words.finite(8, cmd);
  const std::string base = words[9];
  if (!check_code_word(words, 2, "intype")) return;
  if (!check_code_word(words, 10, "outtype")) return;
  const int intype = type_word(words, 2), outtype = type_word(words, 10);
  check_file_type(intype);
  check_file_type(outtype);
  if (!(pixscale > 0.0)) {
    refuse("map2lstats needs pixscale > 0");
    return;
  }
  // The angles run over 2 pi (l - 1)/(#theta - 1): at least two of them.
  if (!(nbw >= 1.0 && nbw < 1e6) || !(ntw >= 2.0 && ntw < 1e6)) {
    refuse("map2lstats needs #b >= 1 and #theta >= 2");
    return;
  }
  // The counts are truncated, so 3.7 angles means 3.
  const int nb = static_cast<int>(nbw), nt = static_cast<int>(ntw);
  int nx = 0, ny = 0;
  Mat map;
  if (!read_finite_array(words[1], intype, nx, ny, map)) return;

  Mat vmax(1, nb, 1, nt), dur(1, nb, 1, nt), integ(1, nb, 1, nt);
  Mat cut;
  for (int k = 1; k <= nb; ++k) {
    const double b = setparm(nb, k, blo, bhi);
    for (int l = 1; l <= nt; ++l) {
      // Angles run from 0 to 2 pi inclusive, so the first and last angles give the same line.
      const double theta = 2.0 * kPi * (l - 1) / static_cast<double>(nt - 1);
      lcrv_from_map(nx, ny, map, cut, b / pixscale, theta);
      double gmax = 0.0, d = 0.0, sum = 0.0;
      for (int i = 1; i <= static_cast<int>(cut.rhi()); ++i) {
        // Samples outside the map count as 0. The value used is the absolute map value.
        const double g = cut[i][3] > 0.0 ? std::fabs(cut[i][2]) : 0.0;
        gmax = std::max(gmax, g);
        if (g > threshold) {
          // Every sample above threshold adds one pixel of duration and pixscale times its value
          // to the integral.
          d += pixscale;
          sum += pixscale * g;
        }
      }
      vmax[k][l] = gmax;
      dur[k][l] = d;
      integ[k][l] = sum;
    }
  }

  const char* names[3] = {"max", "dur", "int"};
  const Mat* tables[3] = {&vmax, &dur, &integ};
  for (int m = 0; m < 3; ++m) {
    // A FITS output gets each table written whole, nb by nt.
    if (outtype == kFitsFile) {
      write_array(strformat("%s-%s.fits", base.c_str(), names[m]), kFitsFile, nb, nt, *tables[m]);
      continue;
    }
    // For every b the values in ascending order: line l holds the fraction of angles at or
    // above the l-th value.
    std::vector<std::vector<double>> sorted(static_cast<size_t>(nb));
    for (int k = 1; k <= nb; ++k) {
      auto& col = sorted[static_cast<size_t>(k - 1)];
      for (int l = 1; l <= nt; ++l) col.push_back((*tables[m])[k][l]);
      std::sort(col.begin(), col.end());
    }
    const std::string path = strformat("%s-%s.dat", base.c_str(), names[m]);
    WholeFile fp(path, "could not open output file", true);
    for (int l = 1; l <= nt; ++l) {
      // Example: nt = 4 gives fractions 1, 0.75, 0.5, 0.25, matching the l-th smallest of four
      // values.
      std::fprintf(fp, "%e", 1.0 - (l - 1) / static_cast<double>(nt));
      for (int k = 1; k <= nb; ++k) std::fprintf(fp, " %e", sorted[static_cast<size_t>(k - 1)][static_cast<size_t>(l - 1)]);
      std::fprintf(fp, "\n");
    }
    fp.commit();
  }
}

// ---------------------------------------------------------------------------------------
// Older ray shooter and the magnification distribution

void rayshootOLD(const WordArray& words) {
  SetGlob();
  const int nw = words.own_count();
  if (nw < 3) {
    if (!quietflag) qprintf("rayshootOLD <filename> <filetype> [mag0]\n");
    return;
  }
  const std::string file = words[1];
  if (!check_code_word(words, 2, "filetype")) return;
  const int type = type_word(words, 2);
  check_file_type(type);
  const double mag0 = nw > 3 ? words.finite(3, "rayshootOLD") : 0.0;
  if (!quietflag) {
    qprintf("Enter the rectangle of rays in the image plane, in the form\n");
    qprintf("<x lo> <hi> <y lo> <hi> <number of rays>:\n");
  }
  WordArray g;
  // Two lines are then read from standard input: the image-plane rectangle with its ray count,
  // then the source-plane pixels.
  if (myread(QVMstdin, g) == 0 || g.own_count() < 5) fatal("too few entries for image plane grid in rayshootOLD");
  if (!quietflag) {
    qprintf("Enter the source plane pixels, in the form\n");
    qprintf("<u lo> <hi> <# steps> <v lo> <hi> <# steps>:\n");
  }
  WordArray sp;
  if (myread(QVMstdin, sp) == 0 || sp.own_count() < 6) fatal("too few entries for source plane grid in rayshootOLD");
  if (!checkint2(g[4], "nray", 100, 99999)) return;
  if (!checksteps(sp[2], "u steps", 2, 0) || !checksteps(sp[5], "v steps", 2, 0)) return;
  if (!checktype(words[2], "filetype")) return;
  const char* cmd = "rayshootOLD";
  const double xlo = g.finite(0, cmd), xhi = g.finite(1, cmd), ylo = g.finite(2, cmd), yhi = g.finite(3, cmd);
  const long nray = g.integer(4);
  const double ulo = sp.finite(0, cmd), uhi = sp.finite(1, cmd), vlo = sp.finite(3, cmd), vhi = sp.finite(4, cmd);
  const int nu = static_cast<int>(usable_integer(cmd, sp[2], "number of steps", 2, kCountLimit));
  const int nv = static_cast<int>(usable_integer(cmd, sp[5], "number of steps", 2, kCountLimit));
  check_grid_points(cmd, nu, nv);
  const double du = (uhi - ulo) / (nu - 1), dv = (vhi - vlo) / (nv - 1);
  if (!(du > 0.0) || !(dv > 0.0)) {
    refuse("rayshootOLD needs u hi > u lo and v hi > v lo");
    return;
  }
  require_model();
  RandomStream r(settings.seed);
  Mat mag(1, nu, 1, nv);
  mag.fill(0.0);
  const long report = std::max(1L, nray / 20);
  for (long i = 1; i <= nray; ++i) {
    if (i % report == 0 && !quietflag) qprintf("Working on ray %ld/%ld\n", i, nray);
    const double x = xlo + (xhi - xlo) * ran2(r);
    const double y = ylo + (yhi - ylo) * ran2(r);
    double u, v;
    lens_to_source(x, y, u, v);
    // Each ray goes to the nearest pixel centre, ulo + (p - 1) du; the floor of x + 0.5 rounds to
    // it.
    const double fp = std::floor((u - ulo) / du + 0.5) + 1.0, fq = std::floor((v - vlo) / dv + 0.5) + 1.0;
    if (fp >= 1.0 && fp <= nu && fq >= 1.0 && fq <= nv) mag[static_cast<int>(fp)][static_cast<int>(fq)] += 1.0;
  }
  // Each ray stands for image area A/nray, so the hits times that area, over the pixel area, give
  // the magnification. Example: A = 4, nray = 10000, du dv = 0.01 give scale 0.04, and 250 hits
  // give 10.
  const double scale = (xhi - xlo) * (yhi - ylo) / (du * dv * static_cast<double>(nray));
  for (int p = 1; p <= nu; ++p)
    for (int q = 1; q <= nv; ++q) {
      mag[p][q] *= scale;
      // Here mag0 must exceed 1e-4, while rayshoot accepts mu0 equal to it.
      if (mag0 > 1e-4) mag[p][q] = relative_mag(mag[p][q], mag0);
    }
  write_array(file, type, nu, nv, mag);
}

void magdist2(const WordArray& words) {
  SetGlob();
  if (words.own_count() < 5) {
    if (!quietflag) qprintf("magdist2 <outname> <delta lo> <hi> <# steps>\n");
    return;
  }
  if (!checksteps(words[4], "delta steps", 1, 1)) return;
  const double dlo = words.finite(2, "magdist2"), dhi = words.finite(3, "magdist2");
  const int nd = words.signed_count(4, "number of steps");
  if (log_range_refused(nd, dlo, dhi)) {
    warn_log_range();
    return;
  }
  WordArray w;
  // The next input line names the map, its type and its u and v ranges, in words 0 to 5.
  if (myread(QVMstdin, w) == 0 || w.own_count() < 6) fatal("in magdist2, too few specifications for the mag file");
  int nx = 0, ny = 0;
  Mat map;
  const double ulo = w.finite(2, "magdist2"), uhi = w.finite(3, "magdist2");
  const double vlo = w.finite(4, "magdist2"), vhi = w.finite(5, "magdist2");
  // The pixels are only compared with the thresholds (-inf or NaN counts nowhere), so the
  // map is read as it is.
  if (!check_code_word(w, 1, "filetype", "magdist2")) return;
  if (!read_array(w[0], w.finite_int(1, "magdist2"), nx, ny, map)) return;
  if (nx < 2 || ny < 2) fatal("magnification map " + w[0] + " needs at least 2 pixels along each axis");
  // The area of one pixel, in the units of the given ranges.
  const double pixarea = std::fabs((uhi - ulo) / (nx - 1) * (vhi - vlo) / (ny - 1));

  const int n = std::abs(nd);
  // The vectors are indexed from 1, and the extra entries leave room for the neighbours that deriv
  // reads.
  std::vector<double> delta(static_cast<size_t>(n) + 2), amp(delta.size()), deamp(delta.size());
  for (int i = 1; i <= n; ++i) {
    const double d = setparm(nd, i, dlo, dhi);
    double na = 0.0, nd2 = 0.0;
    for (int p = 1; p <= nx; ++p)
      for (int q = 1; q <= ny; ++q) {
        const double m = map[p][q];
        if (m <= -8.9) continue;  // pixels that received nothing
        // Pixels above +delta count toward the amplified area and those below -delta toward the
        // deamplified area.
        if (m > d) na += 1.0;
        if (m < -d) nd2 += 1.0;
      }
    delta[static_cast<size_t>(i)] = d;
    amp[static_cast<size_t>(i)] = na * pixarea;
    deamp[static_cast<size_t>(i)] = nd2 * pixarea;
  }
  // A centred difference over neighbouring thresholds; the first and last thresholds get 0.
  auto deriv = [&](const std::vector<double>& s, int i) {
    if (i == 1 || i == n) return 0.0;
    const size_t k = static_cast<size_t>(i);
    return (s[k + 1] - s[k - 1]) / (delta[k + 1] - delta[k - 1]);
  };
  WholeFile fp(words[1], "could not open output file in magdist2", true);
  const std::string mark = GetString("_COMMENT");
  std::fprintf(fp, "%s delta  dsigma/ddelta(amp)  sigma(>delta)(amp)  dsigma/ddelta(deamp)  sigma(>delta)(deamp)\n",
               mark.c_str());
  for (int i = 1; i <= n; ++i) {
    const size_t k = static_cast<size_t>(i);
    std::fprintf(fp, "%13.6e %13.6e %13.6e %13.6e %13.6e\n", delta[k], deriv(amp, i), amp[k], deriv(deamp, i),
                 deamp[k]);
  }
  fp.commit();
}

double sersic_Reff(double x, double n) { return src_sersic_Rfunc(x, n, 0.5); }
