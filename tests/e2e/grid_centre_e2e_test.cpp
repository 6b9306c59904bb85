// The grid about a component's centre as a user meets it from a command file: critical
// curves far below xtol neither refined nor located, the images about compact centres
// and their polish, the critical curves plotcrit writes inside the innermost ring, and the
// node cap refused before a node is made. Every listed image and every written critical
// point is checked against the lens evaluated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imageplane/lens_fixture.h"
#include "support/test_support.h"

namespace {

const char* kZeros = "0 0 0 0 0 0 0 0 0 0\n";

struct Lens {
  double ax, ay, xx, yy, xy, yx;
  double det() const { return (1 - xx) * (1 - yy) - xy * yx; }
};

Lens lens_at(double x, double y) {
  Lens L;
  double pot;
  potdefmag(x, y, pot, L.ax, L.ay, L.xx, L.yy, L.xy, L.yx);
  return L;
}

// Loads one component of the given class and parameters into this process.
void load_here(const std::string& cls, const std::vector<double>& p) {
  lensfix::fresh_model(1);
  setID(1, cls);
  for (size_t k = 0; k < p.size(); ++k) setp(1, static_cast<int>(k) + 1, p[k]);
}

std::string model_lines(const std::string& cls, const std::vector<double>& p) {
  std::string line = cls;
  for (double v : p) line += strformat(" %.17g", v);
  return "setlens 1 1\n" + line + "\n" + kZeros;
}

// The lens equation at a listed image: the distance of the source it maps to from the
// block's source, against what the printed digits of its position allow (7 significant
// digits, carried through A) and a floor of 1e-9.
void expect_maps_to_source(const ListedImage& r, const ListedImageBlock& b) {
  const Lens L = lens_at(r.x, r.y);
  const double miss = std::hypot(r.x - L.ax - b.u, r.y - L.ay - b.v);
  const double norm = std::max(std::fabs(1 - L.xx) + std::fabs(L.xy), std::fabs(L.yx) + std::fabs(1 - L.yy));
  const double tol = 1e-9 + 2 * norm * 5e-7 * std::max(std::fabs(r.x), std::fabs(r.y));
  EXPECT_LE(miss, tol) << "image " << r.x << " " << r.y;
  EXPECT_NEAR(r.mag, 1 / L.det(), 1e-4 * std::fabs(r.mag)) << "image " << r.x << " " << r.y;
}

// Images about compact centres. The n = 2.5 Sersic's curves reach 8e-4 from its centre:
// the three images there are kept. The n = 4 Sersic's curves lie at r 7e-8 to 2e-7,
// below xtol. The tpow's central maximum lies, by the r ~ beta^5 law of its cusp, at
// (-1.6e-30, -1.6e-30); it is listed there or not at all.
TEST(GridCentreE2E, ImagesAboutCompactCentresSolveTheLensEquation) {
  struct Case {
    const char* name;
    const char* cls;
    std::vector<double> p;
    double u, v;
    std::vector<double> mags;  // magnifications that must be listed (1e-3 relative)
  } cases[] = {
      {"n 2.5 Sersic", "sersic", {1.1, 0, 0, 0.2, 30, 0.05, 0, 1, 0, 2.5}, 1e-5, 0, {36.38, 59.20, -61.99}},
      {"n 4 Sersic, curves below xtol", "sersic", {1.01, 0, 0, 0.2, 30, 0.05, 0, 1, 0, 4}, 1e-6, 2e-6, {}},
      {"tpow cusp", "tpow", {1, 0, 0, 0, 0, 0.05, 60, 0, 3, 1.2}, 1e-6, 1e-6, {13.158, 13.158, -11.905, -11.905}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const RunResult r = run_commands(d, model_lines(c.cls, c.p) + strformat("findimg %.17g %.17g\n", c.u, c.v));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto blocks = image_blocks_of(r.out);
    ASSERT_EQ(blocks.size(), 1u) << r.out;
    const ListedImageBlock& b = blocks[0];
    EXPECT_FALSE(b.rows.empty());
    load_here(c.cls, c.p);
    for (const ListedImage& row : b.rows) {
      expect_maps_to_source(row, b);
      const double rc = std::hypot(row.x, row.y);
      if (rc < 1e-20) {
        EXPECT_NEAR(std::max(std::fabs(row.x), std::fabs(row.y)), 1.6e-30, 0.1e-30) << "central image";
      }
    }
    for (double m : c.mags) {
      bool listed = false;
      for (const ListedImage& row : b.rows) listed = listed || std::fabs(row.mag - m) <= 1e-3 * std::fabs(m);
      EXPECT_TRUE(listed) << "mu " << m << "\n" << r.out;
    }
  }
}

// A Sersic whose radial and tangential critical curves both lie inside the default grid's
// innermost ring (r = 2/19), about its centre, where no mesh edge crosses them: plotcrit
// writes them. det A vanishes at every written point, each caustic point is its image,
// and along the written rays from the centre the curves bound the images findimg lists:
// a saddle lies beyond an odd number of them, a minimum or maximum beyond an even number.
TEST(GridCentreE2E, PlotcritWritesTheCurvesInsideTheInnermostRing) {
  const std::vector<double> p = {1.3, 0, 0, 0.2, 0, 0.04, 30, 1.5, 0, 2};
  ScratchDir d;
  const RunResult r =
      run_commands(d, "set plotmode 2\n" + model_lines("sersic", p) + "plotcrit crit.dat\nfindimg 0.0005 0.0003\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(d.exists("crit.dat")) << r.out;
  const auto blocks = image_blocks_of(r.out);
  ASSERT_EQ(blocks.size(), 1u) << r.out;
  ASSERT_EQ(blocks[0].rows.size(), 3u) << r.out;

  load_here("sersic", p);
  std::istringstream in(d.read("crit.dat"));
  std::string line;
  // Radii of the points along each direction (each point is written once per segment).
  std::map<long long, std::set<double>> rays;
  int points = 0;
  while (std::getline(in, line)) {
    double x, y, u, v;
    if (line.empty() || line[0] == '#' || std::sscanf(line.c_str(), "%lf %lf %lf %lf", &x, &y, &u, &v) != 4) continue;
    ++points;
    const double rc = std::hypot(x, y);
    EXPECT_LT(rc, 2.0 / 19) << x << " " << y;
    const Lens L = lens_at(x, y);
    // The eigenvalues of A: the smaller one vanishes on a critical curve.
    const double t = 2 - L.xx - L.yy, disc = std::sqrt(std::max(0.0, t * t - 4 * L.det()));
    const double small = std::min(std::fabs(t - disc), std::fabs(t + disc)) / 2;
    const double large = std::max(std::fabs(t - disc), std::fabs(t + disc)) / 2;
    EXPECT_LT(small, 1e-6 * large) << x << " " << y;
    EXPECT_NEAR(u, x - L.ax, 1e-11);
    EXPECT_NEAR(v, y - L.ay, 1e-11);
    rays[std::llround(std::atan2(y, x) * 1e7)].insert(rc);
  }
  EXPECT_GT(points, 100);
  for (const ListedImage& img : blocks[0].rows) {
    const double a = std::atan2(img.y, img.x), ri = std::hypot(img.x, img.y);
    const std::set<double>* nearest = nullptr;
    double best = 1e9;
    for (const auto& [key, radii] : rays) {
      const double da = std::fabs(std::remainder(key * 1e-7 - a, 2 * M_PI));
      if (da < best) {
        best = da;
        nearest = &radii;
      }
    }
    ASSERT_NE(nearest, nullptr);
    const long inside = std::count_if(nearest->begin(), nearest->end(), [&](double rc) { return rc < ri; });
    EXPECT_EQ(inside % 2, img.mag < 0 ? 1 : 0) << "image " << img.x << " " << img.y << " mu " << img.mag;
  }
}

// A top grid beyond the node cap is refused from the settings, before its coordinates are
// tabulated or any node evaluated: five elliptical power laws (whose evaluation would take
// minutes), and an nfwT without its table, whose evaluations warn that the model lies
// beyond the table, so that the ERROR is all a run prints.
TEST(GridCentreE2E, ATopGridBeyondTheNodeCapIsRefusedBeforeItIsBuilt) {
  const std::string five = std::string("setlens 5 1\n") +
                           "alpha 1 0 0 0.3 20 0 0 0.1 0 0.8\n"
                           "alpha 0.3 0.5 0.2 0.2 40 0 0 0.1 0 0.9\n"
                           "alpha 0.2 -0.4 0.3 0.4 70 0 0 0.1 0 1.1\n"
                           "alpha 0.1 0.2 -0.6 0.3 10 0 0 0.1 0 1.2\n"
                           "alpha 0.1 -0.3 -0.5 0.25 100 0 0 0.1 0 0.7\n" +
                           kZeros + kZeros + kZeros + kZeros + kZeros;
  for (const std::string& model : {five, model_lines("nfwT", {1, 0, 0, 0.2, 0, 0, 0, 0.5, 0, 0})}) {
    SCOPED_TRACE(model);
    ScratchDir d;
    const RunResult r = run_commands(d, "set ngrid1 2000\nset ngrid2 2000\n" + model + "findimg 0.05 0.02\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err,
              "ERROR: the grid needs more than 2400000 nodes (about 2 GB); lower maxlev (now 3), or nsubg1, nsubg2, "
              "ngrid1, ngrid2 or the steps of galgrid and imggrid, and regrid\n");
  }
}

}  // namespace
