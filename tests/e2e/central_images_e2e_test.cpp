// Images inside the grid's innermost ring, about a component's centre, as a user finds them
// from a command file: behind a dark halo with a stellar Sersic body at one centre (the
// radial critical curve inside the innermost ring), behind a Sersic law whose critical
// curves lie 1e-4 from its centre, and beside centres whose convergence diverges. Checked
// against the lens equation evaluated here, a finer grid, and 40-digit roots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "imageplane/lens_fixture.h"
#include "support/test_support.h"

namespace {

using Row = ListedImage;
using Block = ListedImageBlock;

std::vector<Block> blocks(const std::string& text) { return image_blocks_of(text); }

// The lens equation at a listed image, with the model loaded in this process: the
// distance of its source from the block's source, and its magnification.
void lens_at(const Row& r, const Block& b, double& miss, double& mu) {
  double pot, ax, ay, xx, yy, xy, yx;
  potdefmag(r.x, r.y, pot, ax, ay, xx, yy, xy, yx);
  miss = std::hypot(r.x - ax - b.u, r.y - ay - b.v);
  mu = 1 / ((1 - xx) * (1 - yy) - xy * yx);
}

const Row* nearest(const Block& b, double x, double y) {
  const Row* best = nullptr;
  for (const Row& r : b.rows)
    if (!best || std::hypot(r.x - x, r.y - y) < std::hypot(best->x - x, best->y - y)) best = &r;
  return best;
}

const char* kZeros = "0 0 0 0 0 0 0 0 0 0\n";

// An NFW halo with a Sersic n = 4 body at its centre: the radial critical curve lies at
// r = 0.05-0.1, inside the default grid's innermost ring (r = 0.1), and the bright saddles
// just outside it (mu -11 to -29) are found at the default grid. Sources within 0.03 of
// the centre: every listed image solves the lens equation with its printed magnification;
// each count is odd; every image of |mu| > 1e-3 that a grid four times finer about the
// centre finds (and no other) is listed. The source of the report lists five images, the
// saddle at (-0.00287, -0.0936) with mu -15.34.
TEST(CentralImagesE2E, HaloWithSersicBodyAgainstAFinerGrid) {
  using namespace lensfix;
  const char* nfw = "nfw 0.177 0 0 0.1 10 0.05 0 3 0 0\n";
  const char* ser = "sersic 1.27 0 0 0.35 40 0 0 0.75 0 4\n";
  std::vector<std::array<double, 2>> src = {{0.0035, 0.0185}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) src.push_back({-0.027 + 0.018 * i + 0.002 * j, -0.025 + 0.022 * j + 0.001 * i});
  std::string list = strformat("%d\n", static_cast<int>(src.size()));
  for (const auto& s : src) list += strformat("%.17g %.17g\n", s[0], s[1]);
  ScratchDir d;
  d.write("src.in", list);
  const std::string model = std::string("setlens 2 1\n") + nfw + ser + kZeros + kZeros;
  const RunResult r = run_commands(d, model + "findimg3 src.in default.out\n"
                                              "set gridhi1 0.6\nset ngrid1 40\nset ngrid2 40\nset maxlev 5\n" +
                                              model + "findimg3 src.in fine.out\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto def = blocks(d.read("default.out")), fine = blocks(d.read("fine.out"));
  ASSERT_EQ(def.size(), src.size());
  ASSERT_EQ(fine.size(), src.size());

  fresh_model(2);
  set_component(1, "nfw", {0.177, 0, 0, 0.1, 10, 0.05, 0, 3, 0, 0});
  set_component(2, "sersic", {1.27, 0, 0, 0.35, 40, 0, 0, 0.75, 0, 4});
  for (size_t k = 0; k < src.size(); ++k) {
    SCOPED_TRACE(strformat("source %g %g", src[k][0], src[k][1]));
    EXPECT_EQ(def[k].rows.size() % 2, 1u);
    for (const Row& row : def[k].rows) {
      double miss, mu;
      lens_at(row, def[k], miss, mu);
      EXPECT_LT(miss, 2e-6) << row.x << " " << row.y;
      EXPECT_NEAR(row.mag, mu, 1e-4 * std::fabs(mu) + 1e-9) << row.x << " " << row.y;
    }
    for (const Row& f : fine[k].rows) {
      if (std::fabs(f.mag) <= 1e-3) continue;
      const Row* n = nearest(def[k], f.x, f.y);
      ASSERT_NE(n, nullptr);
      EXPECT_LT(std::hypot(n->x - f.x, n->y - f.y), 2e-6) << "fine-grid image " << f.x << " " << f.y << " " << f.mag;
    }
    for (const Row& row : def[k].rows) {
      const Row* n = nearest(fine[k], row.x, row.y);
      ASSERT_NE(n, nullptr);
      EXPECT_LT(std::hypot(n->x - row.x, n->y - row.y), 2e-6) << "image " << row.x << " " << row.y;
    }
  }
  ASSERT_EQ(def[0].rows.size(), 5u);
  const Row* saddle = nearest(def[0], -0.00287, -0.0936);
  EXPECT_NEAR(saddle->mag, -15.34, 0.01 * 15.34);
}

// Critical curves far inside the innermost ring. A Sersic n = 4 law of central
// convergence 2 has its radial and tangential curves 1e-5 and 1.4e-4 from its centre: a
// source 1e-8 from the centre has five images there, two minima (mu 15.4), two saddles (mu
// -18.4) and the central maximum, every one solving the lens equation. A truncated power
// law of slope 1.2 has a central maximum of mu 2.75e-7 2.9e-5 from its centre.
TEST(CentralImagesE2E, CriticalCurvesFarInsideTheInnermostRing) {
  using namespace lensfix;
  ScratchDir d;
  const RunResult r = run_commands(d, std::string("setlens 1 1\nsersic 2 0 0 0.3 40 0.04 0 0.8 0 4\n") + kZeros +
                                          "findimg 1e-8 0\nsetlens 1 1\ntpow 0.833333 0 0 0 0 0.08 25 0 10 1.2\n" +
                                          kZeros + "findimg 0.12 0.03\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(b[0].rows.size(), 5u) << r.out;
  fresh_model(1);
  set_component(1, "sersic", {2, 0, 0, 0.3, 40, 0.04, 0, 0.8, 0, 4});
  int minima = 0, saddles = 0, maxima = 0;
  for (const Row& row : b[0].rows) {
    double miss, mu;
    lens_at(row, b[0], miss, mu);
    EXPECT_LT(miss, 1e-9) << row.x << " " << row.y;
    EXPECT_NEAR(row.mag, mu, 1e-4 * std::fabs(mu)) << row.x << " " << row.y;
    const double rr = std::hypot(row.x, row.y);
    if (row.mag < 0) {
      ++saddles;
      EXPECT_NEAR(row.mag, -18.4, 0.2);
      EXPECT_NEAR(rr, 2.05e-5, 0.05e-5);
    } else if (rr > 1e-4) {
      ++minima;
      EXPECT_NEAR(row.mag, 15.43, 0.02);
      EXPECT_NEAR(rr, 1.58e-4, 0.01e-4);
    } else {
      ++maxima;
      EXPECT_LT(rr, 1e-6);
    }
  }
  EXPECT_EQ(minima, 2);
  EXPECT_EQ(saddles, 2);
  EXPECT_EQ(maxima, 1);

  ASSERT_EQ(b[1].rows.size(), 3u) << r.out;
  const Row* c = nearest(b[1], 0, 0);
  EXPECT_NEAR(c->x, -2.812139e-5, 1e-10);
  EXPECT_NEAR(c->y, -7.030138e-6, 1e-10);
  EXPECT_NEAR(c->mag, 2.748348e-7, 1e-4 * 2.748348e-7);
}

// An image kept beside a centre whose convergence diverges is polished until its
// magnification is converged, not only to xtol in position (it lies 1e-7 and 2e-8 from
// the centre here): an NFW and a Hernquist profile with shear, against their 40-digit
// values.
TEST(CentralImagesE2E, ImageBesideADivergentCentreIsConverged) {
  struct Case {
    const char* lens;
    double mu;
  };
  const Case cases[] = {{"nfw 0.5 0 0 0 0 0.1 0 1 0 0\n", 4.511951e-3}, {"hern 2 0 0 0 0 0.08 30 0.6 0 0\n", 2.413982e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lens);
    ScratchDir d;
    const RunResult r = run_commands(d, std::string("setlens 1 1\n") + c.lens + kZeros + "findimg 1e-6 1e-6\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto b = blocks(r.out);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].rows.size(), 5u) << r.out;
    const Row* central = nearest(b[0], 0, 0);
    EXPECT_LT(std::hypot(central->x, central->y), 1e-6);
    EXPECT_NEAR(central->mag, c.mu, 5e-4 * c.mu);
  }
}

}  // namespace
