// Point images: catalogue, solver, delays, the current source, pert_img.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <string>

#include "imageplane/lens_fixture.h"
#include "models/classes.h"
#include "numeric/constants.h"
#include "shell/fatal.h"
#include "support/test_support.h"

using namespace lensfix;

namespace {

struct Img {
  int n = 0;
  Mat list;
};

Img images(double u, double v) {
  Img r;
  find_img(r.n, r.list, u, v);
  return r;
}

// |x - alpha(x) - (u, v)| at every image.
void expect_lens_equation(const Img& im, double u, double v, double tol) {
  for (int i = 1; i <= im.n; ++i) {
    double pot, ax, ay, xx, yy, xy, yx;
    potdefmag(im.list[i][1], im.list[i][2], pot, ax, ay, xx, yy, xy, yx);
    EXPECT_LT(std::hypot(im.list[i][1] - ax - u, im.list[i][2] - ay - v), tol) << "image " << i;
  }
}

// det A = 1/mu at every image against central differences of the deflection (step 1e-5;
// the difference error, about 1e-10 times the size of det A where the map is smooth, is
// far below the tolerance, taken relative to det A where it exceeds 1).
void expect_magnification_fd(const Img& im, double tol) {
  const double h = 1e-5;
  for (int i = 1; i <= im.n; ++i) {
    const double x = im.list[i][1], y = im.list[i][2];
    double a[4][2];
    const double dx[4] = {h, -h, 0, 0}, dy[4] = {0, 0, h, -h};
    for (int k = 0; k < 4; ++k) {
      double pot, xx, yy, xy, yx;
      potdefmag(x + dx[k], y + dy[k], pot, a[k][0], a[k][1], xx, yy, xy, yx);
    }
    const double j11 = 1 - (a[0][0] - a[1][0]) / (2 * h), j21 = -(a[0][1] - a[1][1]) / (2 * h);
    const double j12 = -(a[2][0] - a[3][0]) / (2 * h), j22 = 1 - (a[2][1] - a[3][1]) / (2 * h);
    const double det = j11 * j22 - j12 * j21;
    EXPECT_NEAR(1.0 / im.list[i][3], det, tol * std::max(1.0, std::fabs(det))) << "image " << i;
  }
}


}  // namespace

// Point mass b = 1: images at (u +- sqrt(u^2 + 4))/2 on the source axis, mu = 1/(1 - 1/x^4),
// delay (x - u)^2/2 - ln|x| (closed forms of the point lens).
TEST(FindImg, PointMassClosedForms) {
  fresh_model(1);
  set_component(1, "ptmass", {1, 0, 0});
  build_mesh(even_radii(2.0, 39, 0.05), 60);
  for (double u : {0.5, 0.05, 1.3}) {
    SCOPED_TRACE(u);
    Img im = images(u, 0.0);
    ASSERT_EQ(im.n, 2);
    pot2tdel(im.n, im.list, 1, u, 0.0);
    const double xp = (u + std::sqrt(u * u + 4)) / 2, xm = (u - std::sqrt(u * u + 4)) / 2;
    auto tau = [&](double x) { return (x - u) * (x - u) / 2 - std::log(std::fabs(x)); };
    EXPECT_NEAR(im.list[1][1], xp, 1e-9);
    EXPECT_NEAR(im.list[2][1], xm, 1e-9);
    EXPECT_NEAR(im.list[1][2], 0.0, 1e-9);
    EXPECT_NEAR(im.list[1][3], 1 / (1 - std::pow(xp, -4)), 1e-7);
    EXPECT_NEAR(im.list[2][3], 1 / (1 - std::pow(xm, -4)), 1e-7);
    EXPECT_EQ(im.list[1][4], 0.0);
    EXPECT_NEAR(im.list[2][4], tau(xm) - tau(xp), 1e-9);
  }
  // The numbers for u = 0.5 (printed digits).
  Img im = images(0.5, 0.0);
  pot2tdel(im.n, im.list, 1, 0.5, 0.0);
  EXPECT_NEAR(im.list[1][1], 1.280776, 5e-7);
  EXPECT_NEAR(im.list[2][1], -0.780776, 5e-7);
  EXPECT_NEAR(im.list[1][3], 1.591410, 5e-7);
  EXPECT_NEAR(im.list[2][3], -0.591410, 5e-7);
  EXPECT_NEAR(im.list[2][4], 1.010321, 5e-7);
}

