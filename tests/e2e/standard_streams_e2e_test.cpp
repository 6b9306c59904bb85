// The standard streams as a user's shell may hand them over: closed, or a device that
// takes no data. A closed stream is never taken by a file the program opens, and a failure
// of standard output names the system's reason whichever write met it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace {

const char* kSphere =
    "setlens 1 1\n"
    "alpha 1 0 0 0 0 0 0 0.05 0 1\n"
    "0 0 0 0 0 0 0 0 0 0\n";

// Runs "sh -c '<shell>'" in d, with <bin> standing for the program; standard error goes to
// err.txt. Returns the exit status.
int run_shell(const ScratchDir& d, std::string shell) {
  const std::string bin = "'" + tarnsolve_binary() + "'";
  for (size_t at = shell.find("<bin>"); at != std::string::npos; at = shell.find("<bin>", at + bin.size()))
    shell.replace(at, 5, bin);
  const std::string cmd = "cd '" + d.path() + "' && sh -c \"" + shell + "\" 2> err.txt";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

// With standard output closed, the command file and the files the commands open keep
// their own descriptors: the command file is not overwritten, a record file holds what it
// holds in a normal run, and the output that cannot be written ends the run with status 1.
TEST(StandardStreamsE2E, AClosedStandardOutputIsTakenByNoFile) {
  ScratchDir d;
  const std::string commands = std::string(kSphere) + "plotcrit /dev/stdout\n";
  d.write("c.in", commands);
  EXPECT_EQ(run_shell(d, "<bin> -q c.in >&-"), 1);
  EXPECT_EQ(d.read("c.in"), commands);
  EXPECT_NE(d.read("err.txt").find("Bad file descriptor"), std::string::npos) << d.read("err.txt");

  d.write("om.in", "set seed -5\n" + std::string(kSphere) +
                       "OMEGAwrite om.txt text 2\nfindimg 0.3 0.1\nmocklens k 10\nfindimg 0.3 0.1\n");
  ASSERT_EQ(run_shell(d, "<bin> -q < om.in > /dev/null"), 0) << d.read("err.txt");
  const std::string normal = d.read("om.txt");
  ASSERT_FALSE(normal.empty());
  std::remove(d.file("om.txt").c_str());
  EXPECT_EQ(run_shell(d, "<bin> -q < om.in >&-"), 1);
  EXPECT_EQ(d.read("om.txt"), normal);
  EXPECT_EQ(d.read("err.txt"), "ERROR: could not write standard output: Bad file descriptor\n");
}

// A device that takes no data as standard output: the system's reason, with and without
// -q, also when the output of a scan or a chain was pushed out by a flush that nothing
// checked before the one that reports it.
TEST(StandardStreamsE2E, AFailedStandardOutputNamesTheSystemsReason) {
  ScratchDir d;
  d.write("start.dat", "1 1\nalpha 0.9 0 0 0 0 0.05 10 0 0 1\n1 0 0 0 0 1 1 0 0 0\n");
  const std::string setup = "set omitcore 0.05\nset chimode 0\nset gridflag 0\ndata q.dat\nsetlens start.dat\n";
  ASSERT_EQ(run_shell(d, "cp '" + source_path("examples/quadoff.dat") + "' q.dat"), 0);  // the example quad
  for (const std::string& c : {std::string("optimize o\n"), std::string("varyone 1 1 0.8 1.2 40 v\n"),
                               std::string("MCMCset 1 minsteps 100 maxsteps 201 Nchain 4\nMCMCrun m\n")}) {
    d.write("e.in", setup + c);
    for (const char* q : {"-q ", ""}) {
      EXPECT_EQ(run_shell(d, std::string("<bin> ") + q + "e.in > /dev/full"), 1) << q << c;
      EXPECT_EQ(d.read("err.txt"), "ERROR: could not write standard output: No space left on device\n") << q << c;
    }
  }
}

// Records sent to standard output, by any of its names, are written once as a new record
// stream, in either mode: piped into another program the run ends, and with standard output
// sent to a file the file is not taken for an earlier record file. The records stand alone
// there, so that they read back as a record file: what the run reports from the command
// that named standard output on (that command's notice, the later commands' results and
// notices) goes to standard error, in its order.
TEST(StandardStreamsE2E, OmegaRecordsToStandardOutput) {
  ScratchDir d;
  const std::string setup = "set seed -5\n" + std::string(kSphere);
  const std::string mocks = "findimg 0.3 0.1\nmocklens k 10\n";
  d.write("file.in", setup + "OMEGAwrite om.txt text 2\n" + mocks);
  ASSERT_EQ(run_shell(d, "<bin> -q file.in > plain.txt"), 0) << d.read("err.txt");
  const std::string records = d.read("om.txt"), printed = d.read("plain.txt");
  ASSERT_GT(count_occurrences(records, "\n"), 10);
  ASSERT_EQ(printed.find("OMEGAwrite: creating text file om.txt\n"), 0u) << printed;
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    for (const char* mode : {"1", "2"}) {
      SCOPED_TRACE(std::string(name) + " mode " + mode);
      d.write("s.in", setup + "OMEGAwrite " + name + " text " + mode + "\n" + mocks);
      for (const char* to : {"| cat > got.txt", "> got.txt"}) {
        EXPECT_EQ(run_shell(d, std::string("{ timeout 60 <bin> -q s.in; echo $? > rc.txt; } ") + to), 0);
        EXPECT_EQ(d.read("rc.txt"), "0\n") << to << d.read("err.txt") << d.read("got.txt");
        EXPECT_TRUE(d.read("got.txt") == records) << to;
        std::string moved = printed;
        moved.replace(moved.find("om.txt"), std::strlen("om.txt"), name);
        EXPECT_EQ(d.read("err.txt"), moved) << to;
      }
    }
  }
}

