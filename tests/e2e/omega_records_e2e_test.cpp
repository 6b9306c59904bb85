// OMEGA record files as a full disk leaves them: a record is written whole or taken back,
// and a file whose last record is cut is not appended to.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// A sphere lens whose mock lenses each append one record to rec.dat.
std::string records_run(const std::string& format, const std::string& mode) {
  return "set seed -5\nsetlens 1 1\nalpha 1 0 0 0 0 0 0 0.05 0 1\n0 0 0 0 0 0 0 0 0 0\nOMEGAwrite rec.dat " +
         format + " " + mode + "\nfindimg 0.3 0.1\nmocklens k 40\n";
}

// OMEGAmerge of rec.dat alone.
RunResult merge(const ScratchDir& d, const std::string& format) {
  d.write("list", "1 " + format + "\nrec.dat\n");
  return run_commands(d, "OMEGAmerge list merged.txt text\n");
}

std::string lenses(int n) { return "file rec.dat lenses " + std::to_string(n) + "\n"; }

}  // namespace

// A record that the disk does not take whole (the fifth, the file's sixth write after its
// header: half of its bytes written, the rest refused for want of space) is taken back: the run ends with the ERROR naming the file,
// which holds, byte for byte, the four records before it; OMEGAmerge reads it whole, and a
// later run appends its records after them. Text opened for each record, binary kept open.
TEST(OmegaRecordsE2E, ARecordTheDiskCutsIsTakenBack) {
  ScratchDir d;
  struct Case {
    std::string format, mode;
  };
  for (const Case& c : {Case{"text", "1"}, Case{"binary", "2"}}) {
    const std::string& format = c.format;
    const std::string& mode = c.mode;
    SCOPED_TRACE(format + " mode " + mode);
    std::remove(d.file("rec.dat").c_str());
    const std::string commands = records_run(format, mode);
    ASSERT_EQ(run_commands(d, commands).status, 0);
    const std::string whole = d.read("rec.dat");
    RunResult r = merge(d, format);
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t at = r.out.find("file rec.dat lenses ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const int n = std::stoi(r.out.substr(at + 20));
    ASSERT_GT(n, 5);

    std::remove(d.file("rec.dat").c_str());
    r = run_with_write_fault(d, commands, WriteFault{"/rec.dat", 6, 0, ENOSPC});
    if (r.status == -2) GTEST_SKIP() << "no fault library in this build";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("ERROR: could not write rec.dat: No space left on device\n"), std::string::npos)
        << r.out << r.err;
    const std::string kept = d.read("rec.dat");
    EXPECT_LT(kept.size(), whole.size());
    EXPECT_EQ(whole.compare(0, kept.size(), kept), 0);
    r = merge(d, format);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(lenses(4)), std::string::npos) << r.out;

    r = run_commands(d, commands);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("OMEGAwrite: appending " + format + " file rec.dat\n"), std::string::npos) << r.out;
    r = merge(d, format);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(lenses(4 + n)), std::string::npos) << r.out;
  }
}

// A record file whose last record is cut (as an earlier build left it on a full disk) is
// not appended to: OMEGAwrite ends the run with an ERROR naming the file before any record,
// the file as it was. A text file cut just before its last newline counts as cut, since its
// last value may be cut too; so does a file cut inside its header, or empty.
TEST(OmegaRecordsE2E, AFileWhoseLastRecordIsCutIsNotAppendedTo) {
  ScratchDir d;
  for (const std::string format : {"text", "binary"}) {
    std::remove(d.file("rec.dat").c_str());
    const std::string commands = records_run(format, "1");
    ASSERT_EQ(run_commands(d, commands).status, 0);
    const std::string whole = d.read("rec.dat");
    // Text: the last newline, or inside the last line; binary: inside the last value; both:
    // inside the header's counts, and nothing at all.
    const std::vector<std::string> kept_parts =
        format == "text" ? std::vector<std::string>{whole.substr(0, whole.size() - 1), whole.substr(0, whole.size() - 20),
                                                    whole.substr(0, 3), ""}
                         : std::vector<std::string>{whole.substr(0, whole.size() - 3), whole.substr(0, 5), ""};
    for (const std::string& left : kept_parts) {
      SCOPED_TRACE(format + ", " + std::to_string(left.size()) + " bytes kept");
      d.write("rec.dat", left);
      RunResult r = run_commands(d, commands);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("ERROR: OMEGAwrite: rec.dat is not a complete record file\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("OMEGAwrite: appending"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("findimg"), std::string::npos) << r.out;
      EXPECT_TRUE(d.read("rec.dat") == left);
      r = merge(d, format);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("ERROR: OMEGAmerge: rec.dat is not a complete record file\n"), std::string::npos) << r.out;
    }
  }
}

