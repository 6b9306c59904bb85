// The point-image search as a user meets it from a command file, on lenses whose images lie
// where the default grid is coarse: a halo with a compact stellar body (critical curves inside
// the grid's innermost ring, images just beyond it), a Sersic law whose convergence is just
// above 1 at its centre, and groups with a companion galaxy (saddles beside the companion).
// Every bright listed image is mapped back to its source with findsrc.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const char* kZeros = "0 0 0 0 0 0 0 0 0 0\n";

struct Image {
  double x, y, mu;
};

struct SearchCase {
  const char* name;
  std::vector<const char*> components;
  double u, v;
  int count;                   // images listed
  std::vector<Image> listed;   // among them
};

std::string model_of(const std::vector<const char*>& components) {
  std::string m = strformat("setlens %d 1\n", static_cast<int>(components.size()));
  for (const char* c : components) m += std::string(c) + "\n";
  for (size_t k = 0; k < components.size(); ++k) m += kZeros;
  return m;
}

// Each case's source lists its images (count and the named ones, to the printed digits), and
// findsrc maps every image of |mu| > 1e-3 back to the source. The expected images solve the
// lens equation (checked with findsrc and an independent root finder when the cases were
// chosen); the first two and the compact composites' were listed before the search saw the
// limits at a centre, the companions' saddles are found by a galaxy grid.
TEST(ImageSearchE2E, ImagesBesideCompactCentresAndCompanionsAreListed) {
  const std::vector<SearchCase> cases = {
      {"image just beyond the innermost ring, the source's only one",
       {"nfw 0.114 0 0 0.27 -27 0.054 -32 1.72 0 0", "sersic 1.276 0 0 0.24 -9 0 0 0.72 0 4"},
       -0.028344, -0.034789, 1, {{-0.0860632, -0.0593303, 6.862}}},
      {"the only image of a Sersic law with central convergence just above 1",
       {"sersic 1.01 0 0 0.2 30 0.05 0 1 0 4"}, 4.293081e-06, -7.718857e-06, 1,
       {{1.208753e-05, -1.565995e-05, 7.183}}},
      {"compact composite: the bright pair inside the innermost ring",
       {"nfw 0.177 0 0 0.1 10 0.05 0 0.534087 0 0", "sersic 1.27 0 0 0.35 40 0 0 0.133522 0 4"},
       -0.003964, -0.001273, 5, {{0.03229264, -0.0107332, 155.1}, {0.02906691, -0.01513322, -143.9}}},
      {"compact composite: the minimum across the centre from the source",
       {"nfw 0.177 0 0 0.1 10 0.05 0 0.534087 0 0", "sersic 1.27 0 0 0.35 40 0 0 0.133522 0 4"},
       0.002461, 0.000219, 5, {{-0.04026031, -0.003539839, 24.95}}},
      {"compact composite: the saddle",
       {"nfw 0.238 0 0 0.15 22 0 0 0.170 0 0", "sersic 0.973 0 0 0.15 54 0 0 0.0280 0 3"},
       0.003284, 0.00194, 3, {{-0.01165817, -0.01262343, -31.71}}},
      {"isothermal group: the saddle beside the companion",
       {"alpha 1 0 0 0 0 0 0 0 0 1", "alpha 0.15 1.1 0.6 0 0 0 0 0 0 1"}, 0.25, 0.15, 7,
       {{1.007165, 0.538179, -0.8287}, {1.099960, 0.5999586, 2.384e-06}}},
      {"halo with a cored companion: its saddle",
       {"nfw 0.244 0 0 0.21 -63 0 0 2.73 0 0", "alpha 0.142 -0.2864 -0.5597 0.33 50 0 0 0 0 0.95"},
       -0.192182, -0.12258, 3, {{-0.1462005, -0.4920985, -3.996}}},
      {"flattened galaxy with a companion: its saddle",
       {"alpha 0.844 0 0 0.03 -13 0.070 38 0 0 1.02", "alpha 0.100 -0.5221 0.5944 0.18 -10 0 0 0 0 1.14"},
       -0.0383427, -0.0525163, 5, {{-0.508348, 0.644179, -2.562}}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const std::string model = model_of(c.components);
    const RunResult r = run_commands(d, model + strformat("findimg %.9g %.9g\n", c.u, c.v));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto blocks = image_blocks_of(r.out);
    ASSERT_EQ(blocks.size(), 1u) << r.out;
    const ListedImageBlock& b = blocks[0];
    EXPECT_EQ(static_cast<int>(b.rows.size()), c.count) << r.out;
    for (const Image& want : c.listed) {
      bool found = false;
      for (const ListedImage& row : b.rows)
        if (std::hypot(row.x - want.x, row.y - want.y) < 1e-6 * (1 + std::hypot(want.x, want.y)) &&
            std::fabs(row.mag - want.mu) < 1e-3 * std::fabs(want.mu))
          found = true;
      EXPECT_TRUE(found) << "missing " << want.x << " " << want.y << " mu " << want.mu << "\n" << r.out;
    }
    // Every bright image maps back to the source.
    std::string back;
    for (const ListedImage& row : b.rows)
      if (std::fabs(row.mag) > 1e-3) back += strformat("findsrc %.7e %.7e\n", row.x, row.y);
    const RunResult s = run_commands(d, model + back);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    for (const ListedImageBlock& m : image_blocks_of(s.out))
      EXPECT_LT(std::hypot(m.u - c.u, m.v - c.v), 1e-6 * (1 + std::hypot(c.u, c.v))) << s.out;
  }
}

// The sources about the image of the innermost ring behind the halo with its stellar body
// (the band in which the image lies just beyond the ring while the ring's linear image holds
// the source): every one lists an image. And the lattice of sources about a compact Sersic
// centre keeps its images, with the four extra ones of the source at the centre.
TEST(ImageSearchE2E, NoSourceListsNoImage) {
  ScratchDir d;
  std::string list = "441\n";
  for (int i = 0; i < 21; ++i)
    for (int j = 0; j < 21; ++j)
      list += strformat("%.7f %.7f\n", -0.0313 + 0.0003 * i, -0.0378 + 0.0003 * j);
  d.write("src.in", list);
  const RunResult r = run_commands(d, model_of({"nfw 0.114 0 0 0.27 -27 0.054 -32 1.72 0 0",
                                                "sersic 1.276 0 0 0.24 -9 0 0 0.72 0 4"}) +
                                          "findimg3 src.in ring.out\n" +
                                          model_of({"sersic 2 0 0 0.3 40 0.04 0 0.8 0 4"}) +
                                          "findimg2 -0.01 0.01 11 -0.01 0.01 11 centre.out\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto ring = image_blocks_of(d.read("ring.out"));
  ASSERT_EQ(ring.size(), 441u);
  for (const ListedImageBlock& b : ring) EXPECT_FALSE(b.rows.empty()) << "source " << b.u << " " << b.v;
  const auto centre = image_blocks_of(d.read("centre.out"));
  ASSERT_EQ(centre.size(), 121u);
  size_t images = 0;
  for (const ListedImageBlock& b : centre) {
    EXPECT_FALSE(b.rows.empty()) << "source " << b.u << " " << b.v;
    images += b.rows.size();
    if (b.u == 0 && b.v == 0) EXPECT_EQ(b.rows.size(), 5u);
  }
  EXPECT_GE(images, 125u);
}

}  // namespace
