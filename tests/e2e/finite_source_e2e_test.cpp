// Extended sources, source maps and the ray-count convergence table as a user runs them
// from a command file: fluxes against closed forms, maps written and read back, and runs
// that repeat exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "numeric/constants.h"
#include "support/test_support.h"

namespace {

struct Row {
  double x, y, mag, tdel;
};

// The image rows of every findimg block of a text.
std::vector<std::vector<Row>> blocks(const std::string& text) {
  std::vector<std::vector<Row>> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    int n = 0;
    if (std::sscanf(l.c_str(), "# %d images:", &n) != 1) continue;
    std::vector<Row> b;
    for (int i = 0; i < n && std::getline(in, l); ++i) {
      Row r{};
      std::sscanf(l.c_str(), "%lf %lf %lf %lf", &r.x, &r.y, &r.mag, &r.tdel);
      b.push_back(r);
    }
    out.push_back(b);
  }
  return out;
}

double total(const std::vector<Row>& b) {
  double s = 0;
  for (const Row& r : b) s += r.mag;
  return s;
}

std::string lens(double b) {
  return "setlens 1 1\nalpha " + std::to_string(b) + " 0 0 0 0 0 0 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";
}

std::string source(const std::string& line, double rays) {
  std::ostringstream s;
  s << "setsource 1 " << rays << "\n" << line << "\n0 0 0 0 0 0 0 0\n";
  return s.str();
}

// Value of "label: <number>" in a text (the last one), NaN when absent.
double labelled(const std::string& text, const std::string& label) {
  const size_t p = text.rfind(label);
  if (p == std::string::npos) return NAN;
  return std::atof(text.c_str() + p + label.size());
}

