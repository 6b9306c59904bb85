// Chains appended lens by lens to one outbase: the earlier three files are read through
// before a run adds to them, and what a run writes depends only on its range and its seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// One galaxy fitted by short chains to copies of the example quad lens.
const std::string kSetup =
    "set chimode 0\nset gridflag 0\nset tempfiles 0\nsetlens 1 1\n"
    "alpha 1 0 0 0 0 0.1 0 0 0 1\n0 1 1 0 0 0 0 0 0 0\n"
    "batchdata b.dat\nMCMCset 1 Nchain 4 minsteps 40 maxsteps 81\nset seed 13\n";

const char* const kFiles[] = {"cc-p.dat", "cc.dat", "cc.startN"};

struct ResultFiles {
  std::string p, dat, start;
};

ResultFiles read_results(const ScratchDir& d) { return {d.read(kFiles[0]), d.read(kFiles[1]), d.read(kFiles[2])}; }

void write_results(const ScratchDir& d, const ResultFiles& r) {
  d.write(kFiles[0], r.p);
  d.write(kFiles[1], r.dat);
  d.write(kFiles[2], r.start);
}

// text (which ends with a newline) without its last n lines, or without its last n bytes.
std::string drop_lines(const std::string& text, int n) {
  size_t end = text.size();
  for (int i = 0; i < n; ++i) end = text.rfind('\n', end - 2) + 1;
  return text.substr(0, end);
}
std::string drop_bytes(const std::string& text, size_t n) { return text.substr(0, text.size() - n); }
// The first n lines of text.
std::string first_lines(const std::string& text, long n) {
  size_t at = 0;
  for (long i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(0, at);
}

// The files after appending lenses 1, 1-2 and 1-3, one program run per lens.
const std::vector<ResultFiles>& appended_states() {
  static const std::vector<ResultFiles> states = [] {
    std::vector<ResultFiles> s;
    ScratchDir d;
    d.write("b.dat", quad_lenses(4));
    for (int lens = 1; lens <= 3; ++lens) {
      const std::string range = std::to_string(lens) + " " + std::to_string(lens);
      const RunResult r = run_commands(d, kSetup + "MCMCbatch cc 1 append " + range + "\n");
      EXPECT_EQ(r.status, 0) << r.out;
      s.push_back(read_results(d));
    }
    return s;
  }();
  return states;
}

}  // namespace

