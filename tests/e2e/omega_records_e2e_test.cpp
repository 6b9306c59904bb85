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

// A record that the disk does not take whole (the fifth: half of its bytes written, the rest
// refused for want of space) is taken back: the run ends with the ERROR naming the file,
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
    r = run_with_write_fault(d, commands, WriteFault{"/rec.dat", 5, 0, ENOSPC});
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
