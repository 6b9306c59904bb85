// A batch fit split into lens ranges run as separate processes at once, in one folder,
// gives the rows of one run over all the lenses: the range files concatenated in order are
// the one run's files byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/numeric_rows.h"
#include "support/test_support.h"

namespace {

// n copies of the example quad lens, copy k (from 0) moved by k (0.01, -0.007): galaxy and
// images alike, so that every lens has a best fit of its own.
std::string shifted_quads(int n) {
  std::ifstream in(source_path("examples/quadoff.dat"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string all;
  for (int k = 0; k < n; ++k) {
    for (const std::string& l : lines) {
      std::istringstream ls(l);
      std::vector<std::string> w;
      for (std::string s; ls >> s;) w.push_back(s);
      if (w.empty() || w[0][0] == '#' || (w.size() != 3 && w.size() != 7)) {
        all += l + "\n";
        continue;
      }
      // The galaxy line (x y sigma) and the image lines (x y flux ...).
      w[0] = strformat("%.6f", std::stod(w[0]) + 0.01 * k);
      w[1] = strformat("%.6f", std::stod(w[1]) - 0.007 * k);
      for (size_t i = 0; i < w.size(); ++i) all += (i ? " " : "") + w[i];
      all += "\n";
    }
  }
  return all;
}

// Starts "tarnsolve -q <files>" in d, its output going to log; returns its process id.
pid_t start_run(const ScratchDir& d, const std::vector<std::string>& files, const std::string& log) {
  const std::string binary = tarnsolve_binary();
  std::vector<std::string> args = {binary, "-q"};
  args.insert(args.end(), files.begin(), files.end());
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.path().c_str()) != 0) _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status of a started run, once it has ended (-1 when it did not exit).
int wait_run(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(BatchSplitE2E, RangesRunAtOnceInOneFolderConcatenateToTheOneRunsFiles) {
  ScratchDir d;
  d.write("b.dat", shifted_quads(12));
  // The trace files are left on: the runs share chitmp.dat, which holds no result.
  d.write("fit.in",
          "set gridflag 0\nset chimode 0\nsetlens 1 1\nalpha 1 0 0 0 0 0.1 0 0 0 1\n"
          "0 1 1 0 0 0 0 0 0 0\nbatchdata b.dat\n");
  d.write("r1.in", "batchfit r1 1 0 1 6\n");
  d.write("r2.in", "batchfit r2 1 0 7 12\n");
  d.write("all.in", "batchfit all 1 0\n");

  const pid_t r1 = start_run(d, {"fit.in", "r1.in"}, "r1.log");
  const pid_t r2 = start_run(d, {"fit.in", "r2.in"}, "r2.log");
  const int s1 = wait_run(r1), s2 = wait_run(r2);
  ASSERT_EQ(s1, 0) << d.read("r1.log");
  ASSERT_EQ(s2, 0) << d.read("r2.log");
  const RunResult all = run_tarnsolve(d.path(), {"-q", "fit.in", "all.in"});
  ASSERT_EQ(all.status, 0) << all.out;

  // Every lens is fitted as its own: the fitted galaxy follows the lens's offset.
  const auto rows = numeric_rows(d.read("all-p.dat"));
  ASSERT_EQ(rows.size(), 12u) << d.read("all-p.dat");
  for (size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), 6u);
    EXPECT_EQ(rows[k][0], k + 1.0);
    EXPECT_NEAR(rows[k][4], 0.01 * k, 1e-3) << k;
    EXPECT_NEAR(rows[k][5], -0.007 * k, 1e-3) << k;
  }
  for (const char* suffix : {"-p.dat", "-chi.dat", ".dat"}) {
    const std::string joined = d.read(std::string("r1") + suffix) + d.read(std::string("r2") + suffix);
    EXPECT_TRUE(joined == d.read(std::string("all") + suffix)) << suffix;
  }
}

// Ten quads of an isothermal ellipsoid with shear; three of them (5, 7 and 9) have the sign
// of one saddle turned, so that every model fails the parity check on them and the fit ends
// on its penalty. Split in the ranges 1-4, 5-8 and 9-10, two of those lenses open a range
// and one follows a lens fitted in the same range: their rows, h included, are the same
// either way, and the joined files are the one run's byte for byte.
TEST(BatchSplitE2E, LensesWhoseFitEndsOnThePenaltyJoinLikeTheOthers) {
  ScratchDir d;
  std::string finds = "set omitcore 0.01\nsetlens 1 1\nalpha 1.05 0 0 0.15 10 0.06 -5 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";
  for (int k = 0; k < 10; ++k) finds += strformat("findimg %.4f %.4f\n", 0.03 + 0.004 * k, 0.01 + 0.003 * k);
  const RunResult made = run_commands(d, finds);
  ASSERT_EQ(made.status, 0) << made.out;
  std::string data;
  std::istringstream out(made.out);
  std::string line;
  int lens = 0;
  std::vector<std::string> images;
  auto flush_lens = [&] {
    if (images.empty()) return;
    data += "1\n0 0 0.003\n1 1\n0 1\n0 1\n1\n" + std::to_string(images.size()) + "\n";
    for (const std::string& l : images) data += l;
    images.clear();
  };
  while (std::getline(out, line)) {
    if (line.find("# source") != std::string::npos) {
      flush_lens();
      ++lens;
      continue;
    }
    double x, y, mag, tdel;
    if (line.empty() || line[0] == '#' || std::sscanf(line.c_str(), "%lf %lf %lf %lf", &x, &y, &mag, &tdel) != 4)
      continue;
    if ((lens == 5 || lens == 7 || lens == 9) && images.size() == 2) mag = -mag;
    images.push_back(strformat("%.6f %.6f %.6f 0.003 0.5 %.6f 0.01\n", x, y, mag, tdel / 0.7));
  }
  flush_lens();
  ASSERT_EQ(lens, 10);
  ASSERT_EQ(count_occurrences(data, "\n4\n"), 10) << data;
  d.write("b.dat", data);
  d.write("fit.in",
          "set gridflag 0\nset chimode 0\nset tempfiles 0\nsetlens 1 1\nalpha 1 0 0 0.1 0 0.05 0 0 0 1\n"
          "1 0 0 1 1 1 1 0 0 0\nbatchdata b.dat\n");
  const char* const ranges[][3] = {{"all", "1", "10"}, {"r1", "1", "4"}, {"r2", "5", "8"}, {"r3", "9", "10"}};
  for (const auto& r : ranges) {
    d.write(std::string(r[0]) + ".in", strformat("batchfit %s 1 0 %s %s\n", r[0], r[1], r[2]));
    const RunResult run = run_tarnsolve(d.path(), {"-q", "fit.in", std::string(r[0]) + ".in"});
    ASSERT_EQ(run.status, 0) << r[0] << run.out;
  }
  // index, chi^2, h, Rein, then b, e, theta_e, gamma, theta_gamma.
  const auto rows = numeric_rows(d.read("all-p.dat"));
  ASSERT_EQ(rows.size(), 10u);
  for (size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), 9u);
    if (k == 4 || k == 6 || k == 8) {
      // No h was fitted, and the parameters are the start's.
      EXPECT_EQ(rows[k][1], 1e9) << k;
      EXPECT_EQ(rows[k][2], 0) << k;
      EXPECT_EQ(std::vector<double>(rows[k].begin() + 4, rows[k].end()), (std::vector<double>{1, 0.1, 0, 0.05, 0}))
          << k;
    } else {
      // The model behind the data, and h from the delays divided by 0.7.
      EXPECT_LT(rows[k][1], 1e-3) << k;
      EXPECT_NEAR(rows[k][2], 0.7, 1e-3) << k;
      EXPECT_NEAR(rows[k][4], 1.05, 1e-3) << k;
      EXPECT_NEAR(rows[k][5], 0.15, 1e-3) << k;
      EXPECT_NEAR(rows[k][7], 0.06, 1e-3) << k;
    }
  }
  for (const char* suffix : {"-p.dat", "-chi.dat", ".dat"}) {
    const std::string joined = d.read(std::string("r1") + suffix) + d.read(std::string("r2") + suffix) +
                               d.read(std::string("r3") + suffix);
    EXPECT_TRUE(joined == d.read(std::string("all") + suffix)) << suffix;
  }
}
