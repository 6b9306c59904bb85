// The files of batch runs as a user meets them when the disk fills or another run works in
// the same folder: the FITS table of a batch mock gives back a row whose bytes did not all
// reach the disk, ends the run and stays a table of whole rows, and takes the rows of one
// run at a time; a batch reads back only the records it wrote into its own temporary file.
#include <fcntl.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Two models of two lenses each as the batch mock draws them, 40 rows in all.
const std::string kBatchMock =
    "set batchwrite 2\nset gridhi1 3\nsetlens 2 1\nalpha 1 0 0 0.2 10 0 0 0.05 0 1\n"
    "alpha 0.1 1.5 0 0 0 0 0 0 0 1\n1 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0\n"
    "set seed 40000\n";

// The rows of a FITS table, each as its bytes, read with the library; fails the test when
// the file is not a table of whole rows: the header's row count times the row width,
// padded to whole 2880-byte blocks, must end exactly where the file ends (at or before it
// when not exact: bytes after the table, which the library ignores, may follow).
std::vector<std::string> table_rows(const std::string& path, bool exact = true) {
  std::vector<std::string> rows;
  fitsfile* f = nullptr;
  int status = 0;
  if (ffdkopn(&f, path.c_str(), READONLY, &status)) {
    ADD_FAILURE() << path << " does not open as a FITS file: status " << status;
    return rows;
  }
  long n = 0;
  LONGLONG width = 0, head = 0, data = 0, end = 0;
  ffmnhd(f, BINARY_TBL, const_cast<char*>("MODEL_REALISATIONS"), 0, &status);
  ffgnrw(f, &n, &status);
  ffgkyjj(f, "NAXIS1", &width, nullptr, &status);
  ffghadll(f, &head, &data, &end, &status);
  for (long r = 1; r <= n && !status; ++r) {
    std::string row(static_cast<size_t>(width), '\0');
    ffgtbb(f, r, 1, width, reinterpret_cast<unsigned char*>(&row[0]), &status);
    rows.push_back(row);
  }
  ffclos(f, &status);
  EXPECT_EQ(status, 0) << path;
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  if (exact) {
    EXPECT_EQ(static_cast<LONGLONG>(st.st_size), data + (n * width + 2879) / 2880 * 2880) << path;
  } else {
    EXPECT_GE(static_cast<LONGLONG>(st.st_size), data + (n * width + 2879) / 2880 * 2880) << path;
  }
  return rows;
}