// Cored isothermal sphere b = 1, s = 1e-4 (what the class makes of a zero core): images at
// u + 1 and u - 1 with mu = 1/(1 - 1/|x|) (up to the core), plus at most a faint central
// maximum, which omitcore removes.
TEST(FindImg, IsothermalSphereTwoImages) {
  fresh_model(1);
  set_component(1, "alpha", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  build_mesh(even_radii(2.0, 40), 72);
  Img im = images(0.2, 0.0);
  expect_lens_equation(im, 0.2, 0.0, 1e-9);
  int bright = 0;
  for (int i = 1; i <= im.n; ++i) {
    const double x = im.list[i][1], mu = im.list[i][3];
    if (std::fabs(mu) < 1e-3) {
      EXPECT_EQ(lens_parity(im.list[i][5], im.list[i][6], im.list[i][7], im.list[i][8]), -2);
      continue;
    }
    ++bright;
    // (printed digits of the issue: 1.199917 / +6.0000 and -0.799875 / -4.0000)
    if (x > 0) {
      EXPECT_NEAR(x, 1.199917, 2e-6);
      EXPECT_NEAR(mu, 6.0, 5e-4);
    } else {
      EXPECT_NEAR(x, -0.799875, 2e-6);
      EXPECT_NEAR(mu, -4.0, 5e-4);
    }
  }
  EXPECT_EQ(bright, 2);
  settings.omitcore = 0.05;
  im = images(0.2, 0.0);
  ASSERT_EQ(im.n, 2);
  pot2tdel(im.n, im.list, 1, 0.2, 0.0);
  EXPECT_NEAR(im.list[1][1], 1.199917, 2e-6);
  EXPECT_NEAR(im.list[2][4], 0.39996, 1e-5);
}

// --- four-image lenses against the dense-grid search -----------------------------------

namespace {

// Isothermal ellipsoid b = 1, e = 0.3, PA 20, core 0.05, shear 0.06 at 55 degrees.
void quad_lens() {
  fresh_model(1);
  set_component(1, "alpha", {1, 0, 0, 0.3, 20, 0.06, 55, 0.05, 0, 1});
}

void expect_same_images(const Img& im, const std::vector<std::array<double, 2>>& ref, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(im.n, static_cast<int>(ref.size()));
  for (const auto& r : ref) {
    double best = 1e300;
    for (int i = 1; i <= im.n; ++i) best = std::min(best, std::hypot(im.list[i][1] - r[0], im.list[i][2] - r[1]));
    EXPECT_LT(best, 1e-6) << "reference image at " << r[0] << " " << r[1];
  }
}

// Index sum of a nonsingular lens: minima - saddles + maxima = 1.
void expect_index_one(const Img& im) {
  int sum = 0;
  for (int i = 1; i <= im.n; ++i) {
    const int p = lens_parity(im.list[i][5], im.list[i][6], im.list[i][7], im.list[i][8]);
    sum += p == -1 ? -1 : 1;
  }
  EXPECT_EQ(sum, 1);
  EXPECT_EQ(im.n % 2, 1);
}

}  // namespace

TEST(FindImg, FourImageLensMatchesDenseSearchNearFoldsAndCusps) {
  quad_lens();
  build_mesh(even_radii(2.0, 40), 72);
  const DenseRoots dense(1.9, 700);
  const Caustic caus = tangential_caustic(2000);
  std::vector<Src> srcs = caustic_sources(caus, 0.01);
  ASSERT_EQ(srcs.size(), 16u);  // four cusps, four folds
  srcs.push_back({"centre", 0.0, 0.0});
  srcs.push_back({"inside", 0.03, -0.02});
  srcs.push_back({"two-image", 0.35, 0.2});
  for (const Src& s : srcs) {
    const Img im = images(s.u, s.v);
    expect_same_images(im, dense.roots(s.u, s.v), s.what);
    expect_lens_equation(im, s.u, s.v, 1e-9);
    expect_magnification_fd(im, 1e-7);
    expect_index_one(im);
  }
}

// Much closer to the caustic than the mesh resolves: the near-caustic search still finds
// both images of every fold pair and all three of a cusp.
TEST(FindImg, FourImageLensCloseToTheCaustic) {
  quad_lens();
  build_mesh(even_radii(2.0, 20), 36);  // a coarse lattice: tiles of 0.1 by 10 degrees
  const DenseRoots dense(1.9, 700);
  const Caustic caus = tangential_caustic(2000);
  for (double frac : {0.01, 0.002}) {
    for (const Src& s : caustic_sources(caus, frac)) {
      const Img im = images(s.u, s.v);
      const auto ref = dense.roots(s.u, s.v);
      expect_same_images(im, ref, s.what + " " + std::to_string(frac));
      expect_index_one(im);
    }
  }
}

// Repeating a search gives the same list, and the process-wide seed does not move.
TEST(FindImg, RepeatableWithDefaultSeed) {
  quad_lens();
  build_mesh(even_radii(2.0, 30), 48);
  const long seed = settings.seed;
  Img a = images(0.05, 0.04), b = images(0.05, 0.04);
  ASSERT_EQ(a.n, b.n);
  for (int i = 1; i <= a.n; ++i)
    for (int k = 1; k <= 9; ++k) EXPECT_EQ(a.list[i][k], b.list[i][k]);
  EXPECT_EQ(settings.seed, seed);
}

// The current source moves to the searched position; an index outside the source table
// ends with an ERROR; an extended source takes the finite-source path (no rays: no images).
TEST(FindImg, CurrentSourceIsMovedAndChecked) {
  fresh_model(1);
  set_component(1, "ptmass", {1, 0, 0});
  build_mesh(even_radii(2.0, 20, 0.05), 36);
  InitSrcArr(2, 0);
  settings.isource = 2;
  Img im = images(0.3, -0.2);
  EXPECT_EQ(TWsrc.srcparms[2][2], 0.3);
  EXPECT_EQ(TWsrc.srcparms[2][3], -0.2);
  EXPECT_EQ(TWsrc.srcparms[1][2], 0.0);
  settings.isource = 3;
  EXPECT_EQ(fatal_message([] { images(0.3, 0); }), "source index 3 is out of range (1 to 2)");
  settings.isource = 1;
  TWsrc.srcID[1] = "uniform";
  TWsrc.srcparms[1][10] = TWsrc.srcparms[1][11] = TWsrc.srcparms[1][12] = 0.1;
  EXPECT_EQ(images(0.3, 0).n, 0);
  EXPECT_EQ(TWcursrc.usefinsrc, 1);
}

TEST(FindImg, SourceOutsideTheGridRange) {
  fresh_model(1);
  set_component(1, "ptmass", {1, 0, 0});
  build_mesh(even_radii(2.0, 20, 0.05), 36);
  CaptureOutput cap;
  Img im = images(50.0, 0.0);
  EXPECT_EQ(im.n, 0);
  // The warning says what to do about it.
  EXPECT_EQ(cap.text(), "WARNING: source position 5.000000e+01 0.000000e+00 is outside known source range; the grid "
                        "may not hold every image: increase gridhi1 and regrid (or run autogrid from a larger "
                        "gridhi1)\n");
}

// A model-wide scale factor f moves every tile's source triangle by (1 - f) times its
// deflection: with f = 0.5 a cored isothermal sphere of b = 1 lenses like one of b = 0.5,
// whose one image of u = 1.3 lies near x = 1.79 inside the grid. The source lies outside
// the unscaled node range, and that image's tile sits 0.5 (25 cells) from its unscaled
// cell.
TEST(FindImg, ScaleFactorSearchesTheScaledTiles) {
  fresh_model(1);
  set_component(1, "alpha", {1, 0, 0, 0, 0, 0, 0, 0.05, 0, 1});
  build_mesh(even_radii(2.0, 40), 72);
  ASSERT_GT(1.3, TWgrid.umax);
  // Reference: the model with b = 0.5 at scale 1, searched by the dense grid.
  set_component(1, "alpha", {0.5, 0, 0, 0, 0, 0, 0, 0.05, 0, 1});
  const auto ref = DenseRoots(1.95, 500).roots(1.3, 0.05);
  set_component(1, "alpha", {1, 0, 0, 0, 0, 0, 0, 0.05, 0, 1});
  TWmod.scale = 0.5;
  Img im = images(1.3, 0.05);
  TWmod.scale = 1.0;
  ASSERT_EQ(ref.size(), 1u);
  ASSERT_EQ(im.n, 1);
  EXPECT_NEAR(im.list[1][1], ref[0][0], 1e-7);
  EXPECT_NEAR(im.list[1][2], ref[0][1], 1e-7);
  // Inside the range with a shift of many cells: f = 0.8 on the four-image lens.
  quad_lens();
  build_mesh(even_radii(2.0, 40), 72);
  set_component(1, "alpha", {0.8, 0, 0, 0.3, 20, 0.06 * 0.8, 55, 0.05, 0, 1});
  // (the shear term scales with f too: 0.06 f)
  const auto ref2 = DenseRoots(1.9, 600).roots(0.02, -0.03);
  set_component(1, "alpha", {1, 0, 0, 0.3, 20, 0.06, 55, 0.05, 0, 1});
  TWmod.scale = 0.8;
  im = images(0.02, -0.03);
  TWmod.scale = 1.0;
  expect_same_images(im, ref2, "scaled quad");
}

// A solution within xtol of an earlier one is the same image; with seeing the images of
// a close fold pair become one row: |mu| summed with the earlier sign, |mu|-weighted mean.
TEST(FindImg, DuplicatesAndSeeingMerge) {
  quad_lens();
  build_mesh(even_radii(2.0, 40), 72);
  const Caustic caus = tangential_caustic(2000);
  const std::vector<Src> srcs = caustic_sources(caus, 0.002);
  const Src& fold = srcs[2];  // "fold in 0"
  ASSERT_EQ(fold.what, "fold in 0");
  Img all = images(fold.u, fold.v);
  // The two images of the fold pair: the closest pair of opposite parity.
  int a = 0, b = 0;
  double dmin = 1e300;
  for (int i = 1; i <= all.n; ++i)
    for (int j = i + 1; j <= all.n; ++j) {
      const double d = std::hypot(all.list[i][1] - all.list[j][1], all.list[i][2] - all.list[j][2]);
      if (d < dmin) {
        dmin = d;
        a = i;
        b = j;
      }
    }
  ASSERT_LT(dmin, 0.2);
  ASSERT_LT(all.list[a][3] * all.list[b][3], 0.0);
  settings.seeing = dmin * 1.01;
  Img m = images(fold.u, fold.v);
  ASSERT_EQ(m.n, all.n - 1);
  const double wa = std::fabs(all.list[a][3]), wb = std::fabs(all.list[b][3]);
  const double mx = (wa * all.list[a][1] + wb * all.list[b][1]) / (wa + wb);
  bool found = false;
  for (int i = 1; i <= m.n; ++i)
    if (std::fabs(m.list[i][1] - mx) < 1e-9) {
      found = true;
      EXPECT_NEAR(std::fabs(m.list[i][3]), wa + wb, 1e-6 * (wa + wb));
      EXPECT_EQ(m.list[i][3] > 0, all.list[a][3] > 0);  // the earlier row's sign
    }
  EXPECT_TRUE(found);
}

// A source exactly at a vertex's source position is listed by every tile around the
// vertex; the solutions collapse to one image there.
TEST(FindImg, SourceAtAVertexGivesOneImageThere) {
  fresh_model(1);
  set_component(1, "ptmass", {1, 0, 0});
  build_mesh(even_radii(2.0, 20, 0.05), 36);
  const triangulateio& m = TWtri.out;
  const int k = 200;  // some vertex
  const double x = m.pointlist[2 * k], y = m.pointlist[2 * k + 1];
  const double u = m.pointattributelist[6 * k], v = m.pointattributelist[6 * k + 1];
  Img im = images(u, v);
  ASSERT_EQ(im.n, 2);
  int at = 0;
  for (int i = 1; i <= im.n; ++i)
    if (std::hypot(im.list[i][1] - x, im.list[i][2] - y) < 1e-9) ++at;
  EXPECT_EQ(at, 1);
}

// omitcore: no maximum is returned (the resolvable central image of the cored ellipsoid).
TEST(FindImg, OmitcoreDropsTheCentralMaximum) {
  quad_lens();
  build_mesh(even_radii(2.0, 40), 72);
  Img im = images(0.02, 0.01);
  int maxima = 0;
  for (int i = 1; i <= im.n; ++i)
    maxima += lens_parity(im.list[i][5], im.list[i][6], im.list[i][7], im.list[i][8]) == -2;
  EXPECT_EQ(im.n, 5);
  EXPECT_EQ(maxima, 1);
  settings.omitcore = 0.1;
  im = images(0.02, 0.01);
  EXPECT_EQ(im.n, 4);
  for (int i = 1; i <= im.n; ++i)
    EXPECT_NE(lens_parity(im.list[i][5], im.list[i][6], im.list[i][7], im.list[i][8]), -2);
}

// srccat 0: one cell holding every tile (a full search); srcrng > 0: a square catalogue
// about component 1's source position. Both find the same images as the default.
TEST(FindImg, CatalogueVariantsFindTheSameImages) {
  quad_lens();
  build_mesh(even_radii(2.0, 40), 72);
  const Img ref = images(0.04, -0.01);
  ASSERT_EQ(ref.n, 5);
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    settings.srccat = variant == 0 ? 0 : 100;
    settings.srcrng = variant == 0 ? 0 : 0.5;
    docatalog();
    if (variant == 1) {
      EXPECT_DOUBLE_EQ(TWcat.cat_u0, -0.5);
      EXPECT_DOUBLE_EQ(TWcat.cat_v1, 0.5);
    } else {
      EXPECT_EQ(TWcat.ncat, 0);
      EXPECT_EQ(static_cast<int>(TWcat.list.size()), TWtri.out.numberoftriangles);
    }
    const Img im = images(0.04, -0.01);
    ASSERT_EQ(im.n, ref.n);
    for (int i = 1; i <= im.n; ++i) EXPECT_NEAR(im.list[i][1], ref.list[i][1], 1e-9);
  }
}

