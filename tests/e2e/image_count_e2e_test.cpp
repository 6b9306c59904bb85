// The image-count rule as a user meets it: over a sweep of lenses (compact dark-halo and
// stellar composites, groups of an isothermal galaxy with companions, composites with
// shear) every listed image solves the lens equation and every list obeys the rule
// (minima + maxima - saddles = 1) or is named in a WARNING; and a table of single cases:
// the grid's rim behind a lens whose critical curves enclose the whole grid, the mock
// commands refusing that grid, and lenses or sources the rule does not hold for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "imageplane/lens_fixture.h"
#include "support/test_support.h"

namespace {

const char* kZeros = "0 0 0 0 0 0 0 0 0 0\n";
const char* kCountWarning = "break the image count";

struct Component {
  std::string name;
  std::vector<double> p;
};

// A fixed stream of uniform deviates in [0, 1): the sweep is the same on every run.
class Draws {
 public:
  double operator()() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s_ >> 11) / 9007199254740992.0;
  }
  double in(double lo, double hi) { return lo + (hi - lo) * (*this)(); }

 private:
  std::uint64_t s_ = 20261212;
};

std::string component_line(const Component& c) {
  std::string l = c.name;
  for (double v : c.p) l += strformat(" %.6g", v);
  return l + "\n";
}

// The sources named by count WARNINGs ("... for the source at (u, v) break ...").
std::vector<std::array<double, 2>> warned_sources(const std::string& out) {
  std::vector<std::array<double, 2>> w;
  size_t p = 0;
  while ((p = out.find(kCountWarning, p)) != std::string::npos) {
    const size_t at = out.rfind("source at (", p);
    double u, v;
    if (at != std::string::npos && std::sscanf(out.c_str() + at, "source at (%lf, %lf)", &u, &v) == 2) w.push_back({u, v});
    ++p;
  }
  return w;
}

bool named(const std::vector<std::array<double, 2>>& w, double u, double v) {
  for (const auto& s : w)
    if (std::fabs(s[0] - u) <= 1e-5 * std::fabs(u) + 1e-12 && std::fabs(s[1] - v) <= 1e-5 * std::fabs(v) + 1e-12)
      return true;
  return false;
}

// Random lenses of three kinds, each with sources about its centre where it has several
// images: compact nfw + sersic composites (Einstein radius about 0.02-0.05, inside the
// default grid's innermost ring), an alpha galaxy with one or two alpha companions 0.5-1.4"
// out, and nfw + sersic composites of Einstein radius about 0.3 with shear.
TEST(ImageCountE2E, SweepListsObeyTheRuleOrAreNamed) {
  Draws r;
  struct Lens {
    std::vector<Component> comps;
    std::vector<std::array<double, 2>> src;
  };
  std::vector<Lens> lenses;
  for (int kind = 0; kind < 3; ++kind)
    for (int k = 0; k < 3; ++k) {
      Lens l;
      double rs;
      if (kind == 0) {
        const double s = r.in(0.1, 0.28);
        l.comps.push_back({"nfw", {r.in(0.15, 0.25), 0, 0, r.in(0, 0.3), r.in(-90, 90), 0, 0, 3 * s, 0, 0}});
        l.comps.push_back({"sersic", {r.in(0.9, 1.3), 0, 0, r.in(0, 0.4), r.in(-90, 90), 0, 0, 0.75 * s * r.in(0.5, 1.5),
                                      0, static_cast<double>(2 + k)}});
        rs = 0.006;
      } else if (kind == 1) {
        l.comps.push_back(
            {"alpha", {r.in(0.7, 1.2), 0, 0, r.in(0, 0.3), r.in(-90, 90), r.in(0, 0.08), r.in(-90, 90), 0, 0, r.in(0.9, 1.15)}});
        for (int c = 0; c < 1 + k % 2; ++c) {
          const double d = r.in(0.5, 1.4), t = r.in(0, 2 * kPi);
          l.comps.push_back({"alpha", {r.in(0.05, 0.25), d * std::cos(t), d * std::sin(t), r.in(0, 0.3), r.in(-90, 90), 0, 0,
                                       0, 0, r.in(0.9, 1.2)}});
        }
        rs = 0.1;
      } else {
        l.comps.push_back(
            {"nfw", {r.in(0.12, 0.25), 0, 0, r.in(0, 0.3), r.in(-90, 90), r.in(0.02, 0.12), r.in(-90, 90), r.in(1.5, 3.5), 0, 0}});
        l.comps.push_back({"sersic", {r.in(0.9, 1.4), 0, 0, r.in(0, 0.4), r.in(-90, 90), 0, 0, r.in(0.4, 1.0), 0,
                                      static_cast<double>(2 + k)}});
        rs = 0.05;
      }
      for (int s = 0; s < 8; ++s) {
        const double a = rs * std::sqrt(r()), t = r.in(0, 2 * kPi);
        l.src.push_back({a * std::cos(t), a * std::sin(t)});
      }
      lenses.push_back(l);
    }
  std::string commands;
  for (const Lens& l : lenses) {
    commands += strformat("setlens %d 1\n", static_cast<int>(l.comps.size()));
    for (const Component& c : l.comps) commands += component_line(c);
    for (size_t c = 0; c < l.comps.size(); ++c) commands += kZeros;
    for (const auto& s : l.src) commands += strformat("findimg %.9g %.9g\n", s[0], s[1]);
  }
  ScratchDir d;
  const RunResult run = run_commands(d, commands);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto blocks = image_blocks_of(run.out);
  const auto warned = warned_sources(run.out);
  size_t b = 0, listed = 0;
  for (const Lens& l : lenses) {
    lensfix::fresh_model(static_cast<int>(l.comps.size()));
    SetVar("alphanorm", 0, 1);  // as the binary reads b
    SetGlob();
    std::string model;
    for (size_t c = 0; c < l.comps.size(); ++c) {
      const Component& k = l.comps[c];
      model += component_line(k);
      setID(static_cast<int>(c) + 1, k.name);
      for (size_t j = 0; j < k.p.size(); ++j) setp(static_cast<int>(c) + 1, static_cast<int>(j) + 1, std::stod(strformat("%.6g", k.p[j])));
    }
    for (size_t s = 0; s < l.src.size(); ++s, ++b) {
      ASSERT_LT(b, blocks.size()) << run.out;
      const ListedImageBlock& blk = blocks[b];
      SCOPED_TRACE(model + strformat("source %.9g %.9g", blk.u, blk.v));
      int sum = 0;
      for (const ListedImage& im : blk.rows) {
        sum += im.mag > 0 ? 1 : -1;
        double pot, ax, ay, xx, yy, xy, yx;
        potdefmag(im.x, im.y, pot, ax, ay, xx, yy, xy, yx);
        // Within xtol, plus what the printed digits (7) move the source by.
        const double stretch = std::fabs(1 - xx) + std::fabs(1 - yy) + std::fabs(xy) + std::fabs(yx);
        const double slack = 2e-6 + stretch * 5e-7 * std::max(std::fabs(im.x), std::fabs(im.y));
        EXPECT_LT(std::hypot(im.x - ax - blk.u, im.y - ay - blk.v), slack) << im.x << " " << im.y << " " << im.mag;
        // (A faint core image's magnification moves with the printed digits of its place.)
        if (std::fabs(im.mag) > 1e-3) EXPECT_NEAR(im.mag, 1 / ((1 - xx) * (1 - yy) - xy * yx), 1e-3 * std::fabs(im.mag));
      }
      listed += blk.rows.size();
      if (sum != 1) EXPECT_TRUE(named(warned, blk.u, blk.v)) << "list of sum " << sum << " not named:\n" << run.out;
    }
  }
  EXPECT_EQ(b, blocks.size());
  EXPECT_GT(listed, 3 * blocks.size());
}

