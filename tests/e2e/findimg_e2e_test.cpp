// Image finding, source finding and critical curves as a user runs them from a command
// file, checked against closed forms and against a dense-grid root search done here.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "imageplane/lens_fixture.h"
#include "numeric/constants.h"
#include "support/test_support.h"

namespace {

// The image-finding commands must be in the program's command table.
bool commands_registered() {
  ScratchDir d;
  const RunResult r = run_tarnsolve(d.path(), {}, "help findimg\nquit\n");
  return r.out.find("findimg <source u> <source v>") != std::string::npos;
}

#define REQUIRE_COMMANDS() \
  if (!commands_registered()) GTEST_SKIP() << "findimg is not in the command table of this build"

using Row = ListedImage;
using Block = ListedImageBlock;

std::vector<Block> blocks(const std::string& text) { return image_blocks_of(text); }

const char* kIsothermal =
    "setlens 1 1\n"
    "alpha 1 0 0 0 0 0 0 0 0 1\n"
    "0 0 0 0 0 0 0 0 0 0\n";

}  // namespace

// Isothermal sphere b = 1 (zero core, which the class makes 1e-4): images of u = 0.2 at
// u + 1 and u - 1 up to the core, mu = 1/(1 - 1/|x|) = +6 and -4, delay
// ((x2 - u)^2 - (x1 - u)^2)/2 - (|x2| - |x1|) = 0.4 (less the core's share).
TEST(FindimgE2E, IsothermalSphere) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kIsothermal) + "findimg 0.2 0\nset omitcore 0.05\nfindimg 0.2 0\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count_occurrences(r.out, "findimg results:\n"), 2);
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 2u);
  for (const Block& k : b) {
    std::vector<Row> bright;
    for (const Row& row : k.rows)
      if (std::fabs(row.mag) > 1e-3) bright.push_back(row);  // the faint core maximum aside
    ASSERT_EQ(bright.size(), 2u);
    EXPECT_NEAR(bright[0].x, 1.199917, 1.5e-6);
    EXPECT_NEAR(bright[0].y, 0.0, 1e-9);
    EXPECT_NEAR(bright[0].mag, 6.0, 5e-5);
    EXPECT_EQ(bright[0].tdel, 0.0);
    EXPECT_NEAR(bright[1].x, -0.799875, 1.5e-6);
    EXPECT_NEAR(bright[1].mag, -4.0, 5e-5);
    EXPECT_NEAR(bright[1].tdel, 0.39996, 1e-5);
  }
  EXPECT_EQ(b[1].rows.size(), 2u);  // omitcore: exactly the two images
}