// Every cell lists its tiles by ascending index, and every tile whose source box touches
// a cell is listed there.
TEST(FindImg, CatalogueListsEveryTile) {
  quad_lens();
  build_mesh(even_radii(2.0, 20), 36);
  const SourceTileCatalog& c = TWcat;
  const int side = c.ncat + 1;
  std::vector<int> listed(static_cast<size_t>(c.ntri), 0);
  for (int cell = 0; cell < side * side; ++cell) {
    const CatCell lists = cat_cell_lists(cell / side, cell % side);
    for (const int* t = lists.tile; t != lists.tile_end; ++t) {
      if (t > lists.tile) {
        EXPECT_LT(t[-1], t[0]);
      }
      ++listed[static_cast<size_t>(*t)];
    }
  }
  // Each tile appears exactly in the cells of its box, which holds its vertices' sources.
  const triangulateio& m = TWtri.out;
  for (int t = 0; t < c.ntri; ++t) {
    const double* b = &c.box[4 * static_cast<size_t>(t)];
    for (int k = 0; k < 3; ++k) {
      const int i = m.trianglelist[3 * t + k];
      EXPECT_GE(m.pointattributelist[6 * i], b[0]);
      EXPECT_LE(m.pointattributelist[6 * i], b[1]);
      EXPECT_GE(m.pointattributelist[6 * i + 1], b[2]);
      EXPECT_LE(m.pointattributelist[6 * i + 1], b[3]);
    }
    const int iu0 = cat_cell(b[0], c.cat_u0, c.cat_du, c.ncat), iu1 = cat_cell(b[1], c.cat_u0, c.cat_du, c.ncat);
    const int iv0 = cat_cell(b[2], c.cat_v0, c.cat_dv, c.ncat), iv1 = cat_cell(b[3], c.cat_v0, c.cat_dv, c.ncat);
    int in_box = 0;
    for (int iu = iu0; iu <= iu1; ++iu)
      for (int iv = iv0; iv <= iv1; ++iv) {
        const CatCell lists = cat_cell_lists(iu, iv);
        in_box += std::binary_search(lists.tile, lists.tile_end, t);
      }
    EXPECT_EQ(in_box, (iu1 - iu0 + 1) * (iv1 - iv0 + 1)) << t;
    EXPECT_EQ(listed[static_cast<size_t>(t)], in_box) << t;
  }
  EXPECT_EQ(cat_cell(c.cat_u0 - 1.0, c.cat_u0, c.cat_du, c.ncat), 0);
  EXPECT_EQ(cat_cell(c.cat_u1, c.cat_u0, c.cat_du, c.ncat), c.ncat);
  EXPECT_EQ(cat_cell(NAN, c.cat_u0, c.cat_du, c.ncat), 0);
}

