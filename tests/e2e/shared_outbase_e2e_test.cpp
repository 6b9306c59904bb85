// Runs whose files another run or the user touches while they work: a batch parses only
// the records it checked, and two runs appending to one outbase never both end well with
// fewer lens blocks than they made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

bool has_entry_starting(const ScratchDir& d, const std::string& prefix) {
  for (const std::string& n : dir_entries(d.path()))
    if (n.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// A model of one galaxy fitted to batch data by short chains.
const std::string kChains =
    "set gridflag 0\nset chimode 0\nset tempfiles 0\nsetlens 1 1\n"
    "alpha 1 0 0 0 0 0.1 0 0 0 1\n0 1 1 0 0 0 0 0 0 0\n"
    "batchdata batch.dat\n";
const std::string kShortChains = kChains + "MCMCset 1 Nchain 4 maxsteps 21 minsteps 1000\n";

}  // namespace

// The batch's temporary emptied while the batch writes it ends the batch with the ERROR of a
// changed file; emptied once it has been checked, the batch writes its own whole results.
TEST(SharedOutbaseE2E, ABatchWhoseTemporaryIsEmptiedEndsWithTheErrorOrItsWholeResults) {
  ScratchDir d;
  d.write("b.dat", quad_lenses(600));
  d.write("start.dat", "1 1\nalpha 0.9 0 0 0 0 0.05 10 0 0 1\n1 0 0 0 0 1 1 0 0 0\n");
  d.write("bf.in", "set omitcore 0.05\nset chimode 0\nset gridflag 0\nset tempfiles 0\nbatchdata b.dat\n"
                   "setlens start.dat\nbatchfit bf\n");
  const RunResult clean = run_tarnsolve(d.path(), {"-q", "bf.in"});
  ASSERT_EQ(clean.status, 0) << clean.out;
  const std::vector<std::string> results = {"bf.dat", "bf-chi.dat", "bf-p.dat", "bf.startN"};
  std::vector<std::string> whole;
  for (const std::string& f : results) whole.push_back(d.read(f));
  ASSERT_EQ(count_occurrences(whole[2], "\n"), 600);
  auto empty_tmp = [&] { ASSERT_EQ(truncate(d.file("bf.tmp").c_str(), 0), 0); };
  auto tmp_size = [&] {
    struct stat st;
    return stat(d.file("bf.tmp").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };

  // While the records are written: stopped before its second record.
  for (const std::string& f : results) std::remove(d.file(f).c_str());
  std::remove(d.file("bf.tmp").c_str());
  StoppedRun t = run_stopped(d, "bf.in", WriteFault{"/bf.tmp", 2}, [&] {
    ASSERT_GT(tmp_size(), 0);
    empty_tmp();
  });
  if (!t.caught) GTEST_SKIP() << "this test build has no fault library";
  EXPECT_EQ(t.r.status, 1) << t.r.out;
  EXPECT_NE(t.r.out.find("ERROR: batchfit temp file bf.tmp was changed during the run\n"), std::string::npos) << t.r.out;
  for (const std::string& f : results) EXPECT_FALSE(d.exists(f)) << f;

  // Once read back: the results are written from what was read, whatever the file holds now.
  std::remove(d.file("bf.tmp").c_str());
  t = run_stopped(d, "bf.in", WriteFault{"/.bf.dat.tmp*", 1}, empty_tmp);
  ASSERT_TRUE(t.caught) << t.r.out;
  EXPECT_EQ(t.r.status, 0) << t.r.out;
  for (size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(d.read(results[i]) == whole[i]) << results[i];
}

// A second run appending to an outbase that a first run is appending to is refused before
// it computes anything; the first run's blocks all arrive, and a later run adds its own.
TEST(SharedOutbaseE2E, ASecondRunAppendingToOneOutbaseIsRefused) {
  // The first run is stopped as it writes its copy of the earlier file.
  ScratchDir d;
  RunResult second;
  d.write("batch.dat", quad_lenses(3));
  d.write("a.in", kShortChains + "MCMCbatch ma 1 append 1 3\n");
  d.write("b.in", kShortChains + "MCMCbatch ma 1 append 1 2\n");
  d.write("ma-p.dat", "an earlier line\n");
  const StoppedRun first = run_stopped(d, "a.in", WriteFault{"/.ma-p.dat.tmp*", 1},
                                       [&] { second = run_tarnsolve(d.path(), {"-q", "b.in"}); });
  if (first.r.status == -2) GTEST_SKIP() << "this test build has no fault library";
  ASSERT_TRUE(first.caught) << first.r.out;
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.out.find("ERROR: ma-p.dat is being appended to by another run\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("MCMCbatch lens"), std::string::npos) << second.out;
  EXPECT_EQ(first.r.status, 0) << first.r.out;
  EXPECT_EQ(count_occurrences(d.read("ma-p.dat"), "# new lens\n"), 3);
  for (const char* f : {"ma.dat", "ma.startN"}) EXPECT_EQ(count_occurrences(d.read(f), "# new lens\n"), 3) << f;

  const RunResult later = run_tarnsolve(d.path(), {"-q", "b.in"});
  EXPECT_EQ(later.status, 0) << later.out;
  const std::string p = d.read("ma-p.dat");
  EXPECT_EQ(p.rfind("an earlier line\n# new lens\n", 0), 0u);
  EXPECT_EQ(count_occurrences(p, "# new lens\n"), 5);
  for (const char* f : {"ma.dat", "ma.startN"}) EXPECT_EQ(count_occurrences(d.read(f), "# new lens\n"), 5) << f;
}

// Two appending runs started together: never both status 0 with fewer blocks than they made.
TEST(SharedOutbaseE2E, TwoAppendingRunsStartedTogetherLoseNoBlock) {
  ScratchDir d;
  d.write("batch.dat", quad_lenses(2));
  d.write("a.in", kShortChains + "MCMCbatch ma 1 append 1 2\n");
  for (int trial = 0; trial < 4; ++trial) {
    const int before = d.exists("ma-p.dat") ? count_occurrences(d.read("ma-p.dat"), "# new lens\n") : 0;
    const std::string cmd = "cd '" + d.path() + "' && { '" + tarnsolve_binary() + "' -q a.in > a.out 2>&1; echo $? > a.rc; } & " +
                            "cd '" + d.path() + "' && '" + tarnsolve_binary() + "' -q a.in > b.out 2>&1; echo $? > b.rc; wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const int made = (d.read("a.rc") == "0\n" ? 2 : 0) + (d.read("b.rc") == "0\n" ? 2 : 0);
    EXPECT_GT(made, 0) << d.read("a.out") << d.read("b.out");
    EXPECT_EQ(count_occurrences(d.read("ma-p.dat"), "# new lens\n"), before + made) << trial;
    for (const char* out : {"a.out", "b.out"}) {
      const std::string o = d.read(out);
      if (o.find("ERROR") != std::string::npos) {
        EXPECT_NE(o.find("ERROR: ma-p.dat is being appended to by another run\n"), std::string::npos) << o;
      }
    }
  }
}

// A run that appends to a new outbase and fails before its results leaves no empty file
// behind from the lock it took.
TEST(SharedOutbaseE2E, AFailedAppendLeavesNoFileItCreated) {
  ScratchDir d;
  d.write("batch.dat", quad_lenses(1));
  const RunResult r = run_commands(d, kChains + "MCMCset 1 Nchain 1\nMCMCbatch ma 1 append\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: MCMC requires multiple chains\n"), std::string::npos) << r.out;
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"batch.dat", "cmds.in"}));
}