// omitcore changes only what happens at the core: for spheres whose images lie past the
// grid's edge (gridhi1 2) the search finds with it every image it finds without it, the
// core maximum aside. b = 2.5, u = 0.1: x = u + b = 2.6 and u - b = -2.4 (to the 1e-4 core).
TEST(FindimgE2E, OmitcoreKeepsTheImagesFoundWithoutIt) {
  REQUIRE_COMMANDS();
  for (const char* b : {"1.9", "2.1", "2.5"}) {
    SCOPED_TRACE(b);
    ScratchDir d;
    const std::string lens = std::string("setlens 1 1\nalpha ") + b + " 0 0 0 0 0 0 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";
    const RunResult r = run_commands(d, lens + "findimg 0.1 0\nset omitcore 0.05\nfindimg 0.1 0\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto k = blocks(r.out);
    ASSERT_EQ(k.size(), 2u);
    std::vector<Row> without;
    for (const Row& row : k[0].rows)
      if (std::fabs(row.mag) > 1e-3) without.push_back(row);
    ASSERT_EQ(without.size(), 2u);
    ASSERT_EQ(k[1].rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_DOUBLE_EQ(k[1].rows[i].x, without[i].x);
      EXPECT_DOUBLE_EQ(k[1].rows[i].mag, without[i].mag);
    }
    EXPECT_NEAR(without[0].x, 0.1 + std::stod(b), 2e-4);
    EXPECT_NEAR(without[1].x, 0.1 - std::stod(b), 2e-4);
  }
}

// Cored ellipsoids under omitcore 0.1: the saddles just outside the radius are listed
// (r = 0.197, mu = -17.0; mu = -114 beside a maximum of mu = +111.5), and the maximum that
// the search without omitcore lists is not.
TEST(FindimgE2E, OmitcoreListsTheSaddlesJustOutsideTheRadius) {
  REQUIRE_COMMANDS();
  struct Case {
    const char* core;
    const char* source;
    double x, y, mag;
  };
  const Case cases[] = {{"0.05", "0.62 0.06", -0.19596, -0.02402, -17.0},
                        {"0.15", "0.29 0.165", -0.2202, -0.1821, -113.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    ScratchDir d;
    const std::string lens =
        std::string("setlens 1 1\nalpha 1 0 0 0.2 0 0 0 ") + c.core + " 0 1\n0 0 0 0 0 0 0 0 0 0\n";
    const RunResult r =
        run_commands(d, lens + "findimg " + c.source + "\nset omitcore 0.1\nfindimg " + c.source + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto k = blocks(r.out);
    ASSERT_EQ(k.size(), 2u);
    int saddles = 0;
    for (const Row& row : k[1].rows) {
      if (std::hypot(row.x - c.x, row.y - c.y) < 1e-4) {
        ++saddles;
        EXPECT_NEAR(row.mag, c.mag, 0.05);
      }
    }
    EXPECT_EQ(saddles, 1) << r.out;
    // Without omitcore one more image: a maximum (positive magnification inside the core's
    // critical curve), which omitcore refuses.
    EXPECT_EQ(k[0].rows.size(), k[1].rows.size() + 1) << r.out;
  }
}

// Point mass b = 1: x = (u +- sqrt(u^2 + 4))/2 = 1.280776, -0.780776 for u = 0.5,
// mu = 1/(1 - x^-4) = 1.591410, -0.591410, delay difference 1.010321. findsrc on either
// image gives back the source and both images.
TEST(FindimgE2E, PointMassAndFindsrc) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const RunResult r = run_commands(d,
                                   "set gridlo1 0.05\n"
                                   "setlens 1 1\n"
                                   "ptmass 1 0 0 0 0 0 0 0 0 0\n"
                                   "0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg 0.5 0\n"
                                   "findsrc 1.280776 0\n"
                                   "findsrc -0.780776 0 src.dat\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("findsrc results:\n"), std::string::npos);
  auto b = blocks(r.out);
  const auto f = blocks(d.read("src.dat"));
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(f.size(), 1u);
  b.push_back(f[0]);
  for (const Block& k : b) {
    EXPECT_NEAR(k.u, 0.5, 2e-6);
    EXPECT_NEAR(k.v, 0.0, 1e-12);
    ASSERT_EQ(k.rows.size(), 2u);
    EXPECT_NEAR(k.rows[0].x, 1.280776, 2e-6);
    EXPECT_NEAR(k.rows[1].x, -0.780776, 2e-6);
    EXPECT_NEAR(k.rows[0].mag, 1.591410, 4e-6);
    EXPECT_NEAR(k.rows[1].mag, -0.591410, 4e-6);
    EXPECT_NEAR(k.rows[1].tdel, 1.010321, 4e-6);
  }
  // The exact source: the printed digits of findimg (y is 0 up to rounding).
  const size_t row = r.out.find("# 2 images:  x  y  mag  tdel\n 1.280776e+00 ");
  ASSERT_NE(row, std::string::npos) << r.out;
  EXPECT_EQ(r.out.compare(r.out.find('\n', row + 1) + 28, 28, "  1.591410e+00  0.000000e+00"), 0) << r.out;
  EXPECT_LT(std::fabs(b[0].rows[0].y), 1e-15);
}

// The mesh's edges (their order and direction) and the critical points found along them
// follow from the model alone: a run whose heap is laid out otherwise (large blocks served
// by mmap, at falling addresses) writes the same grid and curves byte for byte.
TEST(FindimgE2E, GridAndCurvesDoNotDependOnTheHeapLayout) {
  REQUIRE_COMMANDS();
  const std::string cmds =
      "setlens 2 1\nalpha 1 0 0 0.3 20 0.1 10 0.01 0 1\nptmass 0.3 0.5 0.4 0 0 0 0 0 0 0\n"
      "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\nplotcrit crit.dat\nplotgrid grid.dat\n";
  std::string files[2];
  for (int run = 0; run < 2; ++run) {
    ScratchDir d;
    if (run == 1) setenv("MALLOC_MMAP_THRESHOLD_", "4096", 1);
    const RunResult r = run_commands(d, cmds);
    unsetenv("MALLOC_MMAP_THRESHOLD_");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    files[run] = d.read("crit.dat") + d.read("grid.dat");
    ASSERT_GT(files[run].size(), 1000u);
  }
  EXPECT_TRUE(files[0] == files[1]);
}

// plotcrit on an isothermal sphere with shear gamma = 0.1 at angle 0, whose potential
// (gamma/2)(x^2 - y^2) puts the tangential curve at r = b(1 - gamma cos 2 theta)/(1 - gamma^2)
// and the caustic's cusps at 2 gamma/(1 + gamma) = 0.18182 and 2 gamma/(1 - gamma) = 0.22222;
// the default core (1e-4) moves the cusps to 0.181798 and 0.222202.
TEST(FindimgE2E, PlotcritShearedIsothermalSphere) {
  REQUIRE_COMMANDS();
  struct Case {
    const char* core;
    double cusp_u, cusp_v, tol_r;
  } cases[] = {{"1e-7", 2 * 0.1 / 1.1, 2 * 0.1 / 0.9, 1e-6}, {"0", 0.181798, 0.222202, 2e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    ScratchDir d;
    const RunResult r = run_commands(d, std::string("setlens 1 1\nalpha 1 0 0 0 0 0.1 0 ") + c.core +
                                            " 0 1\n0 0 0 0 0 0 0 0 0 0\nplotcrit crit.dat\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Writing critical curves and caustics to crit.dat\n"), std::string::npos);
    std::istringstream in(d.read("crit.dat"));
    std::string l;
    double umax = 0, vmax = 0;
    int n = 0;
    while (std::getline(in, l)) {
      if (l.empty() || l[0] == '#') continue;
      double p[8];
      ASSERT_EQ(std::sscanf(l.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &p[0], &p[1], &p[2], &p[3], &p[4], &p[5],
                            &p[6], &p[7]),
                8);
      for (int e = 0; e < 8; e += 4) {
        const double rr = std::hypot(p[e], p[e + 1]), th = std::atan2(p[e + 1], p[e]);
        if (rr < 0.5) continue;  // the core's radial curve
        ++n;
        EXPECT_NEAR(rr, (1 - 0.1 * std::cos(2 * th)) / (1 - 0.01), c.tol_r);
        umax = std::max(umax, std::fabs(p[e + 2]));
        vmax = std::max(vmax, std::fabs(p[e + 3]));
      }
    }
    EXPECT_GT(n, 100);
    EXPECT_NEAR(umax, c.cusp_u, 2e-6);
    EXPECT_NEAR(vmax, c.cusp_v, 2e-6);
  }
}

// A four-image isothermal ellipsoid with shear and a resolvable core (s = 0.05 b): sources
// within 1% of every fold and cusp, inside and outside, and inside the caustic. The image
// counts are odd and the images are those of a dense-grid root search of the same model.
TEST(FindimgE2E, FourImageLensAgainstDenseSearch) {
  REQUIRE_COMMANDS();
  using namespace lensfix;
  // The same model in this process, for the reference search.
  fresh_model(1);
  set_component(1, "alpha", {1, 0, 0, 0.3, 20, 0.06, 55, 0.05, 0, 1});
  const DenseRoots dense(1.9, 700);
  std::vector<Src> srcs = caustic_sources(tangential_caustic(2000), 0.01);
  srcs.push_back({"centre", 0.0, 0.0});
  srcs.push_back({"inside", 0.03, -0.02});
  srcs.push_back({"outside", 0.35, 0.2});
  std::string list = strformat("%d\n", static_cast<int>(srcs.size()));
  for (const Src& s : srcs) list += strformat("%.17g %.17g\n", s.u, s.v);
  ScratchDir d;
  d.write("src.in", list);
  const RunResult r = run_commands(d,
                                   "set alphanorm 0\n"
                                   "setlens 1 1\n"
                                   "alpha 1 0 0 0.3 20 0.06 55 0.05 0 1\n"
                                   "0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg3 src.in img.out\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(d.read("img.out"));
  ASSERT_EQ(b.size(), srcs.size());
  for (size_t k = 0; k < srcs.size(); ++k) {
    SCOPED_TRACE(srcs[k].what);
    const auto ref = dense.roots(srcs[k].u, srcs[k].v);
    ASSERT_EQ(b[k].rows.size(), ref.size());
    EXPECT_EQ(ref.size() % 2, 1u);
    for (const auto& p : ref) {
      double best = 1e300;
      for (const Row& row : b[k].rows) best = std::min(best, std::hypot(row.x - p[0], row.y - p[1]));
      EXPECT_LT(best, 5e-6) << p[0] << " " << p[1];  // printed to 7 digits
    }
  }
}

// ---------------------------------------------------------------------------------------
// Images near a lens centre, against the lens equation written here from closed forms.

// A round profile (deflection alpha(r), convergence kappa(r)) at the origin with external
// shear gamma at angle tg (degrees): the source of (x, y) and 1/det A there.
struct RoundLens {
  std::function<double(double)> alpha, kappa;
  double gamma = 0, tg = 0;
  void map(double x, double y, double& u, double& v, double& mu) const {
    const double r = std::hypot(x, y), a = alpha(r), k = kappa(r);
    const double gc = gamma * std::cos(kPi * tg / 90), gs = gamma * std::sin(kPi * tg / 90);
    const double nx = x / r, ny = y / r, m = a / r, ap = 2 * k - m;  // alpha/r and d alpha/dr
    u = x - a * nx - (gc * x + gs * y);
    v = y - a * ny - (gs * x - gc * y);
    const double xx = m + (ap - m) * nx * nx + gc, yy = m + (ap - m) * ny * ny - gc, xy = (ap - m) * nx * ny + gs;
    mu = 1 / ((1 - xx) * (1 - yy) - xy * xy);
  }
};

// NFW of convergence scale b and scale radius s: alpha = 4 b s (ln(X/2) + F)/X, kappa =
// 2 b (1 - F)/(X^2 - 1), with their series below X = 1e-3 (the closed form cancels there).
RoundLens nfw_lens(double b, double s, double gamma, double tg) {
  auto F = [](double X) {
    const double q = std::sqrt(1 - X * X);
    return X < 1 ? std::log((1 + q) / X) / q : std::atan(std::sqrt(X * X - 1)) / std::sqrt(X * X - 1);
  };
  RoundLens L;
  L.alpha = [=](double r) {
    const double X = r / s;
    if (X < 1e-3) return b * s * X * (2 * std::log(2 / X) - 1);
    return 4 * b * s * (std::log(X / 2) + F(X)) / X;
  };
  L.kappa = [=](double r) {
    const double X = r / s;
    if (X < 1e-3) return 2 * b * (std::log(2 / X) - 1);
    return 2 * b * (1 - F(X)) / (X * X - 1);
  };
  L.gamma = gamma;
  L.tg = tg;
  return L;
}

// Every listed image solves the lens equation to tol, and its magnification is the one
// of the closed form at the printed position.
void expect_solves(const RoundLens& L, const Block& b, double tol, double mutol) {
  for (const Row& row : b.rows) {
    double u, v, mu;
    L.map(row.x, row.y, u, v, mu);
    EXPECT_LT(std::hypot(u - b.u, v - b.v), tol) << "image " << row.x << " " << row.y;
    EXPECT_NEAR(row.mag, mu, mutol * std::fabs(mu)) << "image " << row.x << " " << row.y;
  }
}

// The faintest listed image (the central one).
Row faintest(const Block& b) {
  Row f{0, 0, 1e300, 0};
  for (const Row& r : b.rows)
    if (std::fabs(r.mag) < std::fabs(f.mag)) f = r;
  return f;
}

// Close to the centre of a profile whose convergence diverges there, the central image is
// a real one however near (here 1.4e-4 and 7.7e-4 from it with xtol 1e-3, 9e-8 with the
// default xtol); only the degenerate solution at the centre itself, of the source the
// centre maps to, is no image. The central images are polished beyond xtol: their
// positions and magnifications are those of a 40-digit root of the closed form (mu
// 0.0174343, 0.0292917, 4.511951e-3), within 0.05%.
TEST(FindimgE2E, ImagesNearADivergentCentreAreKept) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const std::string nfw = "setlens 1 1\nnfw 0.5 0 0 0 0 0.1 0 1 0 0\n0 0 0 0 0 0 0 0 0 0\n";
  const RunResult r = run_commands(d, "set xtol 1e-3\n" + nfw +
                                          "findimg 1e-3 5e-4\nfindimg 5e-3 0\nset xtol 1e-6\n"
                                          "findimg 1e-6 1e-6\nfindimg 0 0\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 4u);
  const RoundLens L = nfw_lens(0.5, 1, 0.1, 0);
  const size_t count[4] = {5, 5, 5, 4};
  const double mu[3] = {0.01743434, 0.02929167, 4.511951e-3}, x[3] = {-1.2214770e-4, -7.744055e-4, -6.453221e-8},
               y[3] = {-6.260322e-5, 0, -6.537598e-8};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(strformat("source %g %g", b[k].u, b[k].v));
    ASSERT_EQ(b[k].rows.size(), count[k]) << r.out;
    expect_solves(L, b[k], k < 2 ? 1e-3 : 2e-6, 1e-3);  // to xtol (printed to 7 digits)
    if (k == 3) continue;
    const Row c = faintest(b[k]);
    EXPECT_NEAR(c.mag, mu[k], 5e-4 * mu[k]);
    EXPECT_NEAR(c.x, x[k], 1e-5 * std::fabs(x[k]));
    EXPECT_NEAR(c.y, y[k], 1e-5 * std::fabs(x[k]));
  }

  // The same rule behind the Hernquist profile, its table-backed twin's fallback, and a
  // cored isothermal sharing its centre with an NFW halo.
  const char* const other[] = {
      "setlens 1 1\nhern 0.5 0 0 0 0 0.1 0 1 0 0\n0 0 0 0 0 0 0 0 0 0\n",
      "setlens 1 1\nhernT 0.5 0 0 0 0 0.1 0 1 0 0\n0 0 0 0 0 0 0 0 0 0\n",
      "setlens 1 1\nnfwT 0.5 0 0 0 0 0.1 0 1 0 0\n0 0 0 0 0 0 0 0 0 0\n",
      "setlens 2 1\nalpha 0.4 0 0 0.2 30 0.1 0 0.05 0 1\nnfw 0.3 0 0 0 0 0 0 1 0 0\n"
      "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n"};
  for (const char* lens : other) {
    SCOPED_TRACE(lens);
    ScratchDir e;
    const RunResult q = run_commands(e, std::string(lens) + "findimg 0 0\nfindimg 1e-6 1e-6\nset xtol 1e-3\nfindimg 1e-3 5e-4\n");
    ASSERT_EQ(q.status, 0) << q.out;
    const auto c = blocks(q.out);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].rows.size(), 4u) << q.out;
    for (size_t k = 1; k < 3; ++k) {
      ASSERT_EQ(c[k].rows.size(), 5u) << q.out;
      const Row f = faintest(c[k]);
      EXPECT_GT(f.mag, 0.0);  // a maximum of the time-delay surface
      EXPECT_LT(std::hypot(f.x, f.y), 2e-3);
    }
  }
}

// The central image of a cusp shallower than isothermal and of a small core, however
// faint, is found at the default grid: a power law of slope 1.5 with shear (the position
// and magnification of independent root finding), and doubles behind a zero-core
// isothermal (whose core is 1e-4), round and flattened.
TEST(FindimgE2E, CentralImagesAtTheDefaultGrid) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const RunResult r = run_commands(d,
                                   "setlens 1 1\ntpow 0.5 0 0 0 0 0.07 10 0 5 1.5\n0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg 0.02 0.01\n"
                                   "setlens 1 1\nalpha 1 0 0 0 0 0 0 0 0 1\n0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg 0.3 0.1\n"
                                   "setlens 1 1\nalpha 1.1 0.05 -0.03 0.3 40 0.08 -25 0 0 1\n"
                                   "0 0 0 0 0 0 0 0 0 0\nfindimg 0.12 0.09\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(b[0].rows.size(), 5u) << r.out;
  ASSERT_EQ(b[1].rows.size(), 3u) << r.out;
  ASSERT_EQ(b[2].rows.size(), 3u) << r.out;

  // tpow inside its truncation radius: kappa = (alpha^2/2) b r^(alpha-2), alpha = alpha b
  // r^(alpha-1).
  RoundLens tp;
  tp.alpha = [](double r) { return 1.5 * 0.5 * std::pow(r, 0.5); };
  tp.kappa = [](double r) { return 1.125 * 0.5 * std::pow(r, -0.5); };
  tp.gamma = 0.07;
  tp.tg = 10;
  expect_solves(tp, b[0], 2e-6, 1e-4);
  const Row c0 = faintest(b[0]);
  EXPECT_NEAR(c0.x, -0.000860, 1e-5);
  EXPECT_NEAR(c0.y, -0.000432, 1e-5);
  EXPECT_NEAR(c0.mag, 3.8808e-3, 0.01 * 3.8808e-3);

  // The isothermal sphere with core s = 1e-4: alpha = b (sqrt(s^2 + r^2) - s)/r, kappa =
  // b/(2 sqrt(s^2 + r^2)).
  RoundLens iso;
  iso.alpha = [](double r) { return (std::sqrt(1e-8 + r * r) - 1e-4) / r; };
  iso.kappa = [](double r) { return 0.5 / std::sqrt(1e-8 + r * r); };
  expect_solves(iso, b[1], 2e-6, 1e-3);
  EXPECT_NEAR(faintest(b[1]).mag, 6.0e-8, 0.01 * 6.0e-8);

  const Row c2 = faintest(b[2]);
  EXPECT_NEAR(c2.x, 0.049993, 2e-6);
  EXPECT_NEAR(c2.y, -0.030017, 2e-6);
  EXPECT_NEAR(c2.mag, 2.38e-8, 0.01 * 2.38e-8);
}

// At the exact centre of a profile whose convergence is finite there, the magnification
// is that of the central convergence kappa0 and the shear: 1/((1 - kappa0)^2 - gamma^2),
// as 1e-6 away. A Nuker law of slopes 0 (kappa0 = b), and the cusp density of inner index
// 0.5, n = 3 (kappa0 = (b/(2 pi s)) Gamma((n-1)/2) Gamma((1-a)/2)/Gamma((n-a)/2)).
TEST(FindimgE2E, MagnificationAtAFiniteCentre) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const RunResult r = run_commands(d,
                                   "setlens 1 1\nnuker 0.8 0 0 0 0 0.1 0 1 0 0\n0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg 0 0\nfindimg 1e-6 0\n"
                                   "setlens 1 1\ncusp 0.6 0 0 0 0 0.1 0 2 3 0.5\n0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg 0 0\nfindimg 1e-6 0\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 4u);
  const double kc = 0.6 / (2 * kPi * 2) * std::tgamma(1.0) * std::tgamma(0.25) / std::tgamma(1.25);
  const double want[2] = {1 / (0.2 * 0.2 - 0.01), 1 / ((1 - kc) * (1 - kc) - 0.01)};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(b[k].rows.size(), 1u) << r.out;
    EXPECT_NEAR(b[k].rows[0].mag, want[k / 2], 1e-3 * want[k / 2]);
  }
  EXPECT_NEAR(want[0], 33.33, 0.01);
  EXPECT_NEAR(want[1], 1.551, 0.001);
}