// Runs "tarnsolve -q cmds.in" in d, stopped before its second write to the file tmp in d:
// when that file then holds some bytes but fewer than full (the run is still writing it),
// tamper is called; the run goes on. in_time is false when the run was not stopped there.
struct TamperedRun {
  RunResult r;
  bool in_time = false;
};
TamperedRun run_tampered(const ScratchDir& d, const std::string& commands, const std::string& tmp, long long full,
                         const std::function<void()>& tamper) {
  d.write("cmds.in", commands);
  auto size = [&] {
    struct stat st;
    return stat(d.file(tmp).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  TamperedRun t;
  t.r = run_stopped(d, "cmds.in", WriteFault{"/" + tmp, 2}, [&] {
          t.in_time = size() > 0 && size() < full;
          if (t.in_time) tamper();
        }).r;
  return t;
}

}  // namespace

// At every level of free space the table holds, whole, the first rows of a run with room to
// spare: all of them, or those before the one row reported removed, which ended the run with
// the library's write error; a table that cannot be begun ends the run with the library's
// status and is not left behind.
TEST(BatchFilesE2E, AFullDiskTakesBackTheFitsRowsItCut) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ScratchDir d;
  const std::string commands = kBatchMock + "batchmock1 full/q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n";
  mkdir(d.file("full").c_str(), 0755);
  RunResult r = run_commands(d, commands);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> all = table_rows(d.file("full/q.fits"));
  ASSERT_EQ(all.size(), 40u);
  std::remove(d.file("full/q.fits").c_str());

  if (mount("tmpfs", d.file("full").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{d.file("full")};
  bool cut = false, whole = false;
  for (int pages = 0; pages <= 12; ++pages) {
    std::remove(d.file("full/q.fits").c_str());
    std::remove(d.file("full/filler").c_str());
    struct statvfs vs;
    ASSERT_EQ(statvfs(d.file("full").c_str(), &vs), 0);
    const long long fill = static_cast<long long>(vs.f_bavail) * vs.f_frsize - pages * 4096LL;
    if (fill > 0) {
      std::ofstream f(d.file("full/filler"), std::ios::binary);
      f << std::string(static_cast<size_t>(fill), 'x');
    }
    r = run_commands(d, commands);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    if (!d.exists("full/q.fits")) {
      // Not even the header fits: the run ends with the library's write error before any row.
      EXPECT_EQ(r.status, 106) << pages << r.out;
      EXPECT_NE(r.out.find("Cannot write header to HDU\n"), std::string::npos) << pages << r.out;
      EXPECT_NE(r.err.find("FITSIO status = 106"), std::string::npos) << pages << r.err;
      EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << pages << r.err;
      EXPECT_EQ(r.out.find("Opened output FITS file"), std::string::npos) << pages << r.out;
      EXPECT_EQ(r.out.find("Unable to open file"), std::string::npos) << pages << r.out;
      continue;
    }
    const std::vector<std::string> rows = table_rows(d.file("full/q.fits"));
    const int removed = count_occurrences(r.out, "(No space left on device): row removed\n");
    if (r.status != 0) {
      cut = true;
      EXPECT_EQ(r.status, WRITE_ERROR) << pages << r.out << r.err;
      EXPECT_EQ(removed, 1) << pages << r.out;
      EXPECT_LT(rows.size(), 40u) << pages;
      const std::string first = "Unable to write row " + std::to_string(rows.size() + 1) + " of full/q.fits";
      EXPECT_NE(r.out.find(first), std::string::npos) << pages << r.out;
      EXPECT_NE(r.err.find("(while writing FITS file full/q.fits)"), std::string::npos) << pages << r.err;
    } else {
      whole = true;
      EXPECT_EQ(removed, 0) << pages << r.out;
      EXPECT_EQ(rows.size(), 40u) << pages;
    }
    for (size_t i = 0; i < rows.size() && i < all.size(); ++i) EXPECT_EQ(rows[i], all[i]) << pages << " row " << i + 1;
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(whole);
}

// The table is made and filled under its own name, brackets and all; one that cannot be
// made ends the run with the library's status before any row, and leaves no file behind.
TEST(BatchFilesE2E, AFitsTableIsMadeUnderItsOwnNameOrEndsTheRun) {
  ScratchDir d;
  RunResult r = run_commands(d, kBatchMock + "batchmock1 t[1] 20 1 0 0 0 0 0 2\n0.9 1.1 2\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Opened output FITS file: t[1].fits\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Unable"), std::string::npos) << r.out;
  EXPECT_EQ(table_rows(d.file("t[1].fits")).size(), 40u);
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "t[1].fits"}));

  // A missing folder; with the text stream too, a base whose ".tmp" the folder takes but
  // whose ".fits" is one character too long for it (the text stream begun is removed).
  struct Case {
    std::string mode, base;
  };
  for (const Case& c : {Case{"2", "none/t"}, Case{"3", std::string(251, 'L')}}) {
    r = run_commands(d, kBatchMock + "set batchwrite " + c.mode + "\nbatchmock1 " + c.base +
                            " 20 1 0 0 0 0 0 2\n0.9 1.1 2\n");
    EXPECT_EQ(r.status, FILE_NOT_CREATED) << c.mode << r.out << r.err;
    EXPECT_NE(r.out.find("Unable to create FITS file\n"), std::string::npos) << c.mode << r.out;
    EXPECT_EQ(r.out.find("Opened output FITS file"), std::string::npos) << c.mode << r.out;
    EXPECT_EQ(r.out.find("Unable to open file"), std::string::npos) << c.mode << r.out;
    EXPECT_NE(r.err.find("FITSIO status = 105"), std::string::npos) << c.mode << r.err;
    EXPECT_NE(r.err.find("(while creating FITS file " + c.base + ".fits)"), std::string::npos) << c.mode << r.err;
    EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "t[1].fits"})) << c.mode;
  }
}