// Earlier files that a crash or a refused replacement left cut or out of step are refused
// before any chain runs: status 1, an ERROR naming the file and what is wrong, and the three
// files and the folder left byte for byte as they were. Following the ERROR's advice (keep
// the lines it names, run the lens it names again) gives the files an unbroken series of
// appends gives.
TEST(ChainAppendE2E, CutOrUnevenEarlierFilesAreRefusedAndTheAdviceMendsThem) {
  const std::vector<ResultFiles>& s = appended_states();
  ASSERT_EQ(s.size(), 3u);
  struct Case {
    const char* name;
    std::function<ResultFiles()> files;
    std::string message;  // what the ERROR says is wrong
    int redo;             // the block whose lens the ERROR says to run again
  };
  const Case cases[] = {
      {"-p.dat cut inside its last row", [&] { return ResultFiles{drop_bytes(s[0].p, 20), s[0].dat, s[0].start}; },
       "cc-p.dat ends inside lens block 1: its line 162 has no newline (the file was cut)", 1},
      {"-p.dat one row short", [&] { return ResultFiles{drop_lines(s[1].p, 1), s[1].dat, s[1].start}; },
       "cc-p.dat ends inside lens block 2, after 159 of its 160 rows", 2},
      {"-p.dat with 3 blocks, the others with 2", [&] { return ResultFiles{s[2].p, s[1].dat, s[1].start}; },
       "cc.dat holds 2 lens blocks where cc-p.dat holds 3 (the files are out of step)", 3},
      {".startN with 3 blocks", [&] { return ResultFiles{s[1].p, s[1].dat, s[2].start}; },
       "cc.startN holds 3 lens blocks where cc-p.dat holds 2 (the files are out of step)", 3},
      {".dat cut inside a report", [&] { return ResultFiles{s[1].p, drop_bytes(s[1].dat, 5), s[1].start}; },
       "cc.dat ends inside lens block 2: its line 1923 has no newline (the file was cut)", 2},
      {".dat one report short", [&] { return ResultFiles{s[1].p, drop_lines(s[1].dat, 6), s[1].start}; },
       "cc.dat holds 159 samples in lens block 2 where cc-p.dat holds 160 (the files are out of step)", 2},
      {".startN without its last vary line", [&] { return ResultFiles{s[1].p, s[1].dat, drop_lines(s[1].start, 1)}; },
       "cc.startN ends lens block 2 before its 160 models and their vary flags are whole", 2},
      {".startN cut inside its block's count line", [&] { return ResultFiles{s[0].p, s[0].dat, "# new lens\n1 1"}; },
       "cc.startN ends inside lens block 1: its line 2 has no newline (the file was cut)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    d.write("b.dat", quad_lenses(4));
    const ResultFiles before = c.files();
    write_results(d, before);
    d.write("cmds.in", kSetup + "MCMCbatch cc 1 append 4 4\n");
    const std::vector<std::string> entries = dir_entries(d.path());
    const RunResult r = run_tarnsolve(d.path(), {"-q", "cmds.in"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: MCMCbatch cannot append: " + c.message + "; no file was changed"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("MCMCbatch lens"), std::string::npos) << r.out;
    const ResultFiles after = read_results(d);
    EXPECT_TRUE(after.p == before.p && after.dat == before.dat && after.start == before.start);
    EXPECT_EQ(dir_entries(d.path()), entries);

    // The advice: the first lines of each file to keep, and the lens to run again.
    const std::string redo = "then run the lens of block " + std::to_string(c.redo) + " and those after it again";
    EXPECT_NE(r.out.find(redo), std::string::npos) << r.out;
    if (c.redo > 1) {
      long keep[3] = {0, 0, 0};
      const size_t at = r.out.find("keep the first ");
      ASSERT_NE(at, std::string::npos) << r.out;
      ASSERT_EQ(std::sscanf(r.out.c_str() + at, "keep the first %ld lines of cc-p.dat, %ld of cc.dat and %ld of cc.startN",
                            &keep[0], &keep[1], &keep[2]),
                3)
          << r.out;
      write_results(d, {first_lines(before.p, keep[0]), first_lines(before.dat, keep[1]),
                        first_lines(before.start, keep[2])});
    } else {
      EXPECT_NE(r.out.find("no lens block is whole in all three: move the three away"), std::string::npos) << r.out;
      for (const char* f : kFiles) std::remove(d.file(f).c_str());
    }
    const std::string lens = std::to_string(c.redo);
    const RunResult again = run_commands(d, kSetup + "MCMCbatch cc 1 append " + lens + " " + lens + "\n");
    ASSERT_EQ(again.status, 0) << again.out;
    const ResultFiles mended = read_results(d);
    const ResultFiles& want = s[c.redo - 1];
    EXPECT_TRUE(mended.p == want.p && mended.dat == want.dat && mended.start == want.start);
  }
}

// Earlier lines that are no lens block (the user's own, or a run's new files) stay before the
// blocks: appending to them goes on as before, once they end with a newline.
TEST(ChainAppendE2E, EarlierLinesBeforeTheBlocksAreKept) {
  const std::vector<ResultFiles>& s = appended_states();
  ScratchDir d;
  d.write("b.dat", quad_lenses(4));
  const std::string note = "# chains of the quad, seed 13\n";
  write_results(d, {note + s[0].p, note + s[0].dat, note + s[0].start});
  RunResult r = run_commands(d, kSetup + "MCMCbatch cc 1 append 2 2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const ResultFiles after = read_results(d);
  EXPECT_TRUE(after.p == note + s[1].p && after.dat == note + s[1].dat && after.start == note + s[1].start);

  write_results(d, {"# a note cut short", s[0].dat, s[0].start});
  r = run_commands(d, kSetup + "MCMCbatch cc 1 append 2 2\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: MCMCbatch cannot append: cc-p.dat ends inside its line 1, which has no newline (the "
                       "file was cut)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(d.read("cc-p.dat"), "# a note cut short");
}

// A range run twice in one program run with its seed gives its three files byte for byte:
// each sample's report holds the sources its own fit gives (near the source the example was
// made from), not what the fits before the run left.
TEST(ChainAppendE2E, ARangeRepeatedInOneRunGivesItsFilesByteForByte) {
  ScratchDir d;
  d.write("b.dat", quad_lenses(3));
  const RunResult r = run_commands(d, kSetup +
                                          "MCMCbatch cc 1 append 1 2\n"
                                          "! mkdir first && mv cc-p.dat cc.dat cc.startN first/\n"
                                          "set seed 13\n"
                                          "MCMCbatch cc 1 append 1 2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* f : kFiles) EXPECT_TRUE(d.read(f) == d.read(std::string("first/") + f)) << f;

  std::istringstream dat(d.read("cc.dat"));
  std::string line, name;
  int sources = 0;
  while (std::getline(dat, line)) {
    if (line != "SOURCE PARMS:") continue;
    ASSERT_TRUE(std::getline(dat, line));
    std::istringstream row(line);
    double flux = 0, u = 0, v = 0;
    ASSERT_TRUE(row >> name >> flux >> u >> v) << line;
    EXPECT_EQ(name, "ptsrc");
    EXPECT_NEAR(u, 0.05, 0.01) << line;
    EXPECT_NEAR(v, 0.02, 0.01) << line;
    ++sources;
  }
  EXPECT_EQ(sources, 320);
}
