// What the README tells a user, run through the real binary: its tour (a lens, its images
// and curves, a fit of the example lens and a posterior) with the output it shows, its
// fitting recipe on mock data made by findimg, one redshift reference for findimg and the
// fit, and the help list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The mock lens: an isothermal ellipsoid with external shear, lens at z = 0.5, source at
// z = 2 and at (0.05, 0.03), delays in days for the default h = 0.7.
const char* kTrueLens = "alpha 1 0 0 0.2 30 0.05 -20 0 0 1\n";
const char* kRedshifts = "set zlens 0.5\nset zsrc 2\n";
constexpr double kB = 1.0, kU = 0.05, kV = 0.03, kH = 0.7;

struct Image {
  double x, y, mag, tdel;
};

// The images of the mock lens as findimg writes them (zref left at its default).
std::vector<Image> mock_images(const ScratchDir& d) {
  const RunResult r = run_commands(d, std::string(kRedshifts) + "setlens 1 1\n" + kTrueLens +
                                          "0 0 0 0 0 0 0 0 0 0\nfindimg 0.05 0.03 mock.txt\n");
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream in(d.read("mock.txt"));
  std::vector<Image> images;
  std::string line;
  while (std::getline(in, line)) {
    Image m;
    if (line.find('#') == std::string::npos &&
        std::sscanf(line.c_str(), "%lf %lf %lf %lf", &m.x, &m.y, &m.mag, &m.tdel) == 4)
      images.push_back(m);
  }
  return images;
}

// The four bright images as an observed-lens data file: the galaxy at the origin; flux
// the signed magnification; errors 0.003 (positions), 0.5 (fluxes) and 0.5 days (delays).
std::string data_file(const std::vector<Image>& images) {
  std::string out = "1\n0 0 0.003\n0 0\n0 0\n0 0\n1\n4\n";
  int n = 0;
  for (const Image& m : images) {
    if (std::fabs(m.mag) < 1e-3) continue;  // the central image
    out += strformat("%13.6e %13.6e %13.6e 0.003 0.5 %13.6e 0.5\n", m.x, m.y, m.mag, m.tdel);
    ++n;
  }
  EXPECT_EQ(n, 4);
  return out;
}

// The lines of the README's fenced block whose first line begins with first_line.
std::string readme_block(const std::string& first_line) {
  std::ifstream in(source_path("README.md"));
  std::string line, block;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    if (!inside && line.rfind(first_line, 0) == 0) inside = found = true;
    if (inside && line.rfind("```", 0) == 0) break;
    if (inside) block += line + "\n";
  }
  EXPECT_TRUE(found) << "no README block begins with " << first_line;
  return block;
}

// The README's fenced blocks, in order, each without its fence lines.
std::vector<std::string> readme_fenced_blocks() {
  std::ifstream in(source_path("README.md"));
  std::vector<std::string> blocks;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) blocks.emplace_back();
      inside = !inside;
    } else if (inside) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// The value after label in text (NaN when absent).
double value_after(const std::string& text, const std::string& label, int skip = 0) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return std::nan("");
  std::istringstream in(text.substr(at + label.size()));
  double v = std::nan("");
  for (int k = 0; k <= skip; ++k) in >> v;
  return v;
}