// Logarithmic steps from a range end of 0 are refused before any search. A script ends
// with the refusal as an ERROR and no file written; typed at a terminal the refusal
// warns, findimg2 leaves its (empty) files, ellsrc and ellimg open none.
TEST(FindimgE2E, LogarithmicStepsFromZeroAreRefused) {
  REQUIRE_COMMANDS();
  const char* const lines[] = {"findimg2 0 0.2 -3 0.1 0.2 2 grid.out mag.out\n",
                               "ellsrc ell.out 0 0 0.2 0 0 0.3 -3 8\n", "ellimg eli.out 0 0 0.2 0 0.1 0 -3 8\n"};
  for (const char* line : lines) {
    ScratchDir s;
    const RunResult e = run_commands(s, std::string(kIsothermal) + line);
    EXPECT_EQ(e.status, 1) << line;
    EXPECT_NE(e.out.find("ERROR: cannot use logarithmic spacing with a\n"), std::string::npos) << e.out;
    EXPECT_EQ(dir_entries(s.path()), std::vector<std::string>{"cmds.in"}) << line;
  }
  ScratchDir d;
  const RunResult r = run_at_terminal(
      d.path(), {"-q"},
      std::string(kIsothermal) + lines[0] + lines[1] + lines[2] + "findimg2 0.1 0.2 2 0.1 0.2 -2 grid2.out mag2.out\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count_occurrences(r.out, "WARNING: cannot use logarithmic spacing with a\n"
                                     "         negative parameter range.\n"),
            3);
  EXPECT_EQ(d.read("grid.out"), "");
  EXPECT_EQ(d.read("mag.out"), "");
  EXPECT_FALSE(d.exists("ell.out"));
  EXPECT_FALSE(d.exists("eli.out"));
  // With positive ranges the grid runs: 2 x 2 sources, one summary line each.
  const auto g = blocks(d.read("grid2.out"));
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[1].u, 0.1);
  EXPECT_NEAR(g[1].v, 0.2, 1e-12);  // the last logarithmic step is hi
  std::istringstream m(d.read("mag2.out"));
  double u, v, mag;
  int n;
  m >> u >> v >> n >> mag;
  EXPECT_EQ(n, static_cast<int>(g[0].rows.size()));
  EXPECT_NEAR(mag, std::fabs(g[0].rows[0].mag) + std::fabs(g[0].rows[1].mag), 1e-5 * mag);
}