// A file already at the table's name that holds no such table ends the run with the
// library's status before any row, and is left as it was: text (with the text stream
// begun, which goes), and a FITS image.
TEST(BatchFilesE2E, AFileAtTheTableNameThatHoldsNoTableEndsTheRun) {
  ScratchDir d;
  d.write("x.fits", "not a table\n");
  RunResult r = run_commands(d, kBatchMock + "set batchwrite 3\nbatchmock1 x 20 1 0 0 0 0 0 2\n0.9 1.1 2\n");
  EXPECT_EQ(r.status, READ_ERROR) << r.out << r.err;
  EXPECT_NE(r.out.find("Unable to open file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("(while opening FITS file x.fits)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Opened output FITS file"), std::string::npos) << r.out;
  EXPECT_EQ(d.read("x.fits"), "not a table\n");
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "x.fits"}));

  r = run_commands(d, kBatchMock + "plotkappa i.fits 3 -1 1 5 -1 1 5\nbatchmock1 i 20 1 0 0 0 0 0 2\n0.9 1.1 2\n");
  EXPECT_EQ(r.status, BAD_HDU_NUM & 0xff) << r.out << r.err;
  EXPECT_NE(r.out.find("Correct HDU does not exist\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("(while opening FITS file i.fits)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Opened output FITS file"), std::string::npos) << r.out;

  // A table made for shears in other coordinates takes none of this run's rows: the run ends
  // before any, the table and the folder as they were.
  const std::string batch = "batchmock1 q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n";
  r = run_commands(d, kBatchMock + batch);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> earlier = table_rows(d.file("q.fits"));
  r = run_commands(d, kBatchMock + "set batchwrite 3\nset shrcoords 1\n" + batch);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: FITS table of q.fits holds 2 lenses in POLAR coordinates, not 2 in CARTESIAN: no "
                       "rows written\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Opened output FITS file"), std::string::npos) << r.out;
  EXPECT_EQ(table_rows(d.file("q.fits")), earlier);
  EXPECT_FALSE(d.exists("q.tmp"));
}

// A table with bytes after its last block, which the library ignores, takes new rows after
// its earlier ones: those bytes are no sign of a write that did not reach the disk.
TEST(BatchFilesE2E, ATableWithBytesAfterItsEndTakesNewRows) {
  ScratchDir d;
  const std::string commands = kBatchMock + "batchmock1 q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n";
  RunResult r = run_commands(d, commands);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> earlier = table_rows(d.file("q.fits"));
  ASSERT_EQ(earlier.size(), 40u);
  {
    std::ofstream f(d.file("q.fits"), std::ios::binary | std::ios::app);
    f << std::string(100, '\0');
  }
  r = run_commands(d, commands);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("row removed"), std::string::npos) << r.out;
  const std::vector<std::string> rows = table_rows(d.file("q.fits"));
  ASSERT_EQ(rows.size(), 80u);
  for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(rows[i], earlier[i]) << "row " << i + 1;
}

// Another run writing into the batch's temporary (as a second run with the same outbase
// does) ends the batch with an ERROR; a file put in its place is not read, the batch goes on
// with its own records.
TEST(BatchFilesE2E, ABatchReadsBackOnlyTheRecordsItWrote) {
  ScratchDir d;
  d.write("b.dat", quad_lenses(600));
  d.write("start.dat", "1 1\nalpha 0.9 0 0 0 0 0.05 10 0 0 1\n1 0 0 0 0 1 1 0 0 0\n");
  const std::string fit =
      "set omitcore 0.05\nset chimode 0\nset gridflag 0\nset tempfiles 0\nbatchdata b.dat\nsetlens start.dat\n";
  const std::string mock = kBatchMock + "set batchwrite 1\n";
  struct Case {
    std::string commands, other, who, results;
  } cases[] = {
      {fit + "batchfit bf\n", fit + "batchfit other 1 0 1 10\n", "batchfit", "bf-p.dat"},
      {mock + "batchmock1 bf 600\n0.9 1.1 2\n", mock + "batchmock1 other 10\n0.9 1.1 2\n", "batchmock", "bf-o.dat"},
  };
  for (const Case& c : cases) {
    // A clean run, and a short one whose temporary is the foreign file.
    ASSERT_EQ(run_commands(d, c.commands).status, 0) << c.who;
    const std::string clean = d.read(c.results), clean_tmp = d.read("bf.tmp");
    ASSERT_EQ(run_commands(d, c.other).status, 0) << c.who;
    // Its first records are this run's first records byte for byte: it is marked as another's.
    const std::string foreign = "# written by another run\n" + d.read("other.tmp");
    ASSERT_NE(foreign, clean_tmp);

    std::remove(d.file("bf.tmp").c_str());
    std::remove(d.file(c.results).c_str());
    TamperedRun t = run_tampered(d, c.commands, "bf.tmp", static_cast<long long>(clean_tmp.size()), [&] {
      std::ofstream f(d.file("bf.tmp"), std::ios::binary | std::ios::trunc);
      f << foreign;
    });
    if (!t.in_time) GTEST_SKIP() << "the run wrote its temporary before it could be stopped";
    EXPECT_EQ(t.r.status, 1) << c.who << t.r.out;
    EXPECT_NE(t.r.out.find("ERROR: " + c.who + " temp file bf.tmp was changed during the run\n"), std::string::npos)
        << t.r.out;
    EXPECT_FALSE(d.exists(c.results)) << c.who;

    std::remove(d.file("bf.tmp").c_str());
    t = run_tampered(d, c.commands, "bf.tmp", static_cast<long long>(clean_tmp.size()), [&] {
      d.write("put.tmp", foreign);
      std::rename(d.file("put.tmp").c_str(), d.file("bf.tmp").c_str());
    });
    if (!t.in_time) GTEST_SKIP() << "the run wrote its temporary before it could be stopped";
    EXPECT_EQ(t.r.status, 0) << c.who << t.r.out;
    EXPECT_EQ(d.read(c.results), clean) << c.who;
  }
}