// Rebuilds reuse the catalogue's storage, and a column of cells is listed when one of its
// cells is first read: after rebuilds on meshes of other sizes and cell counts, with the
// columns read in any order, every cell lists exactly the tiles and the caps whose boxes
// touch it, ascending. The vertex adjacency, made when a search under a scale factor
// first needs it, holds the edges of the current mesh.
TEST(FindImg, RebuiltCatalogueListsItsOwnMesh) {
  quad_lens();
  struct Mesh {
    int rings, rays, ncat;
  };
  const Mesh meshes[] = {{30, 48, 100}, {12, 24, 100}, {20, 36, 7}, {20, 36, 0}, {16, 40, 60}};
  for (const Mesh& mesh : meshes) {
    SCOPED_TRACE(mesh.rays);
    settings.srccat = mesh.ncat;
    build_mesh(even_radii(2.0, mesh.rings), mesh.rays);
    const SourceTileCatalog& c = TWcat;
    ASSERT_EQ(c.ncat, mesh.ncat);
    ASSERT_EQ(c.caps.size(), static_cast<size_t>(mesh.rays));
    const int side = c.ncat + 1;
    std::vector<std::vector<int>> tiles(static_cast<size_t>(side * side)), caps(tiles.size());
    auto list_box = [&](const double* b, int k, std::vector<std::vector<int>>& lists) {
      for (int iu = cat_cell(b[0], c.cat_u0, c.cat_du, c.ncat); iu <= cat_cell(b[1], c.cat_u0, c.cat_du, c.ncat); ++iu)
        for (int iv = cat_cell(b[2], c.cat_v0, c.cat_dv, c.ncat); iv <= cat_cell(b[3], c.cat_v0, c.cat_dv, c.ncat);
             ++iv)
          lists[static_cast<size_t>(iu * side + iv)].push_back(k);
    };
    for (int t = 0; t < c.ntri; ++t) list_box(&c.box[4 * static_cast<size_t>(t)], t, tiles);
    for (size_t k = 0; k < c.caps.size(); ++k) list_box(c.caps[k].box, static_cast<int>(k), caps);
    // Columns from the last to the first, and within each the cells from both ends.
    for (int iu = side - 1; iu >= 0; --iu)
      for (int j = 0; j < side; ++j) {
        const int iv = j % 2 ? side - 1 - j / 2 : j / 2;
        const CatCell cell = cat_cell_lists(iu, iv);
        const size_t at = static_cast<size_t>(iu * side + iv);
        if (std::vector<int>(cell.tile, cell.tile_end) != tiles[at] ||
            std::vector<int>(cell.cap, cell.cap_end) != caps[at]) {
          ADD_FAILURE() << "cell " << iu << " " << iv;
          return;
        }
      }
    TWmod.scale = 0.8;
    images(0.02, -0.03);
    TWmod.scale = 1.0;
    const triangulateio& m = TWtri.out;
    ASSERT_EQ(c.vstart.size(), static_cast<size_t>(m.numberofpoints) + 1);
    ASSERT_EQ(c.vstart.back(), 2 * m.numberofedges);
    auto neighbours = [&](int a, int b) {
      return std::count(c.vadj.begin() + c.vstart[static_cast<size_t>(a)],
                        c.vadj.begin() + c.vstart[static_cast<size_t>(a) + 1], b) == 1;
    };
    for (int e = 0; e < m.numberofedges; ++e) {
      const int a = m.edgelist[2 * static_cast<size_t>(e)], b = m.edgelist[2 * static_cast<size_t>(e) + 1];
      if (!neighbours(a, b) || !neighbours(b, a)) {
        ADD_FAILURE() << "edge " << a << " " << b;
        return;
      }
    }
  }
}