// A position file shorter than its count ends the program with the count reached.
TEST(FindimgE2E, ShortPositionFilesEndWithAnError) {
  REQUIRE_COMMANDS();
  for (const char* cmd : {"findimg3 pos.in out.dat\n", "findsrc3 pos.in out\n"}) {
    SCOPED_TRACE(cmd);
    ScratchDir d;
    d.write("pos.in", "# three positions\n3\n0.2 0\n1.2 0.1\n");
    const RunResult r = run_commands(d, std::string(kIsothermal) + cmd + "findimg 0.2 0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: file ended after 2 of 3 positions\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("findimg results"), std::string::npos);
  }
  // findsrc3's table: one line per image with the position number, the source and the image.
  ScratchDir d;
  d.write("pos.in", "1\n1.2 0.0\n");
  const RunResult r = run_commands(d, std::string(kIsothermal) + "findsrc3 pos.in out\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string txt = d.read("out.txt");
  EXPECT_EQ(txt.rfind("# isrc u v iimg x y mu tdel\n1  2.000", 0), 0u) << txt;
  EXPECT_EQ(blocks(d.read("out.dat")).size(), 1u);
}

// Tracking: mode 0 writes index 0 and zeros in every group; a mode outside 0..2 ends the
// program after the image file was written.
TEST(FindimgE2E, TrackingFile) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  RunResult r = run_commands(d, std::string(kIsothermal) + "set omitcore 0.05\nfindimg 0.2 0 img.out 0 track.out\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(d.read("track.out"),
            "#  imgnum  potential  deflection  convergence  shear\n"
            "1  0 0.000000e+00 0.000000e+00  0 0.000000e+00 0.000000e+00  0 0.000000e+00 0.000000e+00  0 "
            "0.000000e+00 0.000000e+00\n"
            "2  0 0.000000e+00 0.000000e+00  0 0.000000e+00 0.000000e+00  0 0.000000e+00 0.000000e+00  0 "
            "0.000000e+00 0.000000e+00\n");
  r = run_commands(d, std::string(kIsothermal) + "set omitcore 0.05\nfindimg 0.2 0 img2.out 1\n"
                                                 "findimg 0.2 0 img3.out 3 track3.out\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: unknown tracking mode\n"), std::string::npos);
  EXPECT_EQ(blocks(d.read("img3.out")).size(), 1u);
  EXPECT_FALSE(d.exists("track3.out"));
  EXPECT_EQ(blocks(d.read("img2.out")).size(), 1u);  // five words: no tracking
}