// A batch that appends writes each earlier file once with every lens's block after it: the
// same files as one appending program run per lens gives, the earlier lines first.
TEST(BatchFilesE2E, AnAppendingChainBatchAddsEveryLensAfterTheEarlierLines) {
  ScratchDir d;
  d.write("batch.dat", quad_lenses(3));
  const std::string setup =
      "set gridflag 0\nset chimode 0\nset tempfiles 0\nsetlens 1 1\n"
      "alpha 1 0 0 0 0 0.1 0 0 0 1\n0 1 1 0 0 0 0 0 0 0\n"
      "batchdata batch.dat\nMCMCset 1 Nchain 4 maxsteps 21 minsteps 1000\n";
  const char* files[] = {"-p.dat", ".dat", ".startN"};
  for (const char* f : files) {
    d.write(std::string("a") + f, "an earlier line\n");
    d.write(std::string("b") + f, "an earlier line\n");
  }
  RunResult r = run_commands(d, setup + "MCMCbatch a 1 append 1 3\n");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* lens : {"1 1", "2 2", "3 3"}) {
    r = run_commands(d, setup + "MCMCbatch b 1 append " + lens + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  for (const char* f : files) {
    const std::string a = d.read(std::string("a") + f);
    EXPECT_TRUE(a == d.read(std::string("b") + f)) << f;
    EXPECT_EQ(a.rfind("an earlier line\n# new lens\n", 0), 0u) << f;
    EXPECT_EQ(count_occurrences(a, "# new lens\n"), 3) << f;
  }
}

// A row that cannot be written (here past the limit on a file's size, which fails as a full
// disk does) is taken back and ends the run, reported once with the library's write error:
// the table holds, whole, the rows before it, into a new table and onto an earlier one. Where
// the limit's signal is not ignored (as under "ulimit -f") the run ends by it instead, once
// the table has been given back whole.
TEST(BatchFilesE2E, ARowThatCannotBeWrittenEndsTheRunWithTheEarlierRowsWhole) {
  ScratchDir d;
  const std::string commands = kBatchMock + "batchmock1 q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n";
  ASSERT_EQ(run_commands(d, commands).status, 0);
  const std::vector<std::string> all = table_rows(d.file("q.fits"));
  ASSERT_EQ(all.size(), 40u);
  const long long width = static_cast<long long>(all[0].size());
  const long long whole = static_cast<long long>(d.read("q.fits").size());
  const long long header = whole - (40 * width + 2879) / 2880 * 2880;
  ASSERT_GT(header, 0);

  struct Case {
    const char* what;
    long long earlier_rows, limit;
    bool signalled;
  };
  const Case cases[] = {{"a new table", 0, header + 2 * 2880, false},
                        {"an earlier table", 40, whole + 2880, false},
                        {"an earlier table, by the signal", 40, whole + 2880, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(d.file("q.fits").c_str());
    if (c.earlier_rows > 0) {
      ASSERT_EQ(run_commands(d, commands).status, 0);
    }
    RunLimits limits;
    limits.file_size = c.limit;
    limits.ignore_xfsz = !c.signalled;
    const RunResult r = run_limited(d, commands, limits);
    const std::vector<std::string> rows = table_rows(d.file("q.fits"));
    // The run's own rows are the first rows of a run with room, since it draws the same lenses.
    const long long added = static_cast<long long>(rows.size()) - c.earlier_rows;
    EXPECT_GT(added, 0);
    EXPECT_LT(added, 40);
    EXPECT_LE(static_cast<long long>(d.read("q.fits").size()), c.limit);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], all[i % 40]) << "row " << i + 1;
    if (c.signalled) {
      EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.status, WRITE_ERROR) << r.out << r.err;
    EXPECT_EQ(count_occurrences(r.out, "Unable to"), 1) << r.out;
    const std::string removed = "Unable to write row " + std::to_string(rows.size() + 1) + " of q.fits (";
    EXPECT_NE(r.out.find(removed), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("(while writing FITS file q.fits)"), std::string::npos) << r.err;
  }
}