// A Jacobian with a zero row (phi_xx = 1, phi_xy = 0 everywhere) fails the Newton round;
// the search reports that it did not converge and the program goes on.
namespace {
void flat_x_class(DerivVector& o, double x, double y) {
  o[1] = x * x / 2 + y * y / 4;
  o[2] = x;
  o[3] = y / 2;
  o[4] = 1;
  o[5] = 0.5;
  o[6] = 0;
}
}  // namespace
TEST(FindImg, ZeroJacobianRowIsAFailedRound) {
  fresh_model(1);
  AddMod("flatx", flat_x_class, modelclass::dumrho, modelclass::dummass, "test");
  set_component(1, "flatx", {1, 0, 0});
  settings.omitcrit = 0;  // every vertex has |mu| = infinity
  build_mesh(even_radii(1.0, 5), 12);
  const triangulateio& m = TWtri.out;
  const double u = m.pointattributelist[6 * 7], v = m.pointattributelist[6 * 7 + 1];
  CaptureOutput cap;
  Img im;
  EXPECT_NO_THROW(find_img(im.n, im.list, u, v));
  EXPECT_EQ(im.n, 0);
  EXPECT_NE(cap.text().find("Note: image search did not converge"), std::string::npos);
}

// --- delays -------------------------------------------------------------------------------

TEST(Pot2tdel, DelaysShiftOrderAndInverse) {
  fresh_model(0);
  Mat l(1, 3, 1, 9);
  const double rows[3][3] = {{1.0, 0.0, 0.3}, {-0.5, 0.2, -0.1}, {0.1, 1.0, 0.9}};  // x, y, phi
  for (int i = 1; i <= 3; ++i) {
    l[i][1] = rows[i - 1][0];
    l[i][2] = rows[i - 1][1];
    l[i][4] = rows[i - 1][2];
    l[i][9] = i;  // mark
  }
  const double u = 0.1, v = 0.1;
  auto tau = [&](int i) {
    const double dx = rows[i][0] - u, dy = rows[i][1] - v;
    return (dx * dx + dy * dy) / 2 - rows[i][2];
  };
  Mat a = l;
  pot2tdel(3, a, 0, u, v);
  // tau: 0.105, 0.17, -0.49 -> order rows 3, 1, 2
  EXPECT_EQ(a[1][9], 3);
  EXPECT_EQ(a[2][9], 1);
  EXPECT_EQ(a[3][9], 2);
  EXPECT_DOUBLE_EQ(a[1][4], tau(2));
  Mat b = l;
  settings.tscale = 2.5;
  pot2tdel(3, b, 1, u, v);
  EXPECT_EQ(b[1][4], 0.0);
  EXPECT_NEAR(b[3][4], (tau(1) - tau(2)) * 2.5 / 0.7, 1e-14);
  Mat c = a;
  settings.tscale = 1;
  tdel2pot(3, c, u, v);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(c[i][4], rows[static_cast<int>(c[i][9]) - 1][2], 1e-15);
  Mat none;
  pot2tdel(0, none, 1, u, v);  // nothing to do
}