// ellsrc keeps every image of a radius step, however many: four cored isothermal spheres
// give 17 images of one source, more than the 10 rows per angle step of a fixed table.
TEST(FindimgE2E, EllsrcKeepsEveryImage) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const RunResult r = run_commands(d,
                                   "set alphanorm 0\n"
                                   "maingrid 1 -2.5 2.5 50 -2.5 2.5 50\n"
                                   "setlens 4 1\n"
                                   "alpha 0.5 0.8 0.8 0 0 0 0 0.05 0 1\n"
                                   "alpha 0.5 -0.8 0.8 0 0 0 0 0.05 0 1\n"
                                   "alpha 0.5 -0.8 -0.8 0 0 0 0 0.05 0 1\n"
                                   "alpha 0.5 0.8 -0.8 0 0 0 0 0.05 0 1\n"
                                   "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n"
                                   "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n"
                                   "findimg 0.02 0.01\n"
                                   "set plotmode 2\n"
                                   "ellsrc ell.dat 0.02 0.01 0 0 0.001 0.001 1 1\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].rows.size(), 17u);
  EXPECT_NE(r.out.find("Writing ellsrc data to ell.dat\n"), std::string::npos);
  // plotmode 2: every written end is one line "x y u v"; each image appears among them.
  std::istringstream in(d.read("ell.dat"));
  std::string l;
  std::vector<std::array<double, 2>> ends;
  while (std::getline(in, l)) {
    double x, y, u, v;
    if (l.empty() || l[0] == '#' || std::sscanf(l.c_str(), "%lf %lf %lf %lf", &x, &y, &u, &v) != 4) continue;
    EXPECT_NEAR(u, 0.02 - 0.001 * std::sin(0.0), 1e-12);
    EXPECT_NEAR(v, 0.01 + 0.001, 1e-12);  // the ellipse point at theta = 0: (u0, v0 + R)
    ends.push_back({x, y});
  }
  int seen = 0;
  for (const Row& row : b[0].rows) {
    double best = 1e300;
    for (const auto& e : ends) best = std::min(best, std::hypot(e[0] - row.x, e[1] - row.y));
    seen += best < 0.05;  // the ellipse point is 0.001 from the findimg source
  }
  EXPECT_EQ(seen, 17);
}

