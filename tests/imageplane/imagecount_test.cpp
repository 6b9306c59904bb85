// The image-count rule on a list handed back by the point search: behind an isothermal
// galaxy with a small companion (seven images, the saddle 0.11" from the companion's
// centre), a list short of one image is completed by looking further, a list that cannot
// be closed is named once per command, and lenses or searches for which the rule does not
// hold are left alone.
#include "imageplane/imagecount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/command_fixture.h"
#include "core/lens_model.h"
#include "imageplane/images.h"
#include "models/evaluator.h"
#include "shell/settings.h"

namespace {

const char* kGroup =
    "2 1\nalpha 1 0 0 0 0 0 0 0 0 1\nalpha 0.15 1.1 0.6 0 0 0 0 0 0 1\n"
    "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n";
constexpr double kU = 0.25, kV = 0.15;
// The saddle beside the companion.
constexpr double kSaddleX = 1.007165, kSaddleY = 0.538179;

class ImageCountTest : public CommandTest {
 protected:
  ScratchDir d;
  void load(const std::string& model) {
    SetVar("gridflag", 0, 1);
    SetGlob();
    d.write("m.dat", model);
    run_handler(setlens, cmd({"setlens", d.file("m.dat")}));
  }
  static int sign_sum(int n, const Mat& list) {
    int s = 0;
    for (int i = 1; i <= n; ++i) s += list[i][3] > 0 ? 1 : -1;
    return s;
  }
  // The list without its row nearest (x, y).
  static void drop_nearest(int& n, Mat& list, double x, double y) {
    int k = 1;
    for (int i = 2; i <= n; ++i)
      if (std::hypot(list[i][1] - x, list[i][2] - y) < std::hypot(list[k][1] - x, list[k][2] - y)) k = i;
    Mat out(1, n - 1, 1, 9);
    for (int i = 1, r = 1; i <= n; ++i) {
      if (i == k) continue;
      for (int c = 1; c <= 9; ++c) out[r][c] = list[i][c];
      ++r;
    }
    --n;
    list = std::move(out);
  }
};

TEST_F(ImageCountTest, ListShortOfAnImageIsCompletedWhereTheRuleHolds) {
  load(kGroup);
  int n = 0;
  Mat list;
  find_img(n, list, kU, kV);
  ASSERT_EQ(n, 7);
  ASSERT_EQ(sign_sum(n, list), 1);
  // Each single image taken away is found again, solving the lens equation, with no
  // WARNING, where it lies about a centre (within three steps of the default grid: the
  // saddle by the companion, the two core images, the saddle between them); one far from
  // both centres, which no look there finds, is named in the WARNING instead. The list is
  // never handed back short without it.
  const double centres[2][2] = {{0, 0}, {1.1, 0.6}};
  for (int drop = 1; drop <= 7; ++drop) {
    int m = n;
    Mat short_list = list;
    const double x = list[drop][1], y = list[drop][2], mu = list[drop][3];
    SCOPED_TRACE(strformat("image %g %g mu %g", x, y, mu));
    drop_nearest(m, short_list, x, y);
    CaptureOutput out;
    check_image_count(m, short_list, kU, kV);
    const bool near_centre =
        std::hypot(x - centres[0][0], y - centres[0][1]) < 0.3 || std::hypot(x - centres[1][0], y - centres[1][1]) < 0.3;
    if (m == 6) {
      EXPECT_FALSE(near_centre);
      EXPECT_EQ(out.text().rfind("WARNING: the images found for the source at (0.25, 0.15) break the image count", 0), 0u)
          << out.text();
      continue;
    }
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(m, 7);
    int found = 0;
    for (int i = 1; i <= m; ++i) {
      if (std::hypot(short_list[i][1] - x, short_list[i][2] - y) > 1e-6) continue;
      ++found;
      EXPECT_NEAR(short_list[i][3], mu, 1e-6 * std::fabs(mu) + 1e-12);
      double pot, ax, ay, xx, yy, xy, yx;
      potdefmag(short_list[i][1], short_list[i][2], pot, ax, ay, xx, yy, xy, yx);
      EXPECT_LT(std::hypot(short_list[i][1] - ax - kU, short_list[i][2] - ay - kV), 1e-9);
    }
    EXPECT_EQ(found, 1);
  }
  // The saddle was the one the default grid used to miss.
  bool saddle = false;
  for (int i = 1; i <= n; ++i) saddle = saddle || std::hypot(list[i][1] - kSaddleX, list[i][2] - kSaddleY) < 1e-5;
  EXPECT_TRUE(saddle);
}

TEST_F(ImageCountTest, ListThatCannotBeClosedIsNamedOncePerCommand) {
  load(kGroup);
  int n = 0;
  Mat list;
  find_img(n, list, kU, kV);
  ASSERT_EQ(n, 7);
  // Two saddles listed twice over (a spurious pair of rows): no image is missing that a
  // look can find, and the sum is -1.
  Mat twice(1, n + 2, 1, 9);
  for (int i = 1; i <= n; ++i)
    for (int c = 1; c <= 9; ++c) twice[i][c] = list[i][c];
  int extra = n;
  for (int i = 1; i <= n && extra < n + 2; ++i) {
    if (list[i][3] > 0) continue;
    ++extra;
    for (int c = 1; c <= 9; ++c) twice[extra][c] = list[i][c];
    twice[extra][1] += 0.2;  // far from the listed saddle: not one of its duplicates
  }
  ASSERT_EQ(extra, n + 2);
  CaptureOutput out;
  for (int k = 0; k < 2; ++k) {
    int m = n + 2;
    Mat l = twice;
    check_image_count(m, l, kU, kV);
    EXPECT_EQ(m, n + 2);
  }
  end_command_messages();
  const std::string warning =
      "WARNING: the images found for the source at (0.25, 0.15) break the image count (minima + maxima - saddles = "
      "-1, not 1), so an image is missing: set a galaxy grid (galgrid 2 0.00001 0.4 60 0 360 60, say) or a smaller "
      "gridhi1, and regrid";
  EXPECT_EQ(out.text(), warning + "\n" + warning + " (printed once; 2 times in all)\n");
}

// Lenses and searches for which the rule does not hold: the list short of the companion's
// saddle is handed back as it is, without a WARNING.
TEST_F(ImageCountTest, RuleIsNotAppliedWhereItDoesNotHold) {
  struct Case {
    const char* what;
    const char* model;
    const char* setting;
    double value;
  } cases[] = {
      {"a point mass", "2 1\nalpha 1 0 0 0 0 0 0 0 0 1\nptmass 0.15 1.1 0.6 0 0 0 0 0 0 0\n"
                       "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n", nullptr, 0},
      {"a shear of 1", "2 1\nalpha 1 0 0 0 0 1.0 0 0 0 1\nalpha 0.15 1.1 0.6 0 0 0 0 0 0 1\n"
                       "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n", nullptr, 0},
      {"omitcore", kGroup, "omitcore", 0.01},
      {"seeing", kGroup, "seeing", 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    load(c.model);
    if (c.setting) {
      SetVar(c.setting, 0, c.value);
      SetGlob();
    }
    // The main galaxy's listed image nearest the companion's saddle, taken away.
    int n = 0;
    Mat list;
    find_img(n, list, kU, kV);
    ASSERT_GT(n, 1);
    const int before = n - 1;
    drop_nearest(n, list, kSaddleX, kSaddleY);
    CaptureOutput out;
    check_image_count(n, list, kU, kV);
    EXPECT_EQ(n, before);
    EXPECT_EQ(out.text(), "");
    TearDown();
  }
}

}  // namespace