// pert_img does nothing unless clumpmode is 2; then it re-solves each image (no clumps
// here, so the same images come back) and leaves the clump switch off.
TEST(PertImg, ResolvesImagesUnderClumpmodeTwo) {
  fresh_model(1);
  set_component(1, "ptmass", {1, 0, 0});
  build_mesh(even_radii(2.0, 20, 0.05), 36);
  Img im = images(0.5, 0.1);
  ASSERT_EQ(im.n, 2);
  Mat before = im.list;
  pert_img(im.n, im.list, 0.5, 0.1, -1);
  EXPECT_EQ(TWclump.useclumps, 1);  // untouched under clumpmode 1
  settings.clumpmode = 2;
  pert_img(im.n, im.list, 0.5, 0.1, -1);
  EXPECT_EQ(TWclump.useclumps, 0);
  ASSERT_EQ(im.n, 2);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_NEAR(im.list[i][1], before[i][1], 1e-9);
    EXPECT_NEAR(im.list[i][3], before[i][3], 1e-6);
  }
}

// The default grid of the program (polar, 20 x 20 to r = 2, subgrids to level 3): every
// source by the caustic, within 1% and 0.1% of each fold and cusp, inside and outside,
// has the images the dense-grid search finds.
TEST(FindImg, DefaultGridMatchesDenseSearchByTheCaustic) {
  quad_lens();
  dogrid();
  ASSERT_GT(TWtri.out.numberoftriangles, 1000);
  const DenseRoots dense(1.9, 700);
  const Caustic caus = tangential_caustic(2000);
  for (double frac : {0.01, 0.001}) {
    for (const Src& s : caustic_sources(caus, frac)) {
      const Img im = images(s.u, s.v);
      expect_same_images(im, dense.roots(s.u, s.v), s.what + " " + std::to_string(frac));
      expect_lens_equation(im, s.u, s.v, 1e-9);
      expect_index_one(im);
    }
  }
}

// A cap covers each chord of the outer ring that is an edge of the mesh boundary, which is
// told by the triangles alone: without the edge list the caps are the same; without the
// tile on one chord that chord has no cap (its midpoint lies on no boundary edge) and the
// other caps are unchanged.
TEST(FindImg, CapsCoverTheChordsOnTheMeshBoundary) {
  quad_lens();
  build_mesh(even_radii(2.0, 12), 24);
  triangulateio& m = TWtri.out;
  const std::vector<GridCap> all = TWcat.caps;
  ASSERT_EQ(all.size(), 24u);
  auto same = [](const GridCap& a, const GridCap& b) {
    return std::memcmp(a.x, b.x, sizeof a.x) == 0 && std::memcmp(a.y, b.y, sizeof a.y) == 0 &&
           std::memcmp(a.u, b.u, sizeof a.u) == 0 && std::memcmp(a.box, b.box, sizeof a.box) == 0;
  };
  const std::vector<int> edges = m.edgelist;
  const int ne = m.numberofedges;
  m.edgelist.clear();
  m.numberofedges = 0;
  docatalog();
  ASSERT_EQ(TWcat.caps.size(), all.size());
  for (size_t k = 0; k < all.size(); ++k) EXPECT_TRUE(same(TWcat.caps[k], all[k])) << k;
  m.edgelist = edges;
  m.numberofedges = ne;
  // The outer ring's vertices are the last 24; drop the tile on the chord of its first two.
  const int a = m.numberofpoints - 24, b = a + 1;
  int dropped = 0;
  for (int t = 0; t < m.numberoftriangles; ++t) {
    const int* tv = &m.trianglelist[3 * static_cast<size_t>(t)];
    if (std::count(tv, tv + 3, a) && std::count(tv, tv + 3, b)) {
      m.trianglelist.erase(m.trianglelist.begin() + 3 * t, m.trianglelist.begin() + 3 * t + 3);
      --m.numberoftriangles;
      ++dropped;
      break;
    }
  }
  ASSERT_EQ(dropped, 1);
  docatalog();
  std::vector<GridCap> rest;
  for (const GridCap& cap : all) {
    const bool chord = (cap.x[0] == m.pointlist[2 * a] && cap.x[1] == m.pointlist[2 * b]) ||
                       (cap.x[0] == m.pointlist[2 * b] && cap.x[1] == m.pointlist[2 * a]);
    if (!chord) rest.push_back(cap);
  }
  ASSERT_EQ(rest.size(), 23u);
  ASSERT_EQ(TWcat.caps.size(), rest.size());
  for (size_t k = 0; k < rest.size(); ++k) EXPECT_TRUE(same(TWcat.caps[k], rest[k])) << k;
}

