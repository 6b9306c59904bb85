// Markov chains and nested sampling through the real program, from command files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/numeric_rows.h"
#include "support/test_support.h"

namespace {
std::vector<std::vector<double>> rows_of(const std::string& text) { return numeric_rows(text); }

const char* const kModel =
    "set gridflag 0\n"
    "set chimode 0\n"
    "set tempfiles 0\n"
    "setlens 1 1\n"
    "alpha 1.2 0.3 -0.3 0 0 0 0 0 0 1\n"
    "1 1 1 0 0 0 0 0 0 0\n";
}  // namespace

// Without data every point scores 0: the evidence per unit prior volume is exactly 1 and
// the posterior is the flat box.
TEST(SamplerE2E, FlatPosteriorGivesUnitEvidenceAndTheBoxMoments) {
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kModel) +
                                          "nestsampSet live 200 minsteps 500 writelive 0\n"
                                          "0.7 1.3\n-0.5 0.5\n-0.5 0.5\n"
                                          "nestsampRun n\n"
                                          "nestsampDraw n d.dat 100\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Enter lo, hi for the 3 galaxy parameters:\nEnter lo, hi for the 0 source parameters:\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("nestsamp: starting nested sampling\n"), std::string::npos);
  const auto done = rows_of(d.read("n-done.dat"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NEAR(done[0][0], 1.0, 1e-6);
  EXPECT_NEAR(done[0][3], 0.6, 1e-6);
  const auto mean = rows_of(d.read("n-mean.dat"));
  ASSERT_EQ(mean.size(), 3u);
  const double centre[3] = {1.0, 0, 0}, sd[3] = {0.6 / std::sqrt(12.0), 1 / std::sqrt(12.0), 1 / std::sqrt(12.0)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(mean[k][1], centre[k], 0.15 * sd[k]) << k;
    EXPECT_NEAR(mean[k][2], sd[k], 0.1 * sd[k]) << k;
  }
  const auto drawn = rows_of(d.read("d.dat"));
  EXPECT_NEAR(static_cast<double>(drawn.size()), 100, 30);
  for (const auto& row : drawn) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_GE(row[0], 0.7);
    EXPECT_LE(row[0], 1.3);
  }
  EXPECT_FALSE(d.exists("n-live.dat"));
  EXPECT_EQ(rows_of(d.read("n-cdf.dat")).size(), rows_of(d.read("n-nest.dat")).size());
}

TEST(SamplerE2E, ChainFilesAndResultFiles) {
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kModel) +
                                          "MCMCset 1 minsteps 100 maxsteps 201 Nchain 4\n"
                                          "MCMCrun c\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("MCMC: running chains\n"), std::string::npos);
  EXPECT_NE(r.out.find("Processing chains.\n"), std::string::npos);
  // 200 steps: rows 101..200 of 4 chains.
  const auto p = rows_of(d.read("c-p.dat"));
  ASSERT_EQ(p.size(), 401u);
  EXPECT_EQ(p[0][0], 400);
  EXPECT_EQ(rows_of(d.read("c-1.tmp")).size(), 201u);
  const std::string start = d.read("c.startN");
  EXPECT_EQ(start.substr(0, start.find('\n')), "1 400");
  EXPECT_EQ(count_occurrences(start, "   alpha"), 400);
  EXPECT_EQ(count_occurrences(d.read("c.dat"), "CHISQ: "), 400);
}