// The table is written by one run at a time. While another run holds it (here the test
// holds its lock, as a run does, and the text scratch of that run is there) a run is
// refused before any lens and before it opens any file: the other run's files stay as they
// were, the empty file that a run's lock makes, its text scratch, and a table.
// The empty file counts as no table: free, a run makes its table in it.
TEST(BatchFilesE2E, ARunIsRefusedTheTableThatAnotherRunWrites) {
  ScratchDir d;
  const std::string commands = kBatchMock + "set batchwrite 3\nbatchmock1 q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n";
  const std::string refused = "ERROR: q.fits is being appended to by another run\n";
  int held = open(d.file("q.fits").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  d.write("q.tmp", "# the other run's lenses\n");
  RunResult r = run_commands(d, commands);
  close(held);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Opened output"), std::string::npos) << r.out;
  EXPECT_EQ(d.read("q.fits"), "");
  EXPECT_EQ(d.read("q.tmp"), "# the other run's lenses\n");
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "q.fits", "q.tmp"}));
  std::remove(d.file("q.tmp").c_str());

  r = run_commands(d, commands);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string table = d.read("q.fits");
  EXPECT_EQ(table_rows(d.file("q.fits")).size(), 40u);

  held = open(d.file("q.fits").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  r = run_commands(d, commands);
  close(held);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
  EXPECT_TRUE(d.read("q.fits") == table);
}

// An earlier table that holds less than its header declares (cut inside a row by a run
// that was killed, or cut at a row with a header that counts more) is not extended with
// rows of zeros: the run ends before any lens and the file stays as it was. A FIFO at the
// table's name is refused at once, never waited on.
TEST(BatchFilesE2E, ACutTableOrAFifoIsRefusedBeforeAnyLens) {
  ScratchDir d;
  const std::string commands = kBatchMock + "batchmock1 q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n";
  ASSERT_EQ(run_commands(d, commands).status, 0);
  const std::string table = d.read("q.fits");
  LONGLONG data = 0, width = 0;
  {
    fitsfile* f = nullptr;
    int status = 0;
    LONGLONG head = 0, end = 0;
    ffdkopn(&f, d.file("q.fits").c_str(), READONLY, &status);
    ffmnhd(f, BINARY_TBL, const_cast<char*>("MODEL_REALISATIONS"), 0, &status);
    ffgkyjj(f, "NAXIS1", &width, nullptr, &status);
    ffghadll(f, &head, &data, &end, &status);
    ffclos(f, &status);
    ASSERT_EQ(status, 0);
  }
  const size_t rows40 = static_cast<size_t>(data + 40 * width);
  const std::string cut_in_row = table.substr(0, rows40 - width / 2);
  const std::string cut_at_row = table.substr(0, static_cast<size_t>(data + 30 * width));
  const std::string padded_cut = cut_at_row + std::string(table.size() - cut_at_row.size() - 2880, '\0');
  for (const std::string& cut : {cut_in_row, cut_at_row, padded_cut}) {
    SCOPED_TRACE(cut.size());
    d.write("q.fits", cut);
    const RunResult r = run_commands(d, commands);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR: FITS file q.fits is shorter than its header says\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Opened output FITS file"), std::string::npos) << r.out;
    EXPECT_TRUE(d.read("q.fits") == cut);
  }

  std::remove(d.file("q.fits").c_str());
  ASSERT_EQ(mkfifo(d.file("q.fits").c_str(), 0666), 0);
  const RunResult r = run_commands(d, commands);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR: q.fits is a FIFO, which cannot be appended to\n"), std::string::npos) << r.out;
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "q.fits"}));
}