// A FIFO at outbase-p.dat is refused at once, before any chain: nothing is waited on, and the
// FIFO stays as it was.
TEST(SharedOutbaseE2E, AFifoAtTheAppendedFileIsRefused) {
  ScratchDir d;
  d.write("batch.dat", quad_lenses(1));
  ASSERT_EQ(mkfifo(d.file("ma-p.dat").c_str(), 0666), 0);
  const RunResult r = run_commands(d, kShortChains + "MCMCbatch ma 1 append\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: ma-p.dat is a FIFO, which cannot be appended to\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MCMCbatch lens"), std::string::npos) << r.out;
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"batch.dat", "cmds.in", "ma-p.dat"}));
}

// A run ended by a signal while it holds the empty file its lock made leaves no such file;
// it dies by that signal. The signal comes as the run writes its first chain, after the lock
// and before the results replace the empty file.
TEST(SharedOutbaseE2E, ARunEndedByASignalLeavesNoEmptyLockFile) {
  ScratchDir d;
  d.write("batch.dat", quad_lenses(3));
  const RunResult r =
      run_with_write_fault(d, kShortChains + "MCMCbatch ma 1 append 1 3\n", WriteFault{"/ma-1.tmp", 1, SIGTERM, 0});
  if (r.status == -2) GTEST_SKIP() << "this test build has no fault library";
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
  EXPECT_FALSE(d.exists("ma-p.dat")) << r.out << r.err;
}

// An appending batch puts its three files in place together: stopped by SIGTERM or SIGINT
// at the first or the second of their replacements (the signal sent as the rename is made),
// it dies by that signal and leaves the three files with the same lens blocks.
TEST(SharedOutbaseE2E, AnAppendStoppedAtAReplacementLeavesTheThreeFilesAlike) {
  if (std::system("strace -o /dev/null -e inject=rename:error=EPERM:when=1 true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no strace that injects faults here";
  ScratchDir d;
  d.write("batch.dat", quad_lenses(3));
  d.write("cmds.in", kShortChains + "MCMCbatch ma 1 append 1 1\n");
  ASSERT_EQ(run_tarnsolve(d.path(), {"-q", "cmds.in"}).status, 0);
  auto blocks = [&](const char* f) { return count_occurrences(d.read(f), "# new lens\n"); };
  for (const char* sig : {"SIGTERM", "SIGINT"}) {
    for (const int at : {1, 2}) {
      SCOPED_TRACE(std::string(sig) + " at rename " + std::to_string(at));
      const int before = blocks("ma-p.dat");
      const std::string cmd = "cd '" + d.path() + "' && strace -o /dev/null -e inject=rename:signal=" + sig +
                              ":when=" + std::to_string(at) + " '" + tarnsolve_binary() + "' -q cmds.in > run.out 2>&1";
      const int rc = std::system(cmd.c_str());
      const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
      EXPECT_EQ(status, 128 + (std::string(sig) == "SIGTERM" ? SIGTERM : SIGINT)) << d.read("run.out");
      const int p = blocks("ma-p.dat");
      EXPECT_TRUE(p == before || p == before + 1) << p << " blocks after " << before;
      EXPECT_EQ(blocks("ma.dat"), p);
      EXPECT_EQ(blocks("ma.startN"), p);
      EXPECT_FALSE(has_entry_starting(d, ".ma"));
    }
  }
}