// The candidate list grows with the number of tiles that hold the source: under a
// convergence sheet of kappa = 1 every vertex maps onto the origin, so every tile (and
// every cap beyond the outer ring) is a candidate for a source there (and none converges:
// the Jacobian vanishes).
TEST(FindImg, CandidateListHasNoFixedSize) {
  fresh_model(1);
  set_component(1, "convrg", {1, 0, 0});
  settings.omitcrit = 0;
  settings.imgsearch = 0;  // one round per tile
  build_mesh(even_radii(2.0, 30), 48);
  ASSERT_GT(TWtri.out.numberoftriangles, 1000);
  CaptureOutput cap;
  Img im;
  EXPECT_NO_THROW(find_img(im.n, im.list, 0.0, 0.0));
  EXPECT_EQ(im.n, 0);
  EXPECT_EQ(count_occurrences(cap.text(), "Note: image search did not converge\n"),
            TWtri.out.numberoftriangles + static_cast<int>(TWcat.caps.size()));
  EXPECT_EQ(TWcat.caps.size(), 48u);  // one per chord of the outer ring
}

// A mesh through a point mass (no hole: the mass sits on a vertex, and the tiles around it
// map onto huge source triangles that hold every source): still exactly the two images.
TEST(FindImg, NoImageAtAPointMassSingularity) {
  fresh_model(1);
  set_component(1, "ptmass", {1, 0, 0});
  build_mesh(even_radii(2.0, 40), 60);  // the centre is a vertex
  for (double u : {0.5, 0.05, 1.3}) {
    SCOPED_TRACE(u);
    Img im = images(u, 0.02);
    ASSERT_EQ(im.n, 2);
    expect_lens_equation(im, u, 0.02, 1e-9);
    for (int i = 1; i <= im.n; ++i) EXPECT_GT(std::hypot(im.list[i][1], im.list[i][2]), 0.3);
  }
}