// Two runs started together on one table never both end well unless it holds the rows of
// both; the one that does not end well is the one refused, and the table stays whole.
TEST(BatchFilesE2E, TwoRunsStartedTogetherLoseNoRow) {
  ScratchDir d;
  d.write("a.in", kBatchMock + "batchmock1 q 20 1 0 0 0 0 0 2\n0.9 1.1 2\n");
  const std::string run = "'" + tarnsolve_binary() + "' -q a.in";
  const std::string cmd = "cd '" + d.path() + "' && { " + run + " > a.out 2>&1; echo $? > a.rc; } & cd '" + d.path() +
                          "' && " + run + " > b.out 2>&1; echo $? > b.rc; wait";
  size_t before = 0;
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const size_t made = (d.read("a.rc") == "0\n" ? 40u : 0u) + (d.read("b.rc") == "0\n" ? 40u : 0u);
    EXPECT_GT(made, 0u) << d.read("a.out") << d.read("b.out");
    const size_t rows = table_rows(d.file("q.fits")).size();
    EXPECT_EQ(rows, before + made) << d.read("a.out") << d.read("b.out");
    for (const char* out : {"a.out", "b.out"}) {
      const std::string o = d.read(out);
      EXPECT_EQ(o.find("row removed"), std::string::npos) << o;
      if (o.find("ERROR") != std::string::npos) {
        EXPECT_NE(o.find("ERROR: q.fits is being appended to by another run\n"), std::string::npos) << o;
      }
    }
    before = rows;
  }
}

// A run stopped at a chosen write of the table leaves every row its header counts whole:
// SIGKILL at once (inside the header of a new table, in a row's bytes or at its count), and
// SIGTERM, SIGINT or SIGHUP once the row they came in is whole and counted. The next run
// appends its rows after them: the table holds, whole and in order, the earlier rows, the
// first rows of the stopped run and all of the next run's.
TEST(BatchFilesE2E, ARunStoppedAtAWriteOfTheTableLeavesItsCountedRowsWhole) {
  ScratchDir d;
  const std::string commands = kBatchMock + "batchmock1 q 5 1 0 0 0 0 0 2\n0.9 1.1 2\n";  // 10 rows
  ASSERT_EQ(run_commands(d, commands).status, 0);
  const std::vector<std::string> all = table_rows(d.file("q.fits"));
  ASSERT_EQ(all.size(), 10u);
  const std::string earlier_table = d.read("q.fits");
  struct Case {
    bool earlier;
    int signal;
    long at;
  };
  const Case cases[] = {{false, SIGKILL, 1}, {false, SIGKILL, 2}, {false, SIGKILL, 3}, {false, SIGTERM, 2},
                        {false, SIGHUP, 12}, {true, SIGKILL, 2},   {true, SIGKILL, 3},   {true, SIGKILL, 12},
                        {true, SIGINT, 3},   {true, SIGTERM, 20}};
  for (const Case& c : cases) {
    const bool earlier = c.earlier;
    SCOPED_TRACE(std::string(earlier ? "onto an earlier table" : "a new table") + ", signal " +
                 std::to_string(c.signal) + " at write " + std::to_string(c.at));
    std::remove(d.file("q.fits").c_str());
    if (earlier) d.write("q.fits", earlier_table);
    const RunResult stopped = run_with_write_fault(d, commands, WriteFault{"/q.fits", c.at, c.signal, 0});
    if (stopped.status == -2) GTEST_SKIP() << "no fault library in this build";
    ASSERT_EQ(stopped.status, 128 + c.signal) << stopped.out << stopped.err;
    const size_t before = earlier ? 10 : 0;
    size_t mine = 0;
    if (earlier || d.read("q.fits").size() > 0) {  // SIGKILL in a new table's header leaves the lock's empty file
      const std::vector<std::string> rows = table_rows(d.file("q.fits"), false);
      ASSERT_GE(rows.size(), before);
      mine = rows.size() - before;
      // A signal held back arrives after the row it came in.
      if (c.signal != SIGKILL) {
        EXPECT_GT(mine, 0u);
      }
    }
    const RunResult next = run_commands(d, commands);
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    const std::vector<std::string> rows = table_rows(d.file("q.fits"));
    ASSERT_EQ(rows.size(), before + mine + 10);
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t k = i < before ? i : i < before + mine ? i - before : i - before - mine;
      EXPECT_EQ(rows[i], all[k]) << "row " << i + 1;
    }
  }
}