TEST(ReadmeE2E, TheFittingRecipeRecoversTheMockLens) {
  ScratchDir d;
  const std::vector<Image> images = mock_images(d);
  d.write("lens.dat", data_file(images));
  // The data file the README shows is the one findimg gives for the mock lens.
  const std::string shown = readme_block("# lens.dat");
  for (const Image& m : images) {
    if (std::fabs(m.mag) < 1e-3) continue;
    EXPECT_NE(shown.find(strformat("%13.6e %13.6e %13.6e", m.x, m.y, m.mag)), std::string::npos) << shown;
  }

  d.write("fit-lens.in", readme_block("# fit-lens.in"));
  const RunResult r = run_tarnsolve(d.path(), {"fit-lens.in"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  ASSERT_TRUE(d.exists("fit.start") && d.exists("fit.dat")) << r.out;
  const std::string start = d.read("fit.start"), report = d.read("fit.dat");
  EXPECT_NEAR(value_after(start, "alpha"), kB, 1e-3) << start;
  EXPECT_NEAR(value_after(report, "posn:"), kU, 1e-3) << report;
  EXPECT_NEAR(value_after(report, "posn:", 1), kV, 1e-3) << report;
  EXPECT_NEAR(value_after(report, "h:"), kH, 1e-3) << report;
}

// The tour's first step prints what the README shows, and its files have the layout its
// gnuplot lines read: curve segments as blocks of "x y u v" rows, and img.dat with the
// source as index 0 and the images as index 1.
TEST(ReadmeE2E, TheTourPrintsWhatItShowsAndWritesWhatItsPlotReads) {
  ScratchDir d;
  d.write("tour.in", readme_block("# tour.in"));
  const RunResult r = run_tarnsolve(d.path(), {"-q", "tour.in"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, readme_block("findimg results:"));
  const std::string plot = readme_block("# plot.gp");
  for (const char* reads : {"'crit.dat' using 1:2", "'crit.dat' using 3:4", "'img.dat' index 1 using 1:2",
                            "'img.dat' index 0 using 1:2"})
    EXPECT_NE(plot.find(reads), std::string::npos) << reads;
  const std::string crit = d.read("crit.dat"), img = d.read("img.dat");
  EXPECT_EQ(crit.rfind("# Columns: x y u v\n", 0), 0u) << crit.substr(0, 200);
  EXPECT_GT(count_occurrences(crit, "\n\n"), 10);
  // Two blank lines end gnuplot's index 0 (the source); the five images follow.
  EXPECT_EQ(img.rfind(" 5.000000e-02  3.000000e-02  # source\n\n\n# 5 images:", 0), 0u) << img;
}

// The tour's fit of the example lens and its posterior, run as the README says, give the
// report and the means and spreads it shows.
TEST(ReadmeE2E, TheTourFitsTheExampleLensAndSamplesItsPosterior) {
  ScratchDir d;
  std::filesystem::create_directories(d.file("examples"));
  for (const char* f : {"fit.in", "start.dat", "quadoff.dat"})
    std::filesystem::copy_file(source_path(std::string("examples/") + f), d.file(std::string("examples/") + f));
  const RunResult fit = run_tarnsolve(d.path(), {"examples/fit.in"});
  ASSERT_EQ(fit.status, 0) << fit.out;
  ASSERT_TRUE(d.exists("fit.start") && d.exists("fit1.dat")) << fit.out;
  const std::string report = d.read("fit1.dat"), shown = readme_block("Source #1");
  EXPECT_NE(report.find(shown), std::string::npos) << report;
  EXPECT_NEAR(value_after(report, "posn:"), 0.05, 1e-3);
  EXPECT_NEAR(value_after(report, "posn:", 1), 0.02, 1e-3);
  EXPECT_NEAR(value_after(report, "h:"), 0.7, 1e-3);

  d.write("post.in", readme_block("# post.in"));
  const RunResult post = run_tarnsolve(d.path(), {"-q", "post.in"});
  ASSERT_EQ(post.status, 0) << post.out;
  // chain-p.dat: a count line, then b, shear, its angle, h, chi^2 and a flag per row.
  std::istringstream rows(d.read("chain-p.dat"));
  long count = 0;
  rows >> count;
  double sum[4] = {}, sq[4] = {}, cell[6];
  long n = 0;
  while (rows >> cell[0] >> cell[1] >> cell[2] >> cell[3] >> cell[4] >> cell[5]) {
    for (int k = 0; k < 4; ++k) sum[k] += cell[k], sq[k] += cell[k] * cell[k];
    ++n;
  }
  ASSERT_GT(n, 0);
  EXPECT_EQ(n, count);
  // The block the README prints after its awk line: "mean +- spread" per column.
  const std::vector<std::string> blocks = readme_fenced_blocks();
  const auto awk = std::find_if(blocks.begin(), blocks.end(),
                                [](const std::string& b) { return b.find("awk 'NR > 1") != std::string::npos; });
  ASSERT_TRUE(awk != blocks.end() && awk + 1 != blocks.end());
  std::istringstream printed(*(awk + 1));
  for (int k = 0; k < 4; ++k) {
    double mean = 0, spread = 0;
    std::string pm;
    ASSERT_TRUE(printed >> mean >> pm >> spread) << *(awk + 1);
    const double m = sum[k] / n;
    EXPECT_NEAR(m, mean, 6e-5) << "column " << k + 1;
    EXPECT_NEAR(std::sqrt(sq[k] / n - m * m), spread, 6e-5) << "column " << k + 1;
  }
  // The posterior holds the model the example lens was made from: b 1, shear 0.1 at 0.
  EXPECT_NEAR(sum[0] / n, 1.0, 0.005);
  EXPECT_NEAR(sum[1] / n, 0.1, 0.005);
}

// Data made by findimg with zlens and zsrc set and zref at its default are fitted by the
// true model at chi-squared ~0: the fit takes the model at zsrc, as findimg does (it used
// to take it at Dls/Ds = 1, so the true model failed the parity check).
TEST(ReadmeE2E, TheRedshiftRoundTrip) {
  ScratchDir d;
  d.write("lens.dat", data_file(mock_images(d)));
  const RunResult r = run_commands(d, std::string(kRedshifts) +
                                          "set omitcore 0.05\n"
                                          "data lens.dat\n"
                                          "setlens 1 1\n" +
                                          kTrueLens + "0 0 0 0 0 0 0 0 0 0\noptimize true\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Note: For source redshift scaling, using z,Dls/Dos= 2.000000e+00 6.353908e-01\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("parity"), std::string::npos) << r.out;
  // Under -q optimize prints the total chi-squared alone, as its last line.
  const double chi = std::stod(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  EXPECT_LT(chi, 1e-3) << r.out;
}

// Each command of the help list stands on its own line, also one whose summary is empty
// (they used to run into the next command's line) and in quiet mode, where summaries of
// the help texts are not printed.
TEST(ReadmeE2E, TheHelpListHasOneCommandToALine) {
  ScratchDir d;
  for (const bool quiet : {true, false}) {
    const RunResult r = run_tarnsolve(d.path(), quiet ? std::vector<std::string>{"-q"} : std::vector<std::string>{},
                                      "help\n");
    std::istringstream in(r.out);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(in, line)) {
      const size_t sep = line.find(" -- ");
      if (sep == std::string::npos) continue;
      EXPECT_EQ(line.find(" -- ", sep + 4), std::string::npos) << line;
      names.push_back(line.substr(line.rfind(' ', sep - 1) + 1, sep - line.rfind(' ', sep - 1) - 1));
    }
    EXPECT_EQ(names.size(), 170u) << quiet;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << quiet;
    for (const char* name : {"MTseries", "loadnonpar", "bootstrap", "set", "findimg", "optimize", "subsave"})
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  const RunResult r = run_tarnsolve(d.path(), {}, "help\n");
  EXPECT_NE(r.out.find("\nMTseries -- \nloadnonpar -- \nbootstrap -- "), std::string::npos);
}

}  // namespace
