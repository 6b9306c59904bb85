// The FITS table of batch mocks as a user meets it after damage: a table that a run refuses
// is left byte for byte (its fill, its heap), and a table cut while a run adds rows to it is
// refused at the next row instead of being padded out with rows of zeros.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace {

const std::string kOneLens =
    "set gridhi1 3\nset omitcore 0.05\nset batchwrite 2\nsetlens 1 1\nalpha 1 0 0 0.2 10 0.05 -30 0.05 0 1\n"
    "1 0 0 0 0 0 0 0 0 0\n";
const std::string kTwoLenses =
    "set gridhi1 3\nset omitcore 0.05\nset batchwrite 2\nsetlens 2 1\nalpha 1 0 0 0.2 10 0.05 -30 0.05 0 1\n"
    "ptmass 0.01 0.5 0 0 0 0 0 0 0 0\n1 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n";
// Two models of Nsrc lenses each, appended to bm.fits.
std::string batch(const std::string& model, int nsrc) {
  return model + "batchmock1 bm " + std::to_string(nsrc) + " 1 0 0.01 0.001 0.05 0.01 0\n0.9 1.1 2\n";
}

// Where the rows of bm.fits lie: the first byte of the rows, the bytes per row and the rows
// the header counts.
struct Layout {
  long long data = 0, width = 0, rows = 0;
};
Layout layout_of(const std::string& path) {
  Layout l;
  fitsfile* f = nullptr;
  int status = 0;
  LONGLONG head = 0, data = 0, end = 0, width = 0;
  long rows = 0;
  ffdkopn(&f, path.c_str(), READONLY, &status);
  ffmnhd(f, BINARY_TBL, const_cast<char*>("MODEL_REALISATIONS"), 0, &status);
  ffghadll(f, &head, &data, &end, &status);
  ffgkyjj(f, "NAXIS1", &width, nullptr, &status);
  ffgnrw(f, &rows, &status);
  ffclos(f, &status);
  EXPECT_EQ(status, 0) << path;
  l.data = data;
  l.width = width;
  l.rows = rows;
  return l;
}

// Runs "tarnsolve -q cmds.in" in d with the fault library raising SIGSTOP before the at-th
// write to bm.fits (the run stops itself there, whatever the machine's load); act is called
// while it is stopped, and the run goes on to its end.
RunResult run_stopped_at_write(const ScratchDir& d, const std::string& commands, long at,
                               const std::function<void()>& act) {
  RunResult r;
#ifdef TW_WRITE_FAULT_LIB
  d.write("cmds.in", commands);
  const std::string out = d.file(".out"), binary = tarnsolve_binary();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0 || chdir(d.path().c_str()) != 0)
      _exit(127);
    setenv("LD_PRELOAD", TW_WRITE_FAULT_LIB, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    setenv("TW_FAULT_FILE", "/bm.fits", 1);
    setenv("TW_FAULT_AT", std::to_string(at).c_str(), 1);
    setenv("TW_FAULT_SIGNAL", std::to_string(SIGSTOP).c_str(), 1);
    execl(binary.c_str(), binary.c_str(), "-q", "cmds.in", static_cast<char*>(nullptr));
    _exit(127);
  }
  int rc = 0;
  while (waitpid(pid, &rc, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(rc)) {
    act();
    kill(pid, SIGCONT);
    while (waitpid(pid, &rc, 0) < 0 && errno == EINTR) {
    }
  } else {
    ADD_FAILURE() << "the run ended before write " << at << " of bm.fits";
  }
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = d.read(".out");
#else
  (void)d, (void)commands, (void)at, (void)act;
  r.status = -2;
#endif
  return r;
}

}  // namespace

// A table refused before any row (made for one lens, asked for two; or followed by a heap)
// is left byte for byte, also when the fill after its rows holds other bytes than zeros (as a
// damaged file or another writer may leave it): its layout is only read.
TEST(BatchTableE2E, ARefusedTableIsLeftByteForByte) {
  ScratchDir d;
  ASSERT_EQ(run_commands(d, batch(kOneLens, 2)).status, 0);
  const std::string made = d.read("bm.fits");
  const Layout l = layout_of(d.file("bm.fits"));
  ASSERT_GT(l.rows, 0);
  const size_t rows_end = static_cast<size_t>(l.data + l.rows * l.width);
  ASSERT_LT(rows_end, made.size());
  std::string filled = made;
  for (size_t k = rows_end; k < filled.size(); ++k) filled[k] = 'Z';
  // The same with a heap of one block after the rows, which PCOUNT declares.
  std::string heap = filled + std::string(2880, 'H');
  const size_t pcount = heap.find("PCOUNT  = ");
  ASSERT_NE(pcount, std::string::npos);
  char card[81];
  std::snprintf(card, sizeof card, "%-8s= %20d%-50s", "PCOUNT", 2880, "");
  heap.replace(pcount, 80, card);
  struct Case {
    const std::string* table;
    std::string commands, said;
  };
  const Case cases[] = {
      {&filled, batch(kTwoLenses, 2), "ERROR: FITS table of bm.fits holds 1 lenses in POLAR coordinates, not 2 in POLAR"},
      {&heap, batch(kOneLens, 2), "ERROR: FITS table of bm.fits is followed by other data: no rows written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    d.write("bm.fits", *c.table);
    const RunResult r = run_commands(d, c.commands);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_TRUE(d.read("bm.fits") == *c.table);
  }
}

// A table cut inside a counted row while a run adds rows to it (the run stopped at the count
// of its tenth row, the file cut inside the fifth) is refused at the next row with the ERROR,
// status 1, and left as it was cut: never padded out to what its header says with rows of
// zeros.
TEST(BatchTableE2E, ATableCutDuringTheRunIsRefusedAtTheNextRow) {
  ScratchDir d;
  // The table's writes: its header, then per row its bytes and its count; the tenth row's
  // count is write 21.
  Layout l;
  long long cut = 0;
  const RunResult r = run_stopped_at_write(d, batch(kOneLens, 20), 21, [&] {
    l = layout_of(d.file("bm.fits"));
    cut = l.data + 4 * l.width + l.width / 2;
    ASSERT_EQ(truncate(d.file("bm.fits").c_str(), cut), 0);
  });
  if (r.status == -2) GTEST_SKIP() << "no fault library in this build";
  EXPECT_EQ(l.rows, 9);  // the tenth row written, not yet counted
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: FITS file bm.fits is shorter than its header says\n"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(stat(d.file("bm.fits").c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_size), cut);
}
