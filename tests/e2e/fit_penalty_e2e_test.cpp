// Image-plane fits of a real quadruple lens (B1422+231, published positions) from starts
// that end badly, run as a user runs them: the fit says when it ended on a penalty, its
// report shows the model's own images, and it never returns a model the program refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

const char* const kB1422 =
    "1\n0 0 0.005\n0 0\n0 0\n0 0\n1\n4\n"
    "-0.35275 0.97598 0.9673 0.003 0.00967 0 0\n"
    "-0.74200 0.65600 -1.0000 0.003 0.01000 0 0\n"
    "-1.07588 -0.09171 0.5163 0.003 0.00516 0 0\n"
    "0.20865 -0.14615 -0.02549 0.003 0.00255 0 0\n";

// An image-plane fit of B1422 from the alpha line given, with the settings given first.
std::string fit_script(const std::string& settings, const std::string& alpha) {
  return "set tempfiles 0\nset checkparity 0\ndata b14.dat\nset chimode 1\nset omitcore 0.05\n" + settings +
         "setlens 1 1\n" + alpha + "\n1 1 1 1 1 1 1 0 0 0\noptimize fit\n";
}

struct ImageRow {
  double ox, oy, mx, my, mflux, mtdel;
};

// The image rows of a report: observed x, y, then the four model columns after "->".
std::vector<ImageRow> image_rows(const std::string& report) {
  std::vector<ImageRow> rows;
  std::istringstream in(report.substr(report.find("images:\n") + 8));
  std::string line;
  while (std::getline(in, line) && line.find("->") != std::string::npos) {
    ImageRow r{};
    std::istringstream obs(line.substr(0, line.find('(')));
    obs >> r.ox >> r.oy;
    std::istringstream mod(line.substr(line.find("->") + 2));
    mod >> r.mx >> r.my >> r.mflux >> r.mtdel;
    rows.push_back(r);
  }
  return rows;
}

// The total of a report's CHISQ line.
double total_chisq(const std::string& report) {
  return std::stod(report.substr(report.find("CHISQ:") + 6));
}

// The first component line of a model file: e (parameter 4).
double start_ellipticity(const std::string& text) {
  std::istringstream in(text);
  std::string head, cls;
  std::getline(in, head);
  double p[10] = {};
  in >> cls;
  for (double& v : p) in >> v;
  return p[3];
}

// The script run as a command file (not quiet: optimize writes its files).
RunResult run_script(const ScratchDir& d, const std::string& script) {
  d.write("cmds.in", script);
  return run_tarnsolve(d.path(), {"cmds.in"});
}

const char* const kMissingWarning = "WARNING: the fit ended on the missing-image penalty: ";

}  // namespace