// A record file is appended to by one run at a time, as the batch table is: while another
// holds its lock (here flock(1), around the whole run), OMEGAwrite ends the run with the
// table's ERROR before anything is appended, the file as it was.
TEST(OmegaRecordsE2E, ARecordFileHeldByAnotherRunIsRefused) {
  ScratchDir d;
  const std::string commands = records_run("text", "1");
  ASSERT_EQ(run_commands(d, commands).status, 0);
  const std::string whole = d.read("rec.dat");
  const std::string cmd = "cd '" + d.path() + "' && flock -x rec.dat '" + tarnsolve_binary() +
                          "' -q cmds.in > out.txt 2>&1; echo $? > rc.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = d.read("out.txt");
  EXPECT_EQ(d.read("rc.txt"), "1\n") << out;
  EXPECT_NE(out.find("ERROR: rec.dat is being appended to by another run\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("OMEGAwrite: appending"), std::string::npos) << out;
  EXPECT_TRUE(d.read("rec.dat") == whole);
}

// A record cut by the limit on a file's size (SIGXFSZ at its default, which would end the run
// by the signal) is taken back and ends the run with the ERROR naming the file, status 1: a
// new file whose header does not fit is not left behind; an earlier file keeps its records
// and the whole records of this run before the cut one, byte for byte, and merges.
TEST(OmegaRecordsE2E, ARecordCutByTheFileSizeLimitEndsTheRunWithTheError) {
  ScratchDir d;
  const std::string commands = records_run("text", "2");
  ASSERT_EQ(run_commands(d, commands).status, 0);
  const std::string earlier = d.read("rec.dat");
  ASSERT_EQ(run_commands(d, commands).status, 0);
  const std::string twice = d.read("rec.dat");
  const std::string error = "ERROR: could not write rec.dat: File too large\n";

  std::remove(d.file("rec.dat").c_str());
  RunResult r = run_limited(d, commands, RunLimits{100, false, false});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(error), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(d.exists("rec.dat"));

  d.write("rec.dat", earlier);
  r = run_limited(d, commands, RunLimits{static_cast<long long>(earlier.size()) + 300, false, false});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(error), std::string::npos) << r.out << r.err;
  const std::string kept = d.read("rec.dat");
  EXPECT_GT(kept.size(), earlier.size());
  EXPECT_LE(kept.size(), earlier.size() + 300);
  EXPECT_TRUE(twice.compare(0, kept.size(), kept) == 0);
  r = merge(d, "text");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Records sent to standard output under -q stand alone there (the reports go to standard
// error), so what standard output held merges as a record file; so does a file whose name
// is 144 characters long, kept whole.
TEST(OmegaRecordsE2E, RecordsOnStandardOutputAndUnderALongNameMerge) {
  ScratchDir d;
  const std::string longname = std::string(140, 'r') + ".dat";
  for (const std::string& name : {std::string("/dev/stdout"), longname}) {
    SCOPED_TRACE(name.size());
    std::string commands = records_run("text", "1");
    commands.replace(commands.find("rec.dat"), 7, name);
    const RunResult r = run_commands(d, commands);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (name == longname) {
      ASSERT_TRUE(d.exists(longname));
      for (const std::string& e : dir_entries(d.path()))  // and no shortened one beside it
        EXPECT_TRUE(e == longname || e.rfind("rrrr", 0) != 0) << e;
    } else {
      EXPECT_NE(r.err.find("Opened output file: k.all\n"), std::string::npos) << r.err;
      d.write(longname, r.out);
    }
    d.write("list", "1 text\n" + longname + "\n");
    const RunResult m = run_commands(d, "OMEGAmerge list merged.txt text\n");
    EXPECT_EQ(m.status, 0) << m.out;
    EXPECT_NE(m.out.find("file " + longname + " lenses "), std::string::npos) << m.out;
    std::remove(d.file(longname).c_str());
  }
}

// A text record file's header is read by its words: a line short of a word (the model's
// class name missing, as in a file written by hand), with one word more, or with a word that
// is no number where one belongs, is refused by OMEGAmerge and by OMEGAwrite onto it with an
// ERROR naming the file and the line, status 1, rather than read with every value shifted.
TEST(OmegaRecordsE2E, ATextHeaderShortOfAWordIsRefused) {
  ScratchDir d;
  const std::string record = " 1.000000e+00\n 7.062503e-02 -1.054324e-01 1.000000e+00 1\n 1.0 0.5 2.0 0.0\n";
  const std::string params = " 1.000000e+00 0.000000e+00 0.000000e+00 2.000000e-01 1.000000e+01 0 0 0 0 1.000000e+00\n";
  struct Case {
    std::string header, said;
  };
  const Case cases[] = {
      {" 1 1 0\n" + params + " 1 0 0 0 0 0 0 0 0 0\n", "line 2 of rec2 holds 10 words, not the 11 of a component"},
      {" 1 1 0\n alpha" + params + " 1 0 0 0 0 0 0 0 0 0 0\n", "line 3 of rec2 holds 11 words, not the 10 of"},
      {" 1 1\n alpha" + params + " 1 0 0 0 0 0 0 0 0 0\n", "line 1 of rec2 holds 2 words, not the 3 of"},
      {" 1 1 0\n alpha 1.0 0 0 0.2 x 0 0 0 0 1\n 1 0 0 0 0 0 0 0 0 0\n", "line 2 of rec2 holds \"x\" where a number belongs"},
      {" 1 1 0\n alpha" + params + " 1 0 0 0 0.5 0 0 0 0 0\n", "line 3 of rec2 holds \"0.5\" where a whole number belongs"},
      {" 1 2 0\n alpha" + params + " 1 0 0 0 0 0 0 0 0 0\n", "the header of rec2 counts 2 varied parameters, but its vary flags mark 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    d.write("rec2", c.header + record);
    d.write("l2", "1 text\nrec2\n");
    RunResult r = run_commands(d, "OMEGAmerge l2 o2.txt text\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: OMEGAmerge: " + c.said), std::string::npos) << r.out;
    EXPECT_FALSE(d.exists("o2.txt"));
    r = run_commands(d, "setlens 1 1\nalpha 1 0 0 0.2 10 0 0 0 0 1\n1 0 0 0 0 0 0 0 0 0\nOMEGAwrite rec2 text\n");
    EXPECT_EQ(r.status, 1) << r.out;  // (counts unlike the model's are refused as such first)
    EXPECT_NE(r.out.find("ERROR: OMEGAwrite: "), std::string::npos) << r.out;
    EXPECT_EQ(d.read("rec2"), c.header + record);
  }
  // The same file with its class name merges.
  d.write("rec2", " 1 1 0\n alpha" + params + " 1 0 0 0 0 0 0 0 0 0\n" + record);
  const RunResult r = run_commands(d, "OMEGAmerge l2 o2.txt text\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("file rec2 lenses 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(d.read("o2.txt"), " 1.000000e+00 7.062503e-02 -1.054324e-01 1.000000e+00 1 1.000000e+00 5.000000e-01 2.000000e+00 0.000000e+00\n");
}