// An image between the outer polygon of the polar grid and its circle r = gridhi1 = 2:
// midway between two of the 19 rays the polygon is at 2 cos(pi/19) = 1.9727, and an image
// at r = 1.993 there is found. Isothermal sphere b = 1: the source of an image at radius
// r lies on its ray at r - 1 (less the core's 1e-4 share), and mu = r/(r - 1).
TEST(FindimgE2E, ImageBetweenOuterPolygonAndCircle) {
  REQUIRE_COMMANDS();
  const double t = kPi / 19, r = 1.993;  // grid rays at theta = 360 (j - 1)/19 degrees
  const double x = -r * std::sin(t), y = r * std::cos(t);
  const double f = (r - 1.0) / r;  // u = f x up to the core
  ScratchDir d;
  const RunResult res = run_commands(d, std::string(kIsothermal) + "set omitcore 0.05\n" +
                                            strformat("findsrc %.17g %.17g\n", x, y) +
                                            strformat("findimg %.17g %.17g\n", f * x, f * y));
  ASSERT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.out.find("outside known source range"), std::string::npos) << res.out;
  const auto b = blocks(res.out);
  ASSERT_EQ(b.size(), 2u);
  for (const Block& k : b) {
    bool found = false;
    for (const Row& row : k.rows)
      if (std::hypot(row.x, row.y) > 1.98) {
        found = true;
        EXPECT_NEAR(std::atan2(row.y, row.x), std::atan2(y, x), 1e-5);
        EXPECT_NEAR(std::hypot(row.x, row.y), r, 2e-4);
        EXPECT_NEAR(row.mag, r / (r - 1.0), 2e-3);
      }
    EXPECT_TRUE(found) << "no image near r = 1.993";
  }
}