// Images that an earlier solver missed, each against the refined root search (which
// resolves close pairs and the neighbourhood of a nearly singular centre). Every image
// within the grid's circle r < gridhi1 is found; every image returned solves the lens
// equation; nothing bright is returned that the search does not know.
TEST(FindImg, HardCasesMatchRefinedSearch) {
  struct Case {
    const char* what;
    double e, pa, gamma, core;  // isothermal ellipsoid b = 1 (class alpha, alpha 1)
    int ngrid, maxlev;          // main grid (polar, r <= 2)
    double u, v;                // source
    double x, y;                // the image that was missed
  };
  const double t = kPi / 19;  // half the angle between the 19 rays of the default grid
  const Case cases[] = {
      // A bright saddle in a subtriangle of a folded tile whose linear image misses the
      // source (the map bends strongly next to the curve of a flattened lens).
      {"flat lens, one-sided subtriangle", 0.9, 20, 0, 0, 20, 3, 0.15872086, -0.47644091, 0.248063, -0.600262},
      // On a coarse grid the critical curve bulges into a tile between its vertices.
      {"coarse grid, curve inside a tile", 0.7, 20, 0.15, 0.05, 10, 1, -0.24480573, 0.39226449, -0.314085, 0.718456},
      // ... and with the source inside the tile's linear image, the pair of images of the
      // bulge: the tile's own search finds one, the subdivision the other.
      {"coarse grid, pair inside a tile", 0, 0, 0.15, 0.05, 10, 1, -0.26134826, 0.18191326, -0.864393, 0.694335},
      // The same in a subtriangle of a folded tile on a very coarse grid (8 x 8, no
      // refinement), and the resolvable central maximum two levels below a subtriangle
      // whose linear image misses the source.
      {"very coarse grid, pair inside a subtriangle", 0.7, 20, 0, 0.05, 8, 1, 0.17845936, -0.46988905, 0.235175,
       -0.851824},
      {"very coarse grid, central maximum", 0.3, 20, 0.15, 0.05, 8, 1, 0.30266122, -0.28636670, -0.0775459,
       0.0934932},
      // A tile at the centre folds far beyond its corners' images: its catalogue box holds
      // its edge midpoints' images too.
      {"coarse grid, folded central tile", 0.9, 20, 0.3, 0, 10, 1, -0.20903772, 0.00159257, 0.0246553, -0.0240026},
      // Just inside the radial caustic, beyond the source range of the grid nodes: the pair
      // by the radial critical curve (the third image lies beyond r = 2).
      {"radial caustic beyond the node range", 0, 0, 0.15, 0, 20, 3, 0.00141257, 0.98052038, 0.0000015, -0.0109537},
      // The central maximum, reached from its subtriangle after the first Newton run went
      // to the saddle next to it.
      {"central maximum", 0, 0, 0, 0, 14, 2, 0.97029902, -0.12137925, -0.00619092, 0.00077445},
      // An image between the outer polygon of the grid (r = 2 cos(pi/19) = 1.9727 midway
      // between rays) and the circle r = 2: found in the cap beyond that chord. The
      // source is the image's source, (1.993 at the mid-chord angle) - alpha.
      {"image beyond the outer polygon", 0.2, 20, 0.05, 0.05, 20, 3, NAN, NAN, -1.993 * std::sin(t),
       1.993 * std::cos(t)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_model(1);
    set_component(1, "alpha", {1, 0, 0, c.e, c.pa, c.gamma, 55, c.core, 0, 1});
    settings.ngrid1 = settings.ngrid2 = c.ngrid;
    settings.maxlev = c.maxlev;
    dogrid();
    double u = c.u, v = c.v;
    if (std::isnan(u)) {
      double pot, ax, ay, xx, yy, xy, yx;
      potdefmag(c.x, c.y, pot, ax, ay, xx, yy, xy, yx);
      u = c.x - ax;
      v = c.y - ay;
    }
    auto ref = RefinedRoots(0, 0, 2.0, 240).roots(u, v);
    for (const auto& r : RefinedRoots(0, 0, 0.04, 80).roots(u, v)) {
      bool known = false;
      for (const auto& q : ref) known = known || std::hypot(q[0] - r[0], q[1] - r[1]) < 1e-8;
      if (!known) ref.push_back(r);
    }
    const Img im = images(u, v);
    expect_lens_equation(im, u, v, 1e-10);
    bool have_missed = false;
    int inside = 0;
    for (const auto& r : ref) {
      if (std::hypot(r[0], r[1]) >= 2.0) continue;
      ++inside;
      double best = 1e300;
      for (int i = 1; i <= im.n; ++i) best = std::min(best, std::hypot(im.list[i][1] - r[0], im.list[i][2] - r[1]));
      EXPECT_LT(best, 1e-7) << "image at " << r[0] << " " << r[1] << " not found";
      if (std::hypot(r[0] - c.x, r[1] - c.y) < 1e-5) have_missed = true;
    }
    EXPECT_TRUE(have_missed) << "the reference search lacks the case's image";
    // Images the search does not know are at most the faint central maximum of the core.
    for (int i = 1; i <= im.n; ++i) {
      double best = 1e300;
      for (const auto& r : ref) best = std::min(best, std::hypot(im.list[i][1] - r[0], im.list[i][2] - r[1]));
      if (best > 1e-7) {
        EXPECT_LT(std::fabs(im.list[i][3]), 1e-5) << "image " << i;
      }
    }
    EXPECT_GE(im.n, inside);
  }
}

// omitcore r against the search without it on the default grid, on lenses with a
// resolvable central maximum, with saddles just outside r and with a second galaxy: every
// minimum and saddle farther than r from each mass centre is found both ways (the same
// position and parity sign), and no maximum is returned under omitcore. The first two
// sources have saddles next to the cores' maxima, which a search leaving out every tile at
// a maximum lost.
TEST(FindImg, OmitcoreKeepsEveryImageOutsideTheCores) {
  struct Lens {
    const char* what;
    std::vector<std::array<double, 10>> comps;
    double r;
  };
  const std::vector<Lens> lenses = {
      {"cored ellipsoid with shear", {{1, 0, 0, 0.3, 20, 0.06, 55, 0.05, 0, 1}}, 0.1},
      {"core 0.05", {{1, 0, 0, 0.2, 0, 0, 0, 0.05, 0, 1}}, 0.1},
      {"core 0.15", {{1, 0, 0, 0.2, 0, 0, 0, 0.15, 0, 1}}, 0.1},
      {"singular ellipsoid and a satellite",
       {{1, 0, 0, 0.2, 30, 0.05, -20, 0, 0, 1}, {0.15, 0.9, 0.6, 0, 0, 0, 0, 0.01, 0, 1}},
       0.05},
  };
  std::vector<std::array<double, 2>> sources = {{0.62, 0.06}, {0.29, 0.165}};
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) sources.push_back({0.17 * i + 0.013, 0.17 * j - 0.007});
  auto parity = [](const Img& im, int i) {
    return lens_parity(im.list[i][5], im.list[i][6], im.list[i][7], im.list[i][8]);
  };
  // Image i of a found in b (the same position and parity sign).
  auto find = [](const Img& a, int i, const Img& b) {
    for (int k = 1; k <= b.n; ++k)
      if (std::hypot(b.list[k][1] - a.list[i][1], b.list[k][2] - a.list[i][2]) < 1e-6 &&
          (b.list[k][3] > 0) == (a.list[i][3] > 0))
        return true;
    return false;
  };
  int compared = 0;
  for (const Lens& L : lenses) {
    SCOPED_TRACE(L.what);
    fresh_model(static_cast<int>(L.comps.size()));
    SetVar("alphanorm", 0, 1);  // the program's normalisation, as in the findimg runs that lost saddles
    SetGlob();
    for (size_t c = 0; c < L.comps.size(); ++c) {
      const auto& p = L.comps[c];
      set_component(static_cast<int>(c) + 1, "alpha", {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]});
    }
    record_mass_centres();
    dogrid();
    auto outside = [&](const Img& im, int i) {
      for (const auto& p : L.comps)
        if (std::hypot(im.list[i][1] - p[1], im.list[i][2] - p[2]) < L.r) return false;
      return true;
    };
    for (const auto& src : sources) {
      SCOPED_TRACE(testing::Message() << "source " << src[0] << " " << src[1]);
      settings.omitcore = 0;
      const Img off = images(src[0], src[1]);
      settings.omitcore = L.r;
      const Img on = images(src[0], src[1]);
      expect_lens_equation(on, src[0], src[1], 1e-9);
      for (int i = 1; i <= off.n; ++i) {
        if (parity(off, i) == -2 || !outside(off, i)) continue;
        ++compared;
        EXPECT_TRUE(find(off, i, on)) << "lost the image at " << off.list[i][1] << " " << off.list[i][2];
      }
      for (int i = 1; i <= on.n; ++i) {
        EXPECT_NE(parity(on, i), -2) << "maximum at " << on.list[i][1] << " " << on.list[i][2];
        if (outside(on, i)) {
          EXPECT_TRUE(find(on, i, off)) << "new image at " << on.list[i][1] << " " << on.list[i][2];
        }
      }
    }
  }
  EXPECT_GT(compared, 100);
}