// A map sent to standard output, by any of its names, holds only the map: the notice of its
// writing goes to standard error, so that a FITS stream is a FITS file that reads back.
TEST(StandardStreamsE2E, AMapSentToStandardOutputHoldsOnlyTheMap) {
  ScratchDir d;
  const std::string map = std::string(kSphere) + "plotkappa k.<ext> <type> -1 1 41 -1 1 41\nimstats k.<ext> <type>\n";
  for (const char* type : {"3", "1"}) {
    const std::string ext = type[0] == '3' ? "fits" : "txt";
    auto with = [&](std::string s, const std::string& name) {
      for (size_t at; (at = s.find("<type>")) != std::string::npos;) s.replace(at, 6, type);
      for (size_t at; (at = s.find("k.<ext>")) != std::string::npos;) s.replace(at, 7, name);
      return s;
    };
    d.write("ref.in", with(map, "k." + ext));
    ASSERT_EQ(run_shell(d, "<bin> -q ref.in > ref.txt"), 0) << d.read("err.txt");
    const std::string ref = d.read("k." + ext), printed = d.read("ref.txt");
    const std::string stats = printed.substr(printed.find("imstats results"));
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
      SCOPED_TRACE(std::string(name) + " type " + type);
      d.write("s.in", with(std::string(kSphere) + "plotkappa k.<ext> <type> -1 1 41 -1 1 41\n", name));
      ASSERT_EQ(run_shell(d, "<bin> -q s.in > got." + ext), 0) << d.read("err.txt");
      // What the command reports, its notice and its line on the map, is on standard error.
      const std::string report = printed.substr(printed.find("average kappa"));
      EXPECT_EQ(d.read("err.txt"), std::string("Writing array to ") + (type[0] == '3' ? "FITS" : "text") +
                                       " file " + name + "\n" + report.substr(0, report.find('\n') + 1));
      const std::string got = d.read("got." + ext);
      EXPECT_EQ(got, ref);
      d.write("r.in", with("imstats k.<ext> <type>\n", "got." + ext));
      ASSERT_EQ(run_shell(d, "<bin> -q r.in > stats.txt"), 0) << d.read("err.txt");
      const std::string again = d.read("stats.txt");
      EXPECT_EQ(again.substr(again.find("imstats results")), stats);
    }
  }
  // An error that ends such a command is reported on standard error too.
  d.write("cut.fits", d.read("k.fits").substr(0, 6000));
  d.write("e.in", "fileconvert cut.fits 3 /dev/stdout 1\n");
  EXPECT_EQ(run_shell(d, "<bin> -q e.in > got.txt"), 1);
  EXPECT_EQ(d.read("got.txt"), "");
  EXPECT_EQ(d.read("err.txt"), "Reading array from FITS file cut.fits\n"
                               "ERROR: FITS file cut.fits is shorter than its header says\n");
}

// The settings refresh of such a command reports where the command does: the "Cosmology:"
// block of a first map with redshifts set, and an error of the refresh, go to standard
// error, and standard output holds the map alone, as a FITS reader reads it.
TEST(StandardStreamsE2E, TheSettingsRefreshOfAMapOnStandardOutputReportsAside) {
  ScratchDir d;
  const std::string z = std::string(kSphere) + "set zlens 0.5\nset zsrc 2\n";
  d.write("f.in", z + "plotkappa f.fits 3 -1 1 40 -1 1 40\n");
  ASSERT_EQ(run_shell(d, "<bin> -q f.in > f.txt"), 0) << d.read("err.txt");
  ASSERT_EQ(d.read("f.txt").rfind("Cosmology:\n", 0), 0u) << d.read("f.txt");
  d.write("c.in", z + "plotkappa /dev/stdout 3 -1 1 40 -1 1 40\n");
  ASSERT_EQ(run_shell(d, "<bin> -q c.in > k.fits"), 0) << d.read("err.txt");
  EXPECT_EQ(d.read("err.txt"), d.read("f.txt").replace(d.read("f.txt").find("f.fits"), 6, "/dev/stdout"));
  EXPECT_EQ(d.read("k.fits"), d.read("f.fits"));
  d.write("s.in", "imstats k.fits 3\n");
  ASSERT_EQ(run_shell(d, "<bin> -q s.in > s.txt"), 0) << d.read("err.txt");
  EXPECT_NE(d.read("s.txt").find("imstats results for nx=1-40 and ny=1-40:\n"), std::string::npos) << d.read("s.txt");

  d.write("e.in", std::string(kSphere) + "set zlens 2\nset zsrc 1\nplotkappa /dev/stdout 3 -1 1 40 -1 1 40\n");
  EXPECT_EQ(run_shell(d, "<bin> -q e.in > k.fits"), 1);
  EXPECT_EQ(d.read("k.fits"), "");
  EXPECT_EQ(d.read("err.txt"), "ERROR: lens redshift must be smaller than source redshift\n");
}