// With the grid-free search every observed image took the Newton solution from its own
// position, so three of them once shared one model image and the fit ended at 1e5 as if
// it had worked. Now no model image is shown twice, and a fit that cannot pair every image
// ends on the missing-image penalty and says so.
TEST(FitPenaltyE2E, GridFreeFitNeverPairsTwoImagesWithOneModelImage) {
  ScratchDir d;
  d.write("b14.dat", kB1422);
  const RunResult r = run_script(
      d, fit_script("set gridflag 0\n",
                    "alpha 0.5508012816 0 0 0.1242888661 -52.1475712 0.1901172983 -78.74783199 0 0 1"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<ImageRow> rows = image_rows(d.read("fit.dat"));
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      if (rows[i].mx == 0 && rows[i].my == 0) continue;
      EXPECT_FALSE(rows[i].mx == rows[j].mx && rows[i].my == rows[j].my) << i << " " << j;
    }
  const bool penalty = total_chisq(d.read("fit.dat")) >= 1e11;
  EXPECT_EQ(r.out.find(kMissingWarning) != std::string::npos, penalty) << r.out;
}

// A start on the missing-image plateau stops after a few evaluations: the run says so,
// and the report shows the one model image there is, with zeros for the observed images
// that the model does not produce (never their observed values).
TEST(FitPenaltyE2E, PlateauStartWarnsAndReportsTheModelsOwnImages) {
  ScratchDir d;
  d.write("b14.dat", kB1422);
  const RunResult r = run_script(
      d, fit_script("", "alpha 0.5320085904 0 0 0.4647879824 16.91052498 0.04414539775 32.09778651 0 0 1"));
  ASSERT_EQ(r.status, 0) << r.out;
  const size_t w = r.out.find(kMissingWarning);
  ASSERT_NE(w, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Try another start, or the two-stage recipe", w), std::string::npos);
  EXPECT_EQ(count_occurrences(r.out, "the fit ended on the"), 1);
  for (const char* f : {"fit.dat", "fit-img.dat", "fit-imgfit.dat"}) EXPECT_TRUE(d.exists(f)) << f;
  const std::vector<ImageRow> rows = image_rows(d.read("fit.dat"));
  ASSERT_EQ(rows.size(), 4u);
  int zeros = 0;
  for (const ImageRow& row : rows) {
    EXPECT_FALSE(std::fabs(row.mx - row.ox) < 1e-4 && std::fabs(row.my - row.oy) < 1e-4);
    if (row.mx == 0 && row.my == 0) {
      ++zeros;
      EXPECT_EQ(row.mflux, 0.0);
    }
  }
  EXPECT_GE(zeros, 1);
  EXPECT_LE(zeros, 3);
}

// A fit on the missing-image plateau, with the tiled search and with the grid-free one:
// the WARNING says what was missed (under gridflag 0 which observed image the search from
// the observed positions found nothing for, an image the report shows as zeros, and that
// 'set gridflag 1' searches the whole grid), and best.sm marks only the model images the
// fit produced, never the zeros held for a missing one.
TEST(FitPenaltyE2E, MissingImageWarningAndPlotShowWhatTheSearchFound) {
  const char* const plateau = "alpha 0.5320085904 0 0 0.4647879824 16.91052498 0.04414539775 32.09778651 0 0 1";
  for (int gridflag : {1, 0}) {
    SCOPED_TRACE(gridflag);
    ScratchDir d;
    d.write("b14.dat", kB1422);
    const RunResult r = run_script(d, fit_script("set gridflag " + std::to_string(gridflag) + "\n", plateau));
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t w = r.out.find(kMissingWarning);
    ASSERT_NE(w, std::string::npos) << r.out;
    const std::string warning = r.out.substr(w, r.out.find('\n', w) - w);
    const std::vector<ImageRow> rows = image_rows(d.read("fit.dat"));
    ASSERT_EQ(rows.size(), 4u);
    if (gridflag == 1) {
      EXPECT_NE(warning.find("the model does not produce every observed image"), std::string::npos) << warning;
      EXPECT_EQ(warning.find("gridflag"), std::string::npos) << warning;
    } else {
      const std::string said =
          "the grid-free search from the observed positions found no model image for observed image ";
      const size_t k = warning.find(said);
      ASSERT_NE(k, std::string::npos) << warning;
      const int img = std::stoi(warning.substr(k + said.size()));
      ASSERT_GE(img, 1);
      ASSERT_LE(img, 4);
      EXPECT_EQ(rows[static_cast<size_t>(img - 1)].mx, 0.0);
      EXPECT_EQ(rows[static_cast<size_t>(img - 1)].my, 0.0);
      EXPECT_NE(warning.find("Try another start, 'set gridflag 1' to search the whole grid, or the two-stage recipe"),
                std::string::npos)
          << warning;
    }
    // The image panel of best.sm: one observed marker per image, one model marker per
    // model image the report shows.
    const std::string sm = d.read("best.sm");
    const std::string panel = sm.substr(sm.find("plotimg 03"), sm.find("plotsrc 03") - sm.find("plotimg 03"));
    int produced = 0;
    for (const ImageRow& row : rows) produced += row.mx != 0 || row.my != 0;
    EXPECT_GE(produced, 1);
    EXPECT_LE(produced, 3);
    EXPECT_EQ(count_occurrences(panel, "ptype 3 3"), 4) << panel;
    EXPECT_EQ(count_occurrences(panel, "ptype 4 3"), produced) << panel;
    EXPECT_EQ(count_occurrences(panel, "relocate 0.000000 0.000000"), 0) << panel;
  }
}

// Fits where the models the checks refuse (e above maxellip: 1e8 (1 + e)) score below
// the accepted ones near them (1e11 without all images): the two-stage recipe from a
// start whose source-plane stage ends at e = 0.98997, and a start on the missing-image
// plateau just under a lowered maxellip. The refused models never come back: fit.start
// holds an accepted model that loads again, and the run warns when it still lacks images.
TEST(FitPenaltyE2E, RefusedModelIsNeverReturned) {
  const std::string recipe =
      "set tempfiles 0\nset checkparity 0\ndata b14.dat\nset chimode 0\nsetlens 1 1\n"
      "alpha 1.097465374 0 0 0.5633619776 -58.86640023 0.1888826871 -71.40444302 0 0 1\n"
      "1 1 1 1 1 1 1 0 0 0\noptimize fit_s\n"
      "set chimode 1\nset omitcore 0.05\nsetlens fit_s.start\noptimize fit\n";
  const std::string plateau =
      fit_script("set maxellip 0.5\n", "alpha 0.5320085904 0 0 0.495 16.91052498 0.04414539775 32.09778651 0 0 1");
  const std::pair<std::string, double> cases[] = {{recipe, 0.99}, {plateau, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ScratchDir d;
    d.write("b14.dat", kB1422);
    const RunResult r = run_script(d, c.first + "setlens fit.start\n");
    ASSERT_EQ(r.status, 0) << r.out + r.err;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_LE(start_ellipticity(d.read("fit.start")), c.second);
    const double total = total_chisq(d.read("fit.dat"));
    EXPECT_TRUE(total < 1e8 || total >= 1e10) << total;
    EXPECT_EQ(r.out.find("WARNING: the fit ended on the") != std::string::npos, total >= 1e10) << r.out;
  }
}

// When no model tried is accepted (maxellip lowered below the start's e, e held), the
// start is kept and the run says the fit failed.
TEST(FitPenaltyE2E, FitWithNoAcceptedModelKeepsTheStart) {
  ScratchDir d;
  d.write("b14.dat", kB1422);
  const RunResult r = run_script(d,
                                   "set tempfiles 0\nset checkparity 0\ndata b14.dat\nset chimode 1\n"
                                   "setlens 1 1\nalpha 0.6 0 0 0.5 10 0.1 20 0 0 1\n1 0 0 0 0 1 1 0 0 0\n"
                                   "set maxellip 0.3\noptimize fit\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("WARNING: the fit ended on the parameter-bound penalty: the fit failed (no model it "
                       "tried passes the parameter checks) and the start is kept"),
            std::string::npos)
      << r.out;
  std::istringstream in(d.read("fit.start"));
  std::string head, cls;
  double b = 0, x, y, e = 0, pa, g = 0;
  std::getline(in, head);
  in >> cls >> b >> x >> y >> e >> pa >> g;
  EXPECT_DOUBLE_EQ(b, 0.6);
  EXPECT_DOUBLE_EQ(e, 0.5);
  EXPECT_DOUBLE_EQ(g, 0.1);
}

// A fit that ends on the parity penalty (the check on, as by default) stops each
// evaluation before any image is sought: no report file shows the observed images as the
// model's (the image table and the fitted-images data file once repeated them).
TEST(FitPenaltyE2E, ParityEndShowsNoObservedImageAsModelImage) {
  ScratchDir d;
  d.write("b14.dat", kB1422);
  std::string script =
      fit_script("", "alpha 0.5320085904 0 0 0.4647879824 16.91052498 0.04414539775 32.09778651 0 0 1");
  script.replace(script.find("set checkparity 0\n"), 18, "");
  const RunResult r = run_script(d, script);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.out.find("WARNING: the fit ended on the parity penalty: "), std::string::npos) << r.out;
  const double obs[4][2] = {{-0.35275, 0.97598}, {-0.742, 0.656}, {-1.07588, -0.09171}, {0.20865, -0.14615}};
  for (const char* f : {"fit-img.dat", "fit-imgfit.dat"}) {
    const std::string text = d.read(f);
    for (const auto& o : obs) {
      char pos[64];
      std::snprintf(pos, sizeof pos, "%13.6e %13.6e", o[0], o[1]);
      EXPECT_EQ(text.find(pos), std::string::npos) << f << ": " << pos << "\n" << text;
    }
  }
  for (const ImageRow& row : image_rows(d.read("fit.dat"))) EXPECT_EQ(row.mx, 0.0);
}