// A companion whose critical curve crosses the rim of the grid (radius 2): the grid's edge
// cannot show that the grid holds a source's images, so the finders look beyond it. The
// source at (0.4, 0.17) has seven images, all within r = 1.68, and (0.7, 0.4) one at r =
// 1.973: neither warns, and a grid of radius 5 finds the same images. The image of (0.7,
// 0.5) lies beyond the rim, at r = 2.050: that source warns, and the gridhi1 named finds it
// where the grid of radius 5 does.
TEST(FindimgE2E, ACompanionAcrossTheRimWarnsOnlyOfImagesBeyondIt) {
  REQUIRE_COMMANDS();
  const std::string lens =
      "setlens 2 1\nalpha 1.0 0 0 0.15 -30 0.04 60 0.12 0 1\nalpha 0.35 1.45 0.55 0.1 20 0 0 0.02 0 1\n"
      "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n";
  const std::string finds = "findimg 0.4 0.17\nfindimg 0.7 0.4\nfindimg 0.7 0.5\n";
  ScratchDir d;
  const RunResult wide = run_commands(d, "set gridhi1 5\n" + lens + finds);
  ASSERT_EQ(wide.status, 0) << wide.out;
  EXPECT_EQ(wide.out.find("WARNING"), std::string::npos) << wide.out;
  const auto truth = blocks(wide.out);
  ASSERT_EQ(truth.size(), 3u) << wide.out;
  ASSERT_EQ(truth[0].rows.size(), 7u) << wide.out;
  // Every image of a block is found at the same place with the same magnification.
  auto same = [](const Block& a, const Block& b) {
    EXPECT_EQ(a.rows.size(), b.rows.size());
    for (const Row& p : a.rows) {
      bool found = false;
      for (const Row& q : b.rows)
        found = found || (std::hypot(p.x - q.x, p.y - q.y) < 1e-5 && std::fabs(p.mag - q.mag) < 1e-4 * std::fabs(q.mag));
      EXPECT_TRUE(found) << p.x << " " << p.y;
    }
  };
  const RunResult r = run_commands(d, lens + finds);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count_occurrences(r.out, "WARNING"), 1) << r.out;
  const std::string head =
      "WARNING: the grid does not hold every image of the source at (0.7, 0.5): set gridhi1 to at least ";
  const size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  const auto found = blocks(r.out);
  ASSERT_EQ(found.size(), 3u) << r.out;
  for (int k : {0, 1}) {
    SCOPED_TRACE(k);
    for (const Row& row : found[k].rows) EXPECT_LT(std::hypot(row.x, row.y), 2.0);
    same(found[k], truth[k]);
  }
  for (const Row& row : truth[2].rows) EXPECT_GT(std::hypot(row.x, row.y), 2.0);
  const double advised = std::atof(r.out.c_str() + at + head.size());
  EXPECT_GT(advised, 2.05);
  const RunResult held = run_commands(d, strformat("set gridhi1 %g\n", advised) + lens + "findimg 0.7 0.5\n");
  ASSERT_EQ(held.status, 0) << held.out;
  EXPECT_EQ(held.out.find("WARNING"), std::string::npos) << held.out;
  const auto there = blocks(held.out);
  ASSERT_EQ(there.size(), 1u) << held.out;
  same(there[0], truth[2]);
}

// fitcrit with a trailing comment on its line: the comment is no argument (eps stays 0.1).
// Isothermal sphere b = 1 with core 1e-4: the tangential critical curve is the circle
// r = 1 - 1e-4, so a = 0.9999 and e = 0.
TEST(FindimgE2E, FitcritWithTrailingComment) {
  REQUIRE_COMMANDS();
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kIsothermal) + "fitcrit 2 fit.dat # ellipse of the ring\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  ASSERT_TRUE(d.exists("fit.dat"));
  double a = 0, e = 1;
  ASSERT_EQ(std::sscanf(d.read("fit.dat").c_str(), "# Best-fit ellipse:\n#   a  = %lf\n#   e  = %lf", &a, &e), 2);
  EXPECT_NEAR(a, 0.9999, 2e-5);
  EXPECT_NEAR(e, 0.0, 1e-4);
}