TEST(SamplerE2E, RefusalsEndTheRunWithStatusOne) {
  struct Case {
    const char* commands;
    const char* message;
  };
  const Case cases[] = {
      {"MCMCset 1 Nchain 2\nMCMCrun c\n", "ERROR: MCMC requires more chains than variables\n"},
      {"MCMCset 1 stepfac -1\nMCMCrun c\n", "ERROR: MCMC requires a positive stepfac\n"},
      {"nestsampSet update 0\n", "ERROR: nestsamp needs update of at least 1\n"},
      {"nestsampSet live 10\n0.7 1.3\n", "ERROR: too few inputs\n"},
      {"MCMCset 1 Nchain nan\n", "ERROR: MCMCset: nan is not a finite number\n"},
      // h as a chain coordinate must start above 0: a prior centred at or below 0, or a
      // spread of starting points that never draws a finite h above 0, cannot start.
      {"set hval -0.7\nMCMCset 1 hinchain 1\nMCMCrun c\n", "ERROR: MCMC cannot use hinchain feature with hval<=0\n"},
      {"set hvale 100\nMCMCset 1 hinchain 1 spread 1e308\nMCMCrun c\n",
       "ERROR: MCMC could not start chain 2 with h above 0 (hval 0.7, spread of h inf)\n"},
      {"nestsampSet live 10\n0.7 1.3\n0 inf\n", "ERROR: nestsampSet: inf is not a finite number\n"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    const RunResult r = run_commands(d, std::string(kModel) + c.commands);
    EXPECT_EQ(r.status, 1) << c.commands;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  ScratchDir d;
  const RunResult r = run_commands(d, "MCMCrun c\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: no lens model has been specified\n"), std::string::npos);
}

// nestsampDraw draws from the weights of a finished run's rows: a file with none to draw
// from ends the run naming the file, and no draw file is written. Weights that underflowed
// to 0 are still taken from the rows' X and chi^2.
TEST(SamplerE2E, DrawingFromRowsWithoutWeightIsRefused) {
  const char* const refused[] = {
      "",                                          // no rows
      "0.5 1.5\n0.4 1.2\n",                        // rows without a weight column
      "0 1.5 0 1.0\n0 2.5 0 1.1\n",                // weights 0 and no prior volume left
      "0.5 1.5 nan 1.0\n0.4 1.0 -nan 1.1\n",       // weights that are no numbers
      "0.5 1.5 -0.2 1.0\n",                        // a negative weight
      "0.5 1.5 inf 1.0\n0.4 1.0 0.2 1.1\n",        // an infinite weight: no finite total
      "0.5 nan 0 1.0\n0.4 1.0 0 1.1\n",            // an underflowed weight of no finite chi^2
  };
  for (const char* rows : refused) {
    ScratchDir d;
    d.write("n-done.dat", "1 0 0 1 0 0\n");
    d.write("n-nest.dat", std::string("# X chi^2 w p1\n") + rows);
    for (const char* n : {"", " 10"}) {
      const RunResult r = run_commands(d, std::string("nestsampDraw n d.dat") + n + "\n");
      EXPECT_EQ(r.status, 1) << rows;
      EXPECT_NE(r.out.find("ERROR: nestsampDraw: n-nest.dat holds no posterior weight to draw from"),
                std::string::npos)
          << rows << r.out;
      EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
      EXPECT_FALSE(d.exists("d.dat")) << rows;
    }
  }
  ScratchDir d;
  d.write("n-done.dat", "1 0 0 1 0 0\n");
  d.write("n-nest.dat", "# X chi^2 w p1\n0.5 1.0 0 1.0\n0.5 1.0 0 1.1\n");
  const RunResult r = run_commands(d, "nestsampDraw n d.dat\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("automatically setting number of points to draw = 2\n"), std::string::npos) << r.out;
  EXPECT_EQ(rows_of(d.read("d.dat")).size(), 2u);
}

// nestsampDraw writes only whole rows of the file: a row cut short, a row of another length,
// a row without its newline or a word that is no number ends the run naming the file and
// the line, before any draw file is written; comment and blank lines between the rows are
// skipped, and a last comment line may lack its newline.
TEST(SamplerE2E, DrawingFromADamagedNestFileIsRefused) {
  struct Case {
    const char* rows;
    const char* message;
  };
  const Case refused[] = {
      {"0.5 10 0.2 1 2 3\n0.4 12 0.9 7\n0.3 11 0.5 4 5 6\n0.2 11 0.5 8 9 10\n",
       "line 3 of n-nest.dat holds 4 numbers where the rows before it hold 6"},
      {"0.5 10 0.2 1 2 3\n0.3 11 0.5 4 5 6\n0.2 11 0.5 8 9\n",
       "line 4 of n-nest.dat holds 5 numbers where the rows before it hold 6"},
      {"0.5 10 0.2 1 2 3\n0.3 11 0.5 4 5 6 7\n", "line 3 of n-nest.dat holds 7 numbers where the rows before it hold 6"},
      {"0.5 10 0.2 1 2 3\nCtrl-C here\n0.2 11 0.5 8 9 10\n", "line 3 of n-nest.dat holds 'Ctrl-C', which is not a number"},
      {"0.5 10 0.2 1 2 3\n0.2 11 0.5 8 9 1.0e\n", "line 3 of n-nest.dat holds '1.0e', which is not a number"},
      // The end of the file inside the last number (45 read as 4.5): every number is whole
      // and the row as long as the others, but it lacks its newline.
      {"0.5 10 0.2 1 2 3\n0.2 11 0.5 8 9 4.500000e+0", "line 3 of n-nest.dat ends without its newline (a cut row)"},
      {"0.5 10 0.2 1 2 3\n0.2 11 0.5 8 9 10  # note", "line 3 of n-nest.dat ends without its newline (a cut row)"},
  };
  for (const Case& c : refused) {
    ScratchDir d;
    d.write("n-done.dat", "1 0 0 1 0 0\n");
    d.write("n-nest.dat", std::string("# h\n") + c.rows);
    const RunResult r = run_commands(d, "nestsampDraw n d.dat 100\n");
    EXPECT_EQ(r.status, 1) << c.rows;
    EXPECT_NE(r.out.find(std::string("ERROR: nestsampDraw: ") + c.message), std::string::npos) << r.out;
    EXPECT_FALSE(d.exists("d.dat")) << c.rows;
  }
  // Equal weights: every row is drawn, each exactly as the file holds it.
  ScratchDir d;
  d.write("n-done.dat", "1 0 0 1 0 0\n");
  d.write("n-nest.dat",
          "# h\n0.5 10 0.5 1 2 3\n# a note\n\n0.3 11 0.5 4 5 6  # trailing note\n0.2 12 0.5 7 8 9\n# end");
  const RunResult r = run_commands(d, "nestsampDraw n d.dat 100\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("trying to draw too many points; updating draw = 3\n"), std::string::npos) << r.out;
  const std::vector<std::vector<double>> want = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}};
  EXPECT_EQ(rows_of(d.read("d.dat")), want);
}

// The automatic number of points to draw is the evidence over the largest weight of every
// row drawn from, the final live points included. In this run every retired point sits on
// the parity penalty (weight 0 as a double), and the evidence is a final live point's.
TEST(SamplerE2E, AutomaticDrawCountCountsTheFinalLivePoints) {
  ScratchDir d;
  for (const char* f : {"quadoff.dat", "start.dat"}) {
    std::ifstream in(source_path(std::string("examples/") + f));
    std::stringstream ss;
    ss << in.rdbuf();
    d.write(f, ss.str());
  }
  const RunResult r = run_commands(d,
                                   "set chimode 0\nset gridflag 0\nset tempfiles 0\nset seed -5\n"
                                   "data quadoff.dat\nsetlens start.dat\n"
                                   "nestsampSet live 100 minsteps 300 writelive 0\n0.9 1.3\n0 0.2\n-90 90\n"
                                   "nestsampRun n\nnestsampDraw n d.dat\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto count = [&](const char* who) {
    const std::string key = std::string(who) + ": automatically setting number of points to draw = ";
    const size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? -1.0 : std::strtod(r.out.c_str() + at + key.size(), nullptr);
  };
  const double n = count("nestsamp");
  ASSERT_TRUE(std::isfinite(n)) << r.out;
  // The same count from the rows as written: total weight over the largest.
  const auto nest = rows_of(d.read("n-nest.dat"));
  double W = 0, wmax = 0;
  size_t top = 0;
  for (size_t i = 0; i < nest.size(); ++i) {
    W += nest[i][2];
    if (nest[i][2] > wmax) wmax = nest[i][2], top = i;
  }
  ASSERT_GT(wmax, 0);
  EXPECT_EQ(n, std::round(W / wmax));
  EXPECT_EQ(count("nestsampDraw"), n);
  const auto drawn = rows_of(d.read("n-draw.dat"));
  EXPECT_NEAR(static_cast<double>(drawn.size()), n, 3 * std::sqrt(n));
  ASSERT_GE(drawn.size(), 1u);
  // The row of the largest weight is drawn with certainty.
  bool found = false;
  for (const auto& row : drawn)
    found = found || (row.size() == 4 && row[0] == nest[top][3] && row[1] == nest[top][4] &&
                      row[2] == nest[top][5] && row[3] == nest[top][1]);
  EXPECT_TRUE(found);
}

TEST(SamplerE2E, HelpTextsAndTheRunWithoutASetUp) {
  ScratchDir d;
  const RunResult r = run_tarnsolve(d.path(), {},
                                    "help MCMCset\nhelp MCMCrun\nhelp MCMCbatch\nhelp nestsampSet\n"
                                    "help nestsampRun\nhelp nestsampDraw\nnestsampRun x\nnestsampSet\n");
  EXPECT_EQ(r.status, 0);
  for (const char* line : {"MCMCset <mode> [then list of keyword and value]", "MCMCrun <outbase>",
                           "MCMCbatch <outbase> [runmode] [outmode] [istart] [iend]",
                           "nestsampSet [list of keyword and value]", "nestsampRun <outbase>",
                           "nestsampDraw <inbase> <outname> [Ndraw]"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  EXPECT_NE(r.out.find("WARNING: You need to do nestsampSet before nestsampRun.\n"), std::string::npos);
  EXPECT_NE(r.out.find("nestsamp parameters:\nmode:      1\nhull:      0\nlive:      100\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Enter lo, hi"), std::string::npos);
}

TEST(SamplerE2E, BatchChainsNeedBatchEntriesAndAKnownOutmode) {
  ScratchDir d;
  // An unknown outmode is a refused word: it ends a script.
  RunResult r = run_tarnsolve(d.path(), {}, std::string(kModel) + "MCMCbatch b 1 sideways\nMCMCbatch b\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: unknown value of 'outmode' in MCMCbatch\n"), std::string::npos);
  // No batch entries is a note about the state; the run goes on.
  r = run_tarnsolve(d.path(), {}, std::string(kModel) + "MCMCbatch b\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Note: Must load data using batchdata before running MCMCbatch\n"), std::string::npos);
}

TEST(SamplerE2E, BatchChainsPerLensAndAppended) {
  ScratchDir d;
  std::ifstream in(source_path("examples/quadoff.dat"));
  std::stringstream ss;
  ss << in.rdbuf();
  d.write("batch.dat", ss.str() + ss.str());
  const RunResult r = run_commands(d,
                                   "set gridflag 0\nset chimode 0\nset tempfiles 0\nsetlens 1 1\n"
                                   "alpha 1 0 0 0 0 0.1 0 0 0 1\n0 1 1 0 0 0 0 0 0 0\n"
                                   "batchdata batch.dat\n"
                                   "MCMCset 1 Nchain 4 maxsteps 51 minsteps 1000\n"
                                   "MCMCbatch b\nMCMCbatch a 1 append 2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count_occurrences(r.out, "MCMCbatch lens 1\n"), 1);
  EXPECT_EQ(count_occurrences(r.out, "MCMCbatch lens 2\n"), 2);
  // 50 steps: rows 26..50 of 4 chains per lens.
  for (const char* f : {"b1-p.dat", "b2-p.dat"}) {
    const auto rows = rows_of(d.read(f));
    ASSERT_EQ(rows.size(), 101u) << f;
    EXPECT_EQ(rows[0][0], 100);
    for (size_t i = 1; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 5u);  // x, y, h, chi^2, flag
      EXPECT_TRUE(std::isfinite(rows[i][3]));
      EXPECT_LT(rows[i][3], 1e6);  // near the lens the data were made from
    }
  }
  const std::string a = d.read("a-p.dat");
  EXPECT_EQ(a.rfind("# new lens\n100\n", 0), 0u);
  EXPECT_EQ(count_occurrences(a, "# new lens\n"), 1);
  EXPECT_EQ(count_occurrences(d.read("a.dat"), "# new lens\n\n"), 1);
}

// Runmode 3 keeps the lens planes of the lens before only when the models agree in
// parameters and redshifts, and builds them for the first lens of a range: every lens's
// files equal those of runmode 2, which always builds them. Models 1 and 2 differ only in
// the perturber's redshift, models 2 and 3 are the same; the model file leaves model 1's
// planes. The step scale is never tuned (Ncheck above maxsteps) and the seeds restart per
// lens, so a lens's chains depend on its planes alone.
TEST(SamplerE2E, BatchChainsOfOneModelPerLensBuildTheirOwnPlanes) {
  ScratchDir d;
  std::ifstream in(source_path("examples/quadoff.dat"));
  std::stringstream ss;
  ss << in.rdbuf();
  d.write("b3.dat", ss.str() + ss.str() + ss.str());
  const std::string main = "alpha 1 0 0 0 0 0.1 0 0 0 1 0.5\n";
  d.write("z3.dat", "2 3 1\n" + main + "ptmass 0.01 0.5 0.5 0 0 0 0 0 0 0 1.0\n" + main +
                        "ptmass 0.01 0.5 0.5 0 0 0 0 0 0 0 0.3\n" + main +
                        "ptmass 0.01 0.5 0.5 0 0 0 0 0 0 0 0.3\n"
                        "1 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n");
  const std::string setup =
      "set omitcore 0.05\nset chimode 0\nset gridflag 0\nset tempfiles 0\nset zlens 0.5\nset zsrc 2\n"
      "batchdata b3.dat\nsetlens z3.dat\n"
      "MCMCset 1 Nchain 4 maxsteps 101 minsteps 1000 Ncheck 1000 tempfiles 0\n";
  // Each in its own program run: a batch starts from the state the model file leaves.
  for (const char* batch : {"MCMCbatch m 2\n", "MCMCbatch f 3\n", "MCMCbatch r 3 new 3 3\n"}) {
    const RunResult r = run_commands(d, setup + batch);
    ASSERT_EQ(r.status, 0) << batch << r.out;
  }
  // The perturber's redshift shows in the chains.
  ASSERT_NE(d.read("m1-p.dat"), d.read("m2-p.dat"));
  for (const char* f : {"-p.dat", ".dat", ".startN"}) {
    for (const char* lens : {"1", "2", "3"})
      EXPECT_TRUE(d.read(std::string("f") + lens + f) == d.read(std::string("m") + lens + f)) << lens << f;
    EXPECT_TRUE(d.read(std::string("r3") + f) == d.read(std::string("m3") + f)) << f;
  }
}