// The (mean, error) pairs of a checkfinsrc table, line by line.
std::vector<std::vector<std::pair<double, double>>> table_lines(const std::string& text) {
  std::vector<std::vector<std::pair<double, double>>> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (l.find("+/-") == std::string::npos) continue;
    std::vector<std::pair<double, double>> row;
    size_t p = 8;
    for (;;) {
      double m, e;
      int used = 0;
      if (std::sscanf(l.c_str() + p, " %lf +/- %lf%n", &m, &e, &used) != 2) break;
      row.push_back({m, e});
      p += static_cast<size_t>(used);
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace

// Isothermal sphere (b = 1, core 1e-4) on a 160 x 160 polar grid: a disc behind the centre
// makes a ring of flux 4 pi R0 / (pi R0^2) = 40 for R0 = 0.1; a disc of R0 = 0.05 at
// d = 0.3 two arcs of 1/d (1 + R0^2/(8 d^2)) +- 1 = 4.345 and 2.345. The fluxes carry the
// grid's interpolation error (0.2% here).
TEST(FiniteSourceE2E, IsothermalRingAndArcs) {
  ScratchDir d;
  const RunResult r = run_commands(
      d, "set ngrid1 160\nset ngrid2 160\nset seeing 0.5\nset omitcore 0.05\n" + lens(1) +
             source("uniform 1 0 0 0 0 0.1 0 0", 1e6) + "findimg 0 0\n" +
             source("uniform 1 0.3 0 0 0 0.05 0 0", 1e6) + "findimg 0.3 0\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NEAR(total(b[0]), 40.0, 0.03);
  ASSERT_EQ(b[1].size(), 2u);
  const double m = 1 / 0.3 * (1 + 0.0025 / (8 * 0.09));
  EXPECT_NEAR(b[1][0].x, 1.3, 0.01);
  EXPECT_NEAR(b[1][0].mag, m + 1, 2e-3 * (m + 1));
  EXPECT_NEAR(b[1][1].x, -0.7, 0.01);
  EXPECT_NEAR(b[1][1].mag, m - 1, 2e-3 * (m + 1));
  EXPECT_EQ(count_occurrences(r.out, "QVM source #1 area"), 2);
}

// Without a lens (b = 0) a uniform disc and a Sersic n = 1 source each make one image on
// the source with the source's flux; with the source switched off there are no images.
// (An extended source without rays is refused by setsource: SetsourceRefusesWhatCannotBeImaged.)
TEST(FiniteSourceE2E, NoLensGivesTheSourceBack) {
  ScratchDir d;
  const RunResult r = run_commands(
      d, "set seeing 2\n" + lens(0) + source("uniform 1 0.3 0.2 0 0 0.1 0 0", 1e6) + "findimg 0.3 0.2\n" +
             source("sersic 1 0.3 0.2 0 0 0.1 0 1", 1e6) + "findimg 0.3 0.2\n" +
             source("sersic 1 0.3 0.2 0 0 0.1 0 1", 1e6) + "turnoff src 1\nfindimg 0.3 0.2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(b[k].size(), 1u) << k;
    EXPECT_NEAR(b[k][0].x, 0.3, 1e-3);
    EXPECT_NEAR(b[k][0].y, 0.2, 1e-3);
    EXPECT_EQ(b[k][0].tdel, 0.0);
  }
  EXPECT_NEAR(b[0][0].mag, 1.0, 3e-3);
  EXPECT_GT(b[1][0].mag, 0.999 - 3e-3);
  EXPECT_LT(b[1][0].mag, 1.0 + 3e-3);
  EXPECT_EQ(b[2].size(), 0u);
}

// A round Sersic source written as a map (201 x 201 pixels, oversampled 4 x 4) and read
// back: its 90% and 99.9% circles are the analytic 0.23176 and 0.55015 to a pixel, its
// pixels sum to the flux, and behind the isothermal sphere the map lenses like the Sersic
// source it came from.
TEST(FiniteSourceE2E, SourceMapRoundTrip) {
  ScratchDir d;
  const std::string cmds = source("sersic 1 0 0 0 0 0.1 0 1", 1e6) +
                           "makesrcmap sm.txt 1 sm.rng -1 1 201 -1 1 201 0 4\n"
                           "loadsrcmap sm.txt 1 sm.rng\n" +
                           lens(1) + source("srcmap 1 0.3 0 0 0 0 0 1", 1e6) + "findimg 0.3 0\n" +
                           source("sersic 1 0.3 0 0 0 0.1 0 1", 1e6) + "findimg 0.3 0\n";
  d.write("cmds.in", cmds);
  const RunResult r = run_tarnsolve(d.path(), {"cmds.in"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NEAR(labelled(r.out, "circle circumscribing 90%   isophote:"), 0.23176, 0.0005);
  EXPECT_NEAR(labelled(r.out, "circle circumscribing 99.9% isophote:"), 0.55015, 0.0005);
  EXPECT_EQ(d.read("sm.rng"), "-1.000000e+00 1.000000e+00\n-1.000000e+00 1.000000e+00\n");
  std::istringstream map(d.read("sm.txt"));
  int nx = 0, ny = 0;
  map >> nx >> ny;
  ASSERT_EQ(nx, 201);
  ASSERT_EQ(ny, 201);
  double sum = 0, v;
  while (map >> v) sum += v;
  EXPECT_NEAR(sum * 0.01 * 0.01, 1.0, 1e-4);
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NEAR(total(b[0]), total(b[1]), 0.005 * total(b[1]));
}

// Map noise is a switch: from the same seed any value of 1e-6 or more adds the same unit
// Gaussian noise; different seeds give different noise. A one-step axis cannot be
// oversampled, a map of one pixel per axis cannot be loaded, and a point source has no
// map.
TEST(FiniteSourceE2E, SourceMapNoiseAndRefusals) {
  ScratchDir d;
  const std::string src = source("uniform 1 0 0 0 0 0.5 0 0", 1e4);
  const RunResult r = run_commands(d, src +
                                          "set seed -7\nmakesrcmap a.txt 1 a.rng -1 1 11 -1 1 11 0.5\n"
                                          "set seed -7\nmakesrcmap b.txt 1 b.rng -1 1 11 -1 1 11 100\n"
                                          "set seed 7\nmakesrcmap c.txt 1 c.rng -1 1 11 -1 1 11 1\n"
                                          "set seed 8\nmakesrcmap e.txt 1 e.rng -1 1 11 -1 1 11 1\n"
                                          "makesrcmap f.txt 1 f.rng -1 1 11 -1 1 11 1e-7\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(d.read("a.txt"), d.read("b.txt"));
  EXPECT_EQ(d.read("c.txt"), d.read("a.txt"));  // seeds 7 and -7 start alike
  EXPECT_NE(d.read("e.txt"), d.read("c.txt"));
  EXPECT_NE(d.read("f.txt"), d.read("a.txt"));
  // Oversampling one step refused: the script ends, no file.
  const RunResult over = run_commands(d, src + "makesrcmap g.txt 1 g.rng -1 1 1 -1 1 11 0 2\n");
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.out.find("ERROR: makesrcmap: oversampling (Nover > 1) needs at least 2 steps on each axis\n"),
            std::string::npos)
      << over.out;
  EXPECT_FALSE(d.exists("g.txt"));
  // Noise-free pixels are the disc's brightness, 1/(pi 0.25), or 0.
  std::istringstream f(d.read("f.txt"));
  int nx, ny;
  f >> nx >> ny;
  double v;
  while (f >> v) EXPECT_TRUE(v == 0 || std::fabs(v - 1 / (kPi * 0.25)) < 1e-5) << v;

  const RunResult one = run_commands(d, src + "makesrcmap p.txt 1 p.rng -1 1 1 -1 1 1\nloadsrcmap p.txt 1 p.rng\n");
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.out.find("ERROR: srcmap p.txt has 1 x 1 pixels"), std::string::npos) << one.out;
  const RunResult total = run_commands(d, "loadsrcmap a.txt 1 a.rng 1 2\nloadsrcmap a.txt 1 a.rng 2 3\n");
  EXPECT_EQ(total.status, 1);
  EXPECT_NE(total.out.find("ERROR: you cannot change the total number of source maps once it is set"),
            std::string::npos);
  const RunResult index = run_commands(d, "loadsrcmap a.txt 1 a.rng 3 2\n");
  EXPECT_EQ(index.status, 1);
  EXPECT_NE(index.out.find("ERROR: in loadsrcmap, index is out of bounds"), std::string::npos);
  const RunResult point = run_commands(d, "makesrcmap q.txt 1 q.rng -1 1 11 -1 1 11\n");
  EXPECT_EQ(point.status, 1);
  EXPECT_NE(point.out.find("ERROR: a point source is somehow being treated as finite!"), std::string::npos);
  EXPECT_FALSE(d.exists("q.txt"));
}

// A range or noise word that is not a finite number is refused before any work: it would
// write a map of NaN (or none of the noise asked for) and a table of NaN.
TEST(FiniteSourceE2E, NonFiniteArgumentsAreRefused) {
  ScratchDir d;
  const std::string src = lens(1) + source("uniform 1 0.3 0 0 0 0.05 0 0", 1e4);
  struct Case {
    std::string command, word, file;
  };
  const std::vector<Case> cases = {{"makesrcmap m.txt 1 m.rng nan 1 11 -1 1 11", "nan", "m.txt"},
                                   {"makesrcmap m.txt 1 m.rng -1 1 11 -1 1 11 inf", "inf", "m.txt"},
                                   {"checkfinsrc 1e3 1e999 3 2 c.dat", "1e999", "c.dat"}};
  for (const Case& c : cases) {
    const RunResult r = run_commands(d, src + c.command + "\n");
    const std::string name = c.command.substr(0, c.command.find(' '));
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_NE(r.out.find("ERROR: " + name + ": " + c.word + " is not a finite number\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(d.exists(c.file)) << c.command;
  }
}

// Sources that cannot be imaged are refused where setsource reads them, with an ERROR that
// names the value and status 1, before any search: ray counts that are not positive or
// more than the search holds over the source's 99.9% ellipse, sizes outside 1e-10..3600"
// (also as a logarithm under srclog 1), Sersic indices outside 0.05..20, an unknown class.
// checkfinsrc bounds its ray counts the same way and ends when its reference search finds
// no image. Values at the bounds, and a point source without rays, are taken.
TEST(FiniteSourceE2E, SetsourceRefusesWhatCannotBeImaged) {
  ScratchDir d;
  const std::string quad = "setlens 1 1\nalpha 1 0 0 0.2 30 0.05 -20 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    std::string before;
    double rays;
    std::string line, after, error;
  };
  const std::string disc = "uniform 1 0.05 0.03 0 0 0.02 0 0";
  const std::string too_many = " is too large: this uniform source would take ";
  const std::string size_range = " is out of range: a source size must be between 1e-10 and 3600 arcseconds";
  const std::string index_range = " is out of range: a Sersic index must be between 0.05 and 20";
  const std::vector<Case> cases = {
      {"", 1e300, disc, "", "setsource: source 1: ray count 1e+300" + too_many},
      {"", 1e9, disc, "", "setsource: source 1: ray count 1e+09" + too_many},
      {"", 2147483648.0, disc, "", "setsource: source 1: ray count 2147483648" + too_many},
      {"", 0, disc, "", "setsource: source 1: ray count 0 is not positive: a uniform source needs rays"},
      {"", -5, disc, "", "setsource: source 1: ray count -5 is not positive"},
      // n = 4 spreads its rays over (R99.9/R90)^2 = 59.7 times the 90% ellipse.
      {"", 1e6, "sersic 1 0.05 0.03 0 0 0.02 0 4", "",
       "setsource: source 1: ray count 1e+06 is too large: this sersic source would take 5.97e+07 rays"},
      {"", 1e4, "uniform 1 0.05 0.03 0 0 0 0 0", "", "setsource: source 1: uniform size 0" + size_range},
      {"", 1e4, "uniform 1 0.05 0.03 0 0 -0.02 0 0", "", "setsource: source 1: uniform size -0.02" + size_range},
      {"", 1e4, "uniform 1 0.05 0.03 0 0 1e-300 0 0", "", "setsource: source 1: uniform size 1e-300" + size_range},
      {"", 1e4, "sersic 1 0.05 0.03 0 0 1e6 0 1", "", "setsource: source 1: sersic size 1e+06" + size_range},
      {"set srclog 1\n", 1e4, "uniform 1 0.05 0.03 0 0 400 0 0", "",
       "setsource: source 1: uniform size 10^400 (parameter 6 under srclog 1)" + size_range},
      {"set srclog 1\n", 1e4, "sersic 1 0.05 0.03 0 0 -11 0 1", "",
       "setsource: source 1: sersic size 10^-11 (parameter 6 under srclog 1)" + size_range},
      {"", 1e4, "sersic 1 0.05 0.03 0 0 0.02 0 100", "", "setsource: source 1: sersic index 100" + index_range},
      {"", 1e4, "sersic 1 0.05 0.03 0 0 0.02 0 0", "", "setsource: source 1: sersic index 0" + index_range},
      {"", 1e4, "sersic 1 0.05 0.03 0 0 0.02 0 -1", "", "setsource: source 1: sersic index -1" + index_range},
      {"", 1e4, "sersic 1 0.05 0.03 0 0 0.02 0 0.001", "", "setsource: source 1: sersic index 0.001" + index_range},
      {"", 1e4, "sersic 1 0.05 0.03 0 0 0.02 0 1e6", "", "setsource: source 1: sersic index 1e+06" + index_range},
      {"", 1e4, "blob 1 0.05 0.03 0 0 0.02 0 0", "", "unknown source type: blob"},
      {"", 1e4, disc, "checkfinsrc 1e3 1e12 2 1 cf.dat\n", "checkfinsrc: ray count 1e+12" + too_many},
      {"", 1e4, disc, "checkfinsrc 0 1e3 1 1 cf.dat\n", "checkfinsrc: ray count 0 is not positive"},
      // The disc lies far outside the caustics and the grid: no image to compare with.
      {"", 1e4, "uniform 1 50 0.03 0 0 0.02 0 0", "checkfinsrc 1e2 1e3 2 1 cf.dat\n",
       "checkfinsrc: the reference search found no image"},
  };
  for (const Case& c : cases) {
    char head[64];
    std::snprintf(head, sizeof head, "setsource 1 %.17g\n", c.rays);
    const RunResult r = run_commands(d, c.before + quad + head + c.line + "\n0 0 0 0 0 0 0 0\n" + c.after +
                                            "findimg 0.05 0.03\n");
    EXPECT_EQ(r.status, 1) << c.line << c.after << r.out;
    EXPECT_NE(r.out.find("ERROR: " + c.error), std::string::npos) << c.error << "\n" << r.out;
    EXPECT_EQ(r.out.find("images:"), std::string::npos) << c.line << c.after;
    EXPECT_EQ(r.err, "") << c.line << c.after;
    EXPECT_FALSE(d.exists("cf.dat"));
  }

  // Taken: a point source without rays, the bounds of size and index, and the largest ray
  // counts a disc and an n = 4 source hold.
  const RunResult ok = run_commands(
      d, quad + source("ptsrc 1 0.05 0.03 0 0 0 0 0", 0) + "findimg 0.05 0.03\n" +
             source("uniform 1 0.05 0.03 0 0 1e-10 0 0", 1e4) + source("uniform 1 0.05 0.03 0 0 3600 0 0", 5e7) +
             source("sersic 1 0.05 0.03 0 0 0.02 0 0.05", 1e4) + source("sersic 1 0.05 0.03 0 0 0.02 0 20", 1e3) +
             source("sersic 1 0.05 0.03 0 0 0.02 0 4", 8e5) + "set srclog 1\n" +
             source("sersic 1 0.05 0.03 0 0 -1.7 0 1", 1e4) + "findimg 0.05 0.03\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out.find("ERROR"), std::string::npos) << ok.out;
  const auto b = blocks(ok.out);
  ASSERT_EQ(b.size(), 2u) << ok.out;
  EXPECT_EQ(b[0].size(), 5u);  // the point source's images
  EXPECT_FALSE(b[1].empty());  // the Sersic source of Reff 10^-1.7 = 0.02
}

// A source that covers more parent triangles than the candidate list holds (a fine grid
// under a large disc) ends the run with an error and exit status 1, not a truncated table.
TEST(FiniteSourceE2E, TooManyTrianglesIsAnError) {
  ScratchDir d;
  const RunResult r = run_commands(d, "set ngrid1 300\nset ngrid2 300\n" + lens(1) +
                                          source("uniform 1 0 0 0 0 5 0 0", 1e4) + "findimg 0 0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: too many triangles cover the source\n"), std::string::npos) << r.out;
}

// checkfinsrc on the arcs of a disc (R0 = 0.05 at d = 0.3) behind the isothermal sphere:
// every flux error is nonzero and falls about tenfold from 1e3 to 1e5 rays, the last step's
// relative errors are 0, and a run repeated gives the same table, at the default seed and
// at a positive one. Bad step or repetition counts are refused before any work.
TEST(FiniteSourceE2E, CheckfinsrcConvergesAndRepeats) {
  ScratchDir d;
  for (const char* seed : {"-15", "12345"}) {
    const std::string cmds = std::string("set seed ") + seed + "\nset seeing 0.5\nset omitcore 0.05\n" + lens(1) +
                             source("uniform 1 0.3 0 0 0 0.05 0 0", 1e7) +
                             "checkfinsrc 1e3 1e5 -3 20 conv.dat\n";
    const RunResult r = run_commands(d, cmds);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string first = d.read("conv.dat");
    const auto t = table_lines(first);
    ASSERT_EQ(t.size(), 24u) << first;  // 3 steps x 4 lines, twice
    ASSERT_EQ(t[2].size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      const double e_lo = t[2][j].second, e_hi = t[10][j].second;
      EXPECT_GT(e_hi, 0.0) << seed;
      EXPECT_GT(e_lo / e_hi, 4.0) << seed << " image " << j;
      EXPECT_LT(e_lo / e_hi, 25.0) << seed << " image " << j;
      for (size_t k = 20; k < 24; ++k) EXPECT_EQ(t[k][j].first, 0.0);
    }
    EXPECT_NE(first.find("Vary number of rays from top to bottom"), std::string::npos);
    ASSERT_EQ(run_commands(d, cmds).status, 0);
    EXPECT_EQ(d.read("conv.dat"), first) << seed;
  }

  // Refused words: a script ends with the refusal as an ERROR; typed, each warns and the
  // run goes on. Nothing runs and no file is written either way.
  const std::string setup = lens(1) + source("uniform 1 0.3 0 0 0 0.05 0 0", 1e4);
  const struct {
    const char *line, *message;
  } refused[] = {
      {"checkfinsrc 1e3 1e5 0 5 s.dat\n", "steps cannot be 0.\n"},
      {"checkfinsrc 1e3 1e5 3 0 r.dat\n", "checkfinsrc needs at least one bootstrap\n"},
      {"checkfinsrc 0 1e5 -3 5 l.dat\n", "cannot use logarithmic spacing with a\n"},
  };
  std::string typed = setup;
  for (const auto& c : refused) {
    const RunResult bad = run_commands(d, setup + c.line);
    EXPECT_EQ(bad.status, 1) << c.line;
    EXPECT_NE(bad.out.find(std::string("ERROR: ") + c.message), std::string::npos) << bad.out;
    typed += c.line;
  }
  const RunResult bad = run_at_terminal(d.path(), {"-q"}, typed);
  ASSERT_EQ(bad.status, 0) << bad.out;
  EXPECT_EQ(count_occurrences(bad.out, "WARNING"), 3) << bad.out;
  EXPECT_EQ(bad.out.find("Running checkfinsrc"), std::string::npos);
  for (const char* f : {"s.dat", "r.dat", "l.dat"}) EXPECT_FALSE(d.exists(f)) << f;
}

// Sersic sources whose faint light reaches across the caustics, so that all their lit
// triangles join: each image is a region of brighter light and the faint light goes to
// the image it climbs to. Truth: inverse ray shooting with the lens on pixels within the
// grid's radius 2 and the source's 99.9% radius, each pixel's light and its brightness for
// the grouping its brightness at the centre; pixels grouped by the same rule (a tenth of the
// fainter peak), and every other pixel's light following its steepest climb over its eight
// neighbours to an image's core (a top outside every core: the image whose light holds it).
// Pixels of 0.002 for the exponential source; 0.004 for n = 4, and 0.0005 within 0.3 of the
// centre for the cored lens's central image (its climbs end within 0.3). The exponential
// source gives the arc and counter-image
// that a disc of radius 0.04 there gives (4.17, 25.6), and the central speck, within 2%;
// n = 4 the arc and counter-image, and on a cored lens four bright images and the central
// one, within 4% (all were one image at a place with no light, or the exponential's "2
// images", one at magnification 24.0; by the nearest core the central image took 0.043, five
// times its own light, from the faint ring). A speck at the singular centre (flux below
// 1e-4) may come with them.
TEST(FiniteSourceE2E, WideSourcesKeepTheirImages) {
  struct Truth {
    double x, y, mag;
  };
  struct Case {
    const char *lens, *src;
    double u, v, tol;
    std::vector<Truth> truth;
  };
  const char* sie = "alpha 1 0 0 0.2 30 0.05 -20 0 0 1";
  const char* cored = "alpha 1.1101595795 0.03 -0.02 0.3 20 0.06 55 0.0405499112 0 1";
  const Case cases[] = {
      {sie, "sersic 1 0.12 0.05 0.3 60 0.04 0 1", 0.12, 0.05, 0.02,
       {{1.134123, 0.310632, 4.246368}, {-0.728112, -0.150766, 19.756143}}},
      {sie, "sersic 1 0.12 0.05 0.3 60 0.04 0 4", 0.12, 0.05, 0.04,
       {{1.107345, 0.310426, 4.171476}, {-0.671634, -0.187904, 15.049203}}},
      {cored, "sersic 1 0.05 0.03 0 0 0.05 0 4", 0.05, 0.03, 0.04,
       {{0.996942, 0.726860, 3.607859},
        {0.387871, -0.896007, 2.602838},
        {0.028353, -0.026112, 0.008466},
        {-0.580319, 0.765207, 3.306174},
        {-0.984905, -0.492781, 4.393786}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    ScratchDir d;
    std::ostringstream cmd;
    cmd << "setlens 1 1\n" << c.lens << "\n0 0 0 0 0 0 0 0 0 0\n"
        << source(c.src, 1e5) << "findimg " << c.u << " " << c.v << "\n";
    const RunResult r = run_commands(d, cmd.str());
    ASSERT_EQ(r.status, 0) << r.out;
    const auto b = blocks(r.out);
    ASSERT_EQ(b.size(), 1u);
    std::vector<Row> bright;
    int specks = 0;
    for (const Row& row : b[0]) {
      if (row.mag >= 1e-4)
        bright.push_back(row);
      else
        specks += std::hypot(row.x, row.y) < 0.01;
    }
    ASSERT_EQ(bright.size(), c.truth.size()) << r.out;
    EXPECT_EQ(specks + bright.size(), b[0].size()) << r.out;
    for (const Truth& t : c.truth) {
      const Row* best = &bright[0];
      for (const Row& row : bright)
        if (std::hypot(row.x - t.x, row.y - t.y) < std::hypot(best->x - t.x, best->y - t.y)) best = &row;
      // The centroids of n = 4 images are set by wide wings split between images.
      EXPECT_LT(std::hypot(best->x - t.x, best->y - t.y), c.tol == 0.02 ? 0.005 : 0.02) << t.x << " " << t.y;
      EXPECT_NEAR(best->mag, t.mag, c.tol * t.mag) << t.x << " " << t.y;
    }
    // The exponential source's speck at the singular centre, as the disc gives it.
    if (c.tol == 0.02) {
      EXPECT_EQ(specks, 1);
    }
  }
}

// Two cored galaxies and a steep (n = 4) source: the wings' faint ring round the Einstein
// radius climbs to the bright images along it, and each galaxy's faint central image keeps
// its own light where it is (ray shooting with the exact lens: 0.032 at (-0.3745, 0.0637)
// and 0.051 at (0.414, -0.178); by the nearest core they were 0.27 at (-1.07, 0.19) and 0.10
// at (0.65, -0.20), where there is no light). On a fold of the same lens the images by the
// cores hold 0.0345 and 0.0168. Every leaf's light goes to one image: merged into one by a
// wide seeing, the same rays give the sum of the fluxes.
TEST(FiniteSourceE2E, FaintImagesKeepTheirOwnLight) {
  const std::string lens2 =
      "setlens 2 1\nalpha 0.7 -0.4 0.1 0.2 30 0.04 10 0.03 0 1\nalpha 0.55 0.45 -0.15 0.3 -60 0 0 0.03 0 1\n"
      "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n";
  struct Want {
    double x, y, lo, hi;
  };
  const struct {
    const char *src, *find;
    std::vector<Want> want;
  } cases[] = {
      {"sersic 1 -0.07 0.14 0 0 0.01 0 4", "findimg -0.07 0.14\n",
       {{-0.375, 0.064, 0.027, 0.040}, {0.414, -0.178, 0.042, 0.060}}},
      {"sersic 1 -0.13 -0.22 0 0 0.02 0 2", "findimg -0.13 -0.22\n",
       {{0.43, -0.125, 0.8 * 0.0345, 1.2 * 0.0345}, {-0.374, 0.109, 0.8 * 0.0168, 1.2 * 0.0168}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ScratchDir d;
    const RunResult r = run_commands(d, lens2 + source(c.src, 1e5) + c.find + "set seeing 100\n" + c.find);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto b = blocks(r.out);
    ASSERT_EQ(b.size(), 2u) << r.out;
    for (const Want& w : c.want) {
      const Row* best = &b[0][0];
      for (const Row& row : b[0])
        if (std::hypot(row.x - w.x, row.y - w.y) < std::hypot(best->x - w.x, best->y - w.y)) best = &row;
      EXPECT_LT(std::hypot(best->x - w.x, best->y - w.y), 0.05) << w.x << " " << w.y << "\n" << r.out;
      EXPECT_GE(best->mag, w.lo) << w.x << " " << w.y;
      EXPECT_LE(best->mag, w.hi) << w.x << " " << w.y;
    }
    double sum = 0;
    for (const Row& row : b[0]) sum += row.mag;
    ASSERT_EQ(b[1].size(), 1u) << r.out;
    EXPECT_NEAR(b[1][0].mag, sum, 1e-5 * sum) << r.out;
  }
}

// An image that reaches past the grid's rim: an isothermal sphere of b = 1.85 and a disc of
// radius 0.2 at 0.3, whose outer image runs out to 2.35 on a grid of radius 2. The cut
// image (flux 0.40 of 7.585) comes with a WARNING naming it and the gridhi1 that holds it;
// rerun there, the image is whole: its flux the mean of b/r + 1 over the disc, within 1%,
// and no warning.
TEST(FiniteSourceE2E, ImageAtTheRimWarnsWithTheGridThatHoldsIt) {
  const double b = 1.85, d = 0.3, R = 0.2;
  double w = 0, area = 0;
  const int nq = 400;
  for (int i = 0; i < nq; ++i)
    for (int j = 0; j < nq; ++j) {
      const double rho = R * (i + 0.5) / nq, th = 2 * kPi * (j + 0.5) / nq;
      w += (b / std::hypot(d + rho * std::cos(th), rho * std::sin(th)) + 1) * rho;
      area += rho;
    }
  const double truth = w / area;
  const std::string run = lens(b) + source("uniform 1 0.3 0 0 0 0.2 0 0", 1e5) + "findimg 0.3 0\n";
  ScratchDir d1;
  const RunResult r = run_commands(d1, run);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string head = "WARNING: the image of source #1 at (";
  ASSERT_NE(r.out.find(head), std::string::npos) << r.out;
  EXPECT_NEAR(std::atof(r.out.c_str() + r.out.find(head) + head.size()), 1.9, 0.02);
  EXPECT_NE(r.out.find(") reaches the rim of the grid and its light beyond is lost: set gridhi1 to at least "),
            std::string::npos)
      << r.out;
  const double hi = labelled(r.out, "set gridhi1 to at least ");
  ASSERT_GT(hi, 2.35);
  EXPECT_LT(hi, 2.6);
  ScratchDir d2;
  std::ostringstream again;
  again << "set gridhi1 " << hi << "\n" << run;
  const RunResult r2 = run_commands(d2, again.str());
  ASSERT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(r2.out.find("WARNING"), std::string::npos) << r2.out;
  const auto bl = blocks(r2.out);
  ASSERT_EQ(bl.size(), 1u);
  ASSERT_GE(bl[0].size(), 2u);
  const Row& outer = bl[0][0].x > bl[0][1].x ? bl[0][0] : bl[0][1];
  EXPECT_NEAR(outer.mag, truth, 0.01 * truth);
  EXPECT_NEAR(truth, 7.585, 0.005);

  // An exponential source there (Reff 0.1, light out to 0.55) has both images cut: the
  // inner one's faint edge (5.50 of 5.69) and the outer one nearly whole (the part left by
  // the rim, on the source's side). The warning names the outer one, which loses the larger
  // share of its light.
  ScratchDir d3;
  const RunResult r3 = run_commands(d3, lens(b) + source("sersic 1 0.3 0 0 0 0.1 0 1", 1e5) + "findimg 0.3 0\n");
  ASSERT_EQ(r3.status, 0) << r3.out;
  ASSERT_NE(r3.out.find(head), std::string::npos) << r3.out;
  EXPECT_GT(std::atof(r3.out.c_str() + r3.out.find(head) + head.size()), 1.0) << r3.out;
}

// An image wholly beyond the grid's rim lights no rim edge, yet the search warns of it with
// the gridhi1 that holds every image of the source's 99.9% ellipse, and on that grid finds
// it. A disc of radius 0.1 at 1.3 behind an isothermal sphere of b = 1 has one image, at r
// 2.2 to 2.4: its flux is the mean of 1 + b/|beta| over the disc, 1.7698. A disc (radius
// 0.08) and a small Sersic source at (0.75, 0.35) behind a cored isothermal ellipsoid with
// shear have their outer image at (2.181, 0.689), of flux 1.8968 by independent ray
// shooting of the disc (the magnification there changes by 0.05% from a point source to the
// disc, so the smaller Sersic source takes the same flux).
TEST(FiniteSourceE2E, ImagesWhollyBeyondTheRimWarnAndAreFoundOnTheAdvisedGrid) {
  const std::string cored =
      "setlens 1 1\nalpha 1.2 0.05 -0.03 0.35 50 0.15 -10 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    std::string model, src, find;
    double x, y, flux;
  } cases[] = {
      {lens(1.0), "uniform 1 1.3 0 0 0 0.1 0 0", "findimg 1.3 0\n", 2.3, 0.0, 1.7698},
      {cored, "uniform 1 0.75 0.35 0.3 -20 0.08 0 0", "findimg 0.75 0.35\n", 2.181, 0.689, 1.8968},
      {cored, "sersic 1 0.75 0.35 0.3 -20 0.02 0 1", "findimg 0.75 0.35\n", 2.181, 0.689, 1.8968},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    const std::string run = c.model + source(c.src, 1e5) + c.find;
    ScratchDir d1;
    const RunResult r = run_commands(d1, run);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING: the grid does not hold every image of source #1 at ("), std::string::npos) << r.out;
    const double hi = labelled(r.out, "set gridhi1 to at least ");
    ASSERT_GT(hi, 2.0) << r.out;
    EXPECT_LT(hi, 3.0);
    const auto lost = blocks(r.out);
    ASSERT_EQ(lost.size(), 1u) << r.out;
    for (const Row& row : lost[0]) EXPECT_LT(std::hypot(row.x, row.y), 2.0) << r.out;
    ScratchDir d2;
    std::ostringstream again;
    again << "set gridhi1 " << hi << "\n" << run;
    const RunResult r2 = run_commands(d2, again.str());
    ASSERT_EQ(r2.status, 0) << r2.out;
    EXPECT_EQ(r2.out.find("WARNING"), std::string::npos) << r2.out;
    const auto b = blocks(r2.out);
    ASSERT_EQ(b.size(), 1u) << r2.out;
    const Row* outer = nullptr;
    for (const Row& row : b[0])
      if (std::hypot(row.x - c.x, row.y - c.y) < 0.01) outer = &row;
    ASSERT_NE(outer, nullptr) << r2.out;
    EXPECT_NEAR(outer->mag, c.flux, 0.01 * c.flux) << r2.out;
  }
}

// A disc whose outer image crosses a chord of the grid's outer ring inside the circle of
// radius gridhi1 2.04 (it reaches r = 2.024; the chords of 20 angles come within 2.012): it
// loses 0.7% of its light beyond the grid's edge, and the warning says so; at the advised
// radius, and at 2.2, there is none and the flux is the truth 2.6433 (ray shooting with
// the exact lens) within 0.3%.
TEST(FiniteSourceE2E, LightBeyondTheChordsOfTheRimWarns) {
  const std::string run = "setlens 1 1\nalpha 1.0 0 0 0.3 -35 0.07 70 0 0 1\n0 0 0 0 0 0 0 0 0 0\n" +
                          source("uniform 1 0.4477 0.6388 0 0 0.15 0 0", 1e5) + "findimg 0.4477 0.6388\n";
  auto outer = [](const RunResult& r) {
    const auto b = blocks(r.out);
    double best = 0;
    if (b.size() == 1)
      for (const Row& row : b[0]) best = std::max(best, row.mag);
    return best;
  };
  ScratchDir d1;
  const RunResult r = run_commands(d1, "set gridhi1 2.04\n" + run);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("WARNING: the image of source #1 at (0.93"), std::string::npos) << r.out;
  const double hi = labelled(r.out, "set gridhi1 to at least ");
  EXPECT_GT(hi, 2.04);
  EXPECT_LT(hi, 2.3);
  for (const double g : {hi, 2.2}) {
    ScratchDir d2;
    std::ostringstream again;
    again << "set gridhi1 " << g << "\n" << run;
    const RunResult r2 = run_commands(d2, again.str());
    ASSERT_EQ(r2.status, 0) << r2.out;
    EXPECT_EQ(r2.out.find("WARNING"), std::string::npos) << g << r2.out;
    EXPECT_NEAR(outer(r2), 2.6433, 0.003 * 2.6433) << g;
  }
}

// No image at the exact centre of a profile whose convergence diverges there (the class
// routines' zeros solved the lens equation with the shear's magnification 1/(1 - 0.1^2)):
// the four bright images only. A cored isothermal keeps its central image, with the
// magnification of its finite central convergence.
TEST(FiniteSourceE2E, NoImageAtADivergentCentre) {
  for (const char* cls : {"nfw", "hern"}) {
    ScratchDir d;
    const RunResult r = run_commands(
        d, std::string("setlens 1 1\n") + cls + " 0.5 0 0 0 0 0.1 0 1 0 0\n0 0 0 0 0 0 0 0 0 0\nfindimg 0 0\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto b = blocks(r.out);
    ASSERT_EQ(b.size(), 1u) << r.out;
    EXPECT_EQ(b[0].size(), 4u) << cls << r.out;
    for (const Row& row : b[0]) EXPECT_GT(std::hypot(row.x, row.y), 0.2) << cls;
  }
  ScratchDir d;
  const RunResult r =
      run_commands(d, "setlens 1 1\nalpha 1 0 0 0 0 0.1 0 0.2 0 1\n0 0 0 0 0 0 0 0 0 0\nfindimg 0 0\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 1u) << r.out;
  ASSERT_EQ(b[0].size(), 5u) << r.out;
  bool central = false;
  for (const Row& row : b[0])
    if (std::hypot(row.x, row.y) < 1e-9) central = std::fabs(row.mag - 0.4464286) < 1e-6;
  EXPECT_TRUE(central) << r.out;
}

// The finders' grid advice can be typed: a Cartesian grid that kept the polar ranges (x 0..2,
// y 0..360) loses the saddle below the lens; the advice names a gridlo2 below it, and with
// the advised ranges all four images, the saddle among them, are found. A star population reaching past the grid draws no
// warning (no grid resolves its stars' faint images), and one with a far zone does not end
// the run.
TEST(FiniteSourceE2E, GridAdviceCanBeTypedAndFollowed) {
  const std::string model = "setlens 1 1\nalpha 1 0 0 0.2 30 0.05 -20 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";
  ScratchDir d;
  const RunResult r = run_commands(d, model + "set gridcoords 1\nregrid\nfindimg 0.02 0.01\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string head = "WARNING: the grid does not hold every image of the source at (0.02, 0.01): set gridlo1 ";
  const size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  double lo1, hi1, lo2, hi2;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at + head.size(), "%lf, set gridhi1 %lf, set gridlo2 %lf and set gridhi2 %lf",
                        &lo1, &hi1, &lo2, &hi2),
            4)
      << r.out;
  for (const double x : {lo1, hi1, lo2, hi2}) EXPECT_LE(std::fabs(x), 1e4);
  EXPECT_LE(lo2, -0.95);
  std::ostringstream again;
  again << model << "set gridcoords 1\nset gridlo1 " << lo1 << "\nset gridhi1 " << hi1 << "\nset gridlo2 " << lo2
        << "\nset gridhi2 " << hi2 << "\nregrid\nfindimg 0.02 0.01\n";
  ScratchDir d2;
  const RunResult r2 = run_commands(d2, again.str());
  ASSERT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(r2.out.find("WARNING"), std::string::npos) << r2.out;
  bool saddle = false;
  for (const auto& b : blocks(r2.out)) {
    // The advised grid holds and resolves all four images, and the faint maximum of the
    // 1e-4 core.
    EXPECT_EQ(b.size(), 5u) << r2.out;
    for (const Row& row : b) saddle = saddle || std::hypot(row.x - 0.0988, row.y + 0.9421) < 1e-3;
  }
  EXPECT_TRUE(saddle) << r2.out;

  // No grid holds every image behind a sheet of convergence 1 with shear (det A < 0 far
  // out): no advice, no numbers.
  ScratchDir d5;
  const RunResult r5 = run_commands(d5,
                                    "setlens 2 1\nalpha 1 0 0 0 0 0.2 0 0 0 1\nconvrg 1 0 0 0 0 0 0 0 0 0\n"
                                    "0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\nfindimg 0.01 0.01\n");
  ASSERT_EQ(r5.status, 0) << r5.out;
  EXPECT_NE(r5.out.find("WARNING: the grid does not hold every image of the source at (0.01, 0.01): widen the grid "
                        "and regrid\n"),
            std::string::npos)
      << r5.out;

  const std::string stars = "setlens 1 1\nalpha 1 0 0 0 0 0 0 0.05 0 1\n0 0 0 0 0 0 0 0 0 0\n";
  ScratchDir d3;
  const RunResult r3 = run_commands(d3, stars + "setclumps 1 0 3\n1 0.001 1 0 star 0\nfindimg 0.1 0.05\n");
  ASSERT_EQ(r3.status, 0) << r3.out;
  EXPECT_EQ(r3.out.find("the grid does not hold"), std::string::npos) << r3.out;
  ScratchDir d4;
  const RunResult r4 = run_commands(
      d4, "set gridflag 0\n" + stars + "farclumps 1 2.5 4\nsetclumps 1 0 3\n1 0.001 1 0 star 0\nfindimg 0.1 0.05\n");
  EXPECT_EQ(r4.status, 0) << r4.out;
  EXPECT_EQ(r4.out.find("QVM1"), std::string::npos) << r4.out;
  EXPECT_NE(r4.out.find("# 0 images"), std::string::npos) << r4.out;
}

// The faint central image of an NFW lens with shear at the default settings (galgrid off):
// a disc of radius 0.02 at (0.01, -0.01). Truth: inverse ray shooting with the exact lens
// on pixels of 0.0005; the central image within 2% (it came out 6.4% high, the mesh's
// linear mapping bending less than the lens by its centre), the four bright within 1%.
TEST(FiniteSourceE2E, NfwCentralImageAtTheDefaultGrid) {
  ScratchDir d;
  const RunResult r = run_commands(d, "setlens 1 1\nnfw 0.36 0 0 0 0 0.12 35 3 0 0\n0 0 0 0 0 0 0 0 0 0\n" +
                                          source("uniform 1 0.01 -0.01 0 0 0.02 0 0", 1e5) + "findimg 0.01 -0.01\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto b = blocks(r.out);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].size(), 5u) << r.out;
  struct Truth {
    double x, y, mag, tol;
  };
  const Truth truth[] = {{-0.003424, 0.003517, 0.086739, 0.02},
                         {1.052893, 0.666612, 7.150832, 0.01},
                         {-0.475135, 0.661775, 6.317854, 0.01},
                         {0.483384, -0.709676, 6.956464, 0.01},
                         {-0.978894, -0.757263, 7.308395, 0.01}};
  for (const Truth& t : truth) {
    const Row* best = &b[0][0];
    for (const Row& row : b[0])
      if (std::hypot(row.x - t.x, row.y - t.y) < std::hypot(best->x - t.x, best->y - t.y)) best = &row;
    EXPECT_LT(std::hypot(best->x - t.x, best->y - t.y), 2e-3) << t.x << " " << t.y;
    EXPECT_NEAR(best->mag, t.mag, t.tol * t.mag) << t.x << " " << t.y;
  }
}