// Single cases, each a command file of its own: what it must print, and what it must not.
TEST(ImageCountE2E, RimAndRuleCases) {
  const std::string tpow = std::string("setlens 1 1\ntpow 3 0 0 0 0 0.05 60 0 10 1.5\n") + kZeros;
  const std::string group = std::string("setlens 2 1\nalpha 1 0 0 0 0 0 0 0 0 1\n");
  struct Case {
    const char* what;
    std::string commands;
    int status;
    std::vector<std::string> says, never;
  } cases[] = {
      // The tpow's critical curves enclose the grid: its four outer images lie at r = 12.
      {"rim behind curves that enclose the grid", tpow + "findimg 0.01 -0.005\n", 0,
       {"WARNING: the grid does not hold every image of the source at (0.01, -0.005): set gridhi1 to at least 12."},
       {kCountWarning}},
      {"mock1 refuses that grid", tpow + "set seed 5\nmock1 mt.dat 20 1\n", 1,
       {"ERROR: in mock1: the grid does not hold every image of the sources drawn: set gridhi1 to at least 12."},
       {"no caustic point counts"}},
      {"mocklens refuses that grid", tpow + "set seed 5\nmocklens ml 20 1\n", 1,
       {"ERROR: in mocklens: the grid does not hold every image of the sources drawn: set gridhi1 to at least 12."},
       {"no caustic point counts"}},
      // The companion's saddle 0.11" from its centre is listed: seven images.
      {"companion's saddle", group + "alpha 0.15 1.1 0.6 0 0 0 0 0 0 1\n" + kZeros + kZeros + "findimg 0.25 0.15\n", 0,
       {"# 7 images", " 1.007165e+00  5.381786e-01 -8.28"}, {kCountWarning, "WARNING"}},
      // A point mass has no central image: six images, sum 0, no count WARNING.
      {"point mass", group + "ptmass 0.15 1.1 0.6 0 0 0 0 0 0 0\n" + kZeros + kZeros + "findimg 0.25 0.15\n", 0,
       {"# 6 images"}, {kCountWarning}},
      // Under omitcore the central image is left out: four images.
      {"omitcore", std::string("set omitcore 0.05\nsetlens 1 1\nalpha 1 0 0 0.2 0 0 0 0 0 1\n") + kZeros +
                       "findimg 0.05 0.02\n",
       0, {"# 4 images"}, {kCountWarning}},
      // An extended source's list holds fluxes, all positive.
      {"finite source", std::string("setlens 1 1\nalpha 1 0 0 0.2 0 0 0 0 0 1\n") + kZeros +
                            "setsource 1 3000\nuniform 1 0.05 0.02 0 0 0.01 0 0\n0 0 0 0 0 0 0 0\nfindimg 0.05 0.02\n",
       0, {"# 5 images"}, {kCountWarning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    const RunResult r = run_commands(d, c.commands);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string all = r.out + r.err;
    for (const std::string& s : c.says) EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
    for (const std::string& s : c.never) EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
  }
}

}  // namespace
