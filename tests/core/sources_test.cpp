// Sources, switches, vary flags and step sizes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/startup.h"
#include "core/command_fixture.h"
#include "core/lens_model.h"
#include "core/sources.h"
#include "imageplane/source_models.h"
#include "models/component.h"
#include "models/evaluator.h"
#include "models/registry.h"
#include "models/substructure.h"
#include "numeric/constants.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"
#include "shell/vars.h"
#include "support/test_support.h"

namespace {

using Input = CommandInput;

// Fixture whose helpers build the global model and sources by feeding text through a CommandInput,
// which must stay alive while the handler runs; tests then read the globals TWsrc, TWgal, TWref
// and TWstep directly.
class SourcesTest : public CommandTest {
 protected:
  // A model of n components (vary flags 0) given on the command input.
  void model(int n) {
    // Component j sits at x = j with b = 1, so components are told apart by position; all the vary
    // flags are 0.
    std::string text;
    for (int j = 1; j <= n; ++j) text += "alpha 1 " + std::to_string(j) + " 0 0 0 0 0 0 0 1\n";
    for (int j = 1; j <= n; ++j) text += "0 0 0 0 0 0 0 0 0 0\n";
    Input in(text);
    // The second word 1 makes setlens read the components and their flag lines from the input
    // rather than from a file.
    run_handler(setlens, cmd({"setlens", std::to_string(n), "1"}));
  }
  void sources(int n) {
    std::string text;
    // Each source is a unit point source at the origin; its flag line varies the first three
    // parameters and no others.
    for (int i = 1; i <= n; ++i) text += "ptsrc 1 0 0 0 0 0 0 0\n";
    for (int i = 1; i <= n; ++i) text += "1 1 1 0 0 0 0 0\n";
    Input in(text);
    CaptureOutput out;
    // setsource prints its prompts, so they are captured to keep the test output quiet.
    run_handler(setsource, cmd({"setsource", std::to_string(n), "0"}));
  }
  ScratchDir dir;
};

}  // namespace

// ---- setsource and writesrc ----

TEST_F(SourcesTest, SourceFileGivesSourcesRayTargetAndVaryFlags) {
  // Layout: a count and a ray number, then one parameter line per source, then one flag line per
  // source; the '#' line is skipped.
  dir.write("src.dat",
            "2 100\n"
            "# first a point source\n"
            "ptsrc 2.5 0.1 -0.2 0 0 0 0 0\n"
            "uniform 1 0 0 0.2 30 0.5 0 0\n"
            "1 1 1 0 0 0 0 0\n"
            "0 1 1 1 1 1 0 0\n");
  // Switched off beforehand so the check below shows that setsource turns every source on again.
  TWsrc.srcon[1] = 0;
  CaptureOutput out;
  run_handler(setsource, cmd({"setsource", dir.file("src.dat")}));
  EXPECT_NE(out.text().find("Opened input file: "), std::string::npos);
  EXPECT_NE(out.text().find("Enter sources:\nFor each source, enter what to vary:\n"), std::string::npos);
  EXPECT_EQ(TWsrc.Nsource, 2);
  EXPECT_EQ(TWsrc.NSRCMAX, 2);
  EXPECT_EQ(TWsrc.finsrc_ray_num, 100);
  EXPECT_EQ(TWsrc.srcID[2], "uniform");
  EXPECT_EQ(TWsrc.srcparms[1][1], 2.5);
  EXPECT_EQ(TWsrc.srcparms[1][3], -0.2);
  EXPECT_EQ(TWsrc.srcon[1], 1);
  EXPECT_EQ(TWsrc.srcvary[1][3], 1);
  EXPECT_EQ(TWsrc.srcvary[2][1], 0);
  EXPECT_EQ(TWsrc.srcvary[2][6], 1);
  // Derived values of the uniform disk: I0 = flux / (pi R0^2 (1 - e)), radii R0.
  EXPECT_NEAR(TWsrc.srcparms[2][9], 1.0 / (kPi * 0.25 * 0.8), 1e-12);
  EXPECT_EQ(TWsrc.srcparms[2][12], 0.5);
}

// Count and ray number come as words; only the parameter and flag lines are read from the input.
TEST_F(SourcesTest, CommandInputForm) {
  Input in("sersic 1 0 0 0 0 0.5 0 1\n1 1 1 0 0 1 0 1\n");
  run_handler(setsource, cmd({"setsource", "1", "250"}));
  EXPECT_EQ(TWsrc.srcID[1], "sersic");
  EXPECT_EQ(TWsrc.finsrc_ray_num, 250);
  EXPECT_EQ(TWsrc.srcvary[1][8], 1);
}

// Each text breaks one rule: seven parameters, a missing second source, seven flags, a missing
// flag line, a uniform disk with e = 1.5 that initsrcmod refuses, and counts of zero, below zero
// or none at all.
TEST_F(SourcesTest, EveryErrorOfASmallBrokenSourceFile) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"1 10\nptsrc 1 0 0 0 0 0 0\n1 1 1 0 0 0 0 0\n", "in setsource, you gave too few parameters."},
      {"2 10\nptsrc 1 0 0 0 0 0 0 0\n", "in setsource, you gave too few parameters."},
      {"1 10\nptsrc 1 0 0 0 0 0 0 0\n1 1 1 0 0 0 0\n", "in setsource, you gave too few vary flags."},
      {"1 10\nptsrc 1 0 0 0 0 0 0 0\n", "in setsource, you gave too few vary flags."},
      {"1 10\nuniform 1 0 0 1.5 0 0.5 0 0\n1 1 1 0 0 0 0 0\n", "in initsrcmod called from setsource"},
      {"0 10\n", "number of sources must be positive"},
      {"-2 10\n", "number of sources must be positive"},
      {"", "number of sources must be positive"},
  };
  for (const auto& c : cases) {
    dir.write("src.dat", c.text);
    CaptureOutput out;
    // The lambda captures this so it can reach dir; the file is rewritten for each case under the
    // same name.
    EXPECT_EQ(fatal_message([this] { run_handler(setsource, cmd({"setsource", dir.file("src.dat")})); }), c.message) << c.text;
  }
  CaptureOutput out;
  // The message ends with the system's text for the failed open.
  EXPECT_EQ(fatal_message([] { run_handler(setsource, cmd({"setsource", "/nonexistent/src.dat"})); }),
            "could not open setsource input file: /nonexistent/src.dat: No such file or directory");
  // The word form refuses a zero count just as the file form does.
  EXPECT_EQ(fatal_message([] { run_handler(setsource, cmd({"setsource", "0", "10"})); }), "number of sources must be positive");
}

// Sources named none are left out, zeros print as 0.0, and the name is right-aligned in eight
// columns.
TEST_F(SourcesTest, WritesrcFormat) {
  BVec<std::string> names(1, 3);
  Mat p(1, 3, 1, 8);
  InitSrcArr(3, 0);
  names[1] = "ptsrc";
  names[2] = "none";
  names[3] = "sersic";
  p[1][1] = 1.5;
  // Negative zero is written as 0.0 like positive zero.
  p[1][2] = -0.0;
  p[3][8] = 4;
  const std::string path = dir.file("w.dat");
  FILE* f = std::fopen(path.c_str(), "w");
  writesrc(f, names, p);
  std::fclose(f);
  EXPECT_EQ(dir.read("w.dat"),
            "   ptsrc 1.500000e+00 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n"
            "  sersic 0.0 0.0 0.0 0.0 0.0 0.0 0.0 4.000000e+00\n");
}

// ---- switches ----

TEST_F(SourcesTest, TurnoffAndTurnon) {
  model(5);
  sources(3);
  {
    CaptureOutput out;
    // A keyword sets the mode, and the indices after it apply to that kind until the next keyword.
    run_handler(turnoff, cmd({"turnoff", "gal", "2", "5", "src", "3"}));
    EXPECT_EQ(out.text(), "In turnoff:\nTurning off galaxy #2\nTurning off galaxy #5\nTurning off source #3\n");
  }
  EXPECT_EQ(TWgal.refon[2], 0);
  EXPECT_EQ(TWgal.refon[5], 0);
  EXPECT_EQ(TWgal.refon[1], 1);
  EXPECT_EQ(TWsrc.srcon[3], 0);
  {
    CaptureOutput out;
    // The leading 2 comes before any keyword, so it only warns; indices above the counts (five
    // components, three sources), zero and negatives are skipped with a note and change nothing.
    run_handler(turnoff, cmd({"turnoff", "2", "gal", "9", "0", "-1", "src", "4", "0"}));
    EXPECT_EQ(out.text(),
              "In turnoff:\n"
              "WARNING: mode has not been set properly in turnoff\n"
              "Note: ignoring galaxy index 9 (out of range)\n"
              "Note: ignoring galaxy index 0 (out of range)\n"
              "Note: ignoring galaxy index -1 (out of range)\n"
              "Note: ignoring source index 4 (out of range)\n"
              "Note: ignoring source index 0 (out of range)\n");
  }
  {
    CaptureOutput out;
    // status prints every on/off switch after this command's changes.
    run_handler(turnon, cmd({"turnon", "gal", "5", "status"}));
    EXPECT_EQ(out.text(),
              "In turnon:\nTurning on galaxy #5\n"
              "Current status of mass model components:\n"
              "  gal #1 on\n  gal #2 off\n  gal #3 on\n  gal #4 on\n  gal #5 on\n"
              "Current status of source components:\n"
              "  src #1 on\n  src #2 on\n  src #3 off\n");
  }
  {
    CaptureOutput out;
    // A number with no mode set does nothing but warn.
    run_handler(turnon, cmd({"turnon", "7"}));
    EXPECT_EQ(out.text(), "In turnon:\nWARNING: mode has not been set properly in turnon\n");
  }
  // setsource switches every source on again, setlens every component.
  sources(3);
  EXPECT_EQ(TWsrc.srcon[3], 1);
  model(5);
  EXPECT_EQ(TWgal.refon[2], 1);
}

// ---- vary flags ----

TEST_F(SourcesTest, Changevary) {
  model(3);
  // Sets one flag per component so that clearing them with mode 0 can be seen.
  for (int j = 1; j <= 3; ++j) TWref.refv[j].data()[0] = 1;
  // Mode 0 reads no input and sets all ten flags of each component to 0.
  run_handler(changevary, cmd({"changevary", "0"}));
  for (int j = 1; j <= 3; ++j)
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(TWref.refv[j][k], 0);
  {
    // Eight flags are enough; the ninth and tenth read as 0, as the echoed line shows.
    Input in("1 1 1 0 0 0 0 1\n");
    CaptureOutput out;
    run_handler(changevary, cmd({"changevary", "2"}));
    EXPECT_EQ(out.text(), "Enter what to vary for galaxy #2:\nNew vary flags for galaxy #2:\n 1 1 1 0 0 0 0 1 0 0\n");
  }
  {
    Input in("1 1 1 1 1 1 1 1 1 1\n0 1 0 0 0 0 0 0 0\n1 0 0 0 0 0 0 0 # nine with the comment\n");
    // A negative mode reads one line for each component in order, so the counts of flags on the
    // second and third lines decide refv[2][10] and refv[3][9].
    run_handler(changevary, cmd({"changevary", "-1"}));
  }
  EXPECT_EQ(TWref.refv[1][10], 1);
  EXPECT_EQ(TWref.refv[2][2], 1);
  EXPECT_EQ(TWref.refv[2][10], 0);
  EXPECT_EQ(TWref.refv[3][1], 1);
  EXPECT_EQ(TWref.refv[3][9], 0);
  {
    Input in("1 1 1 0 0 0 0\n");
    CaptureOutput out;
    EXPECT_EQ(fatal_message([] { run_handler(changevary, cmd({"changevary", "1"})); }), "you gave too few vary flags.");
    EXPECT_EQ(fatal_message([] { run_handler(changevary, cmd({"changevary", "-1"})); }), "you gave too few vary flags.");
    // Only three components exist, so index 4 is refused.
    EXPECT_EQ(fatal_message([] { run_handler(changevary, cmd({"changevary", "4"})); }), "galaxy index 4 is out of range");
  }
}

TEST_F(SourcesTest, Changevarysrc) {
  sources(2);
  {
    // Six flags are accepted for a source and the rest become 0; mode 1 reads one line for each
    // source.
    Input in("1 0 1 0 1 0\n0 0 0 0 0 0 1 1\n");
    run_handler(changevarysrc, cmd({"changevarysrc", "1"}));
  }
  EXPECT_EQ(TWsrc.srcvary[1][5], 1);
  EXPECT_EQ(TWsrc.srcvary[1][7], 0);
  EXPECT_EQ(TWsrc.srcvary[2][8], 1);
  // Mode 0 clears every source flag without reading input.
  run_handler(changevarysrc, cmd({"changevarysrc", "0"}));
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(TWsrc.srcvary[2][k], 0);
  // Only modes 0 and 1 are known.
  EXPECT_EQ(fatal_message([] { run_handler(changevarysrc, cmd({"changevarysrc", "2"})); }), "unknown changevarysrc mode");
  Input in("1 1 1 1 1\n");
  EXPECT_EQ(fatal_message([] { run_handler(changevarysrc, cmd({"changevarysrc", "1"})); }), "you gave too few vary flags.");
  // The input ends after the first of two lines.
  Input in2("1 1 1 1 1 1\n");
  EXPECT_EQ(fatal_message([] { run_handler(changevarysrc, cmd({"changevarysrc", "1"})); }), "you gave too few vary flags.");
}

// ---- step sizes ----

TEST_F(SourcesTest, MinstepsizeDefaults) {
  SetVar("rscale", 0, 2);
  model(2);
  sources(1);
  minstepsize();
  // Element 0 pads each array so that k matches the 1-based parameter index; row 2 is component 2
  // and row 3 the single source, since rows run over the components first and then the sources.
  const double comp[11] = {0, 0.02, 0.02, 0.02, 0.01, 1, 0.01, 1, 0.02, 0.02, 0.01};
  const double src[9] = {0, 0.01, 0.02, 0.02, 0.01, 1, 0.02, 0.02, 0.01};
  for (int k = 1; k <= 10; ++k) EXPECT_DOUBLE_EQ(TWstep.pstep[2][k], comp[k]) << k;
  for (int k = 1; k <= 8; ++k) EXPECT_DOUBLE_EQ(TWstep.pstep[3][k], src[k]) << k;
  // A value already in the table survives a later minstepsize, which only fills rows it has to
  // create.
  TWstep.pstep[1][1] = 7;
  minstepsize();
  EXPECT_EQ(TWstep.pstep[1][1], 7);
  EXPECT_DOUBLE_EQ(TWstep.pstep[3][2], 0.02);
}

TEST_F(SourcesTest, StepTableFollowsTheModelAndSourceCounts) {
  model(2);
  sources(1);
  minstepsize();
  // Rows 1 and 2 are the components and row 3 is the source, so these two values mark one row of
  // each kind.
  TWstep.pstep[2][4] = 5;  // component 2
  TWstep.pstep[3][1] = 6;  // source 1
  model(3);
  sources(2);
  // Set before the second minstepsize so that only rows created now take the defaults under this
  // setting.
  SetVar("shrcoords", 0, 1);
  SetGlob();
  minstepsize();
  // Three components and two sources give five rows; source 1 moves from row 3 to row 4 and keeps
  // its values.
  ASSERT_EQ(TWstep.pstep.rhi(), 5);
  EXPECT_EQ(TWstep.pstep[2][4], 5);   // component 2 keeps its steps
  EXPECT_EQ(TWstep.pstep[4][1], 6);   // source 1 keeps its steps in its new row
  EXPECT_EQ(TWstep.pstep[3][5], 0.01);  // a new component gets the defaults of the moment
  EXPECT_EQ(TWstep.pstep[5][1], 0.01);  // a new source too
  EXPECT_EQ(TWstep.pstep[3][1], 0.01);
  model(1);
  // With one component the table shrinks to three rows, and source 1's row moves up to row 2.
  minstepsize();
  ASSERT_EQ(TWstep.pstep.rhi(), 3);
  EXPECT_EQ(TWstep.pstep[2][1], 6);
}

TEST_F(SourcesTest, StepsizeForms) {
  model(2);
  sources(2);
  {
    Input in("1 2 3 4 5 6 7 8 9 10\n11 12 13 14 15 16 17 18 19 20\n");
    CaptureOutput out;
    // With no words, stepsize reads ten steps for each galaxy and leaves every source step at 0.
    run_handler(stepsize, cmd({"stepsize"}));
    EXPECT_EQ(out.text(), "Enter step sizes for all galaxies:\n");  // also when quiet
  }
  EXPECT_EQ(TWstep.pstep[2][10], 20);
  EXPECT_EQ(TWstep.pstep[3][1], 0);  // source steps set to 0
  {
    Input in("0.5 0 0 0 0 0 0 0 0 0\n1 1 1 1 1 1 1 1\n2 2 2 2 2 2 2 2\n");
    // Galaxy 2's line is read first; the second word 1 then reads eight steps for each source,
    // while pstep[1][1] keeps the 1 from the previous command.
    run_handler(stepsize, cmd({"stepsize", "2", "1"}));
  }
  EXPECT_EQ(TWstep.pstep[2][1], 0.5);
  EXPECT_EQ(TWstep.pstep[1][1], 1);
  EXPECT_EQ(TWstep.pstep[3][8], 1);
  EXPECT_EQ(TWstep.pstep[4][1], 2);
  {
    Input in("");
    // "stepsize 0 0" reads nothing and zeroes every row, as init does.
    run_handler(stepsize, cmd({"stepsize", "0", "0"}));
    EXPECT_EQ(TWstep.pstep[1][1], 0);
    EXPECT_EQ(TWstep.pstep[4][1], 0);
    TWstep.pstep[1][1] = 3;
    run_handler(stepsize, cmd({"stepsize", "init"}));
    EXPECT_EQ(TWstep.pstep[1][1], 0);
    // "stepsize 0" and a negative index read every component like "stepsize all".
    EXPECT_EQ(fatal_message([] { run_handler(stepsize, cmd({"stepsize", "0"})); }), "in stepsize, you gave too few parameters.");
    EXPECT_EQ(fatal_message([] { run_handler(stepsize, cmd({"stepsize", "-1"})); }), "in stepsize, you gave too few parameters.");
    EXPECT_EQ(fatal_message([] { run_handler(stepsize, cmd({"stepsize", "all", "0"})); }), "in stepsize, you gave too few parameters.");
    // With two components, index 3 is out of range.
    EXPECT_EQ(fatal_message([] { run_handler(stepsize, cmd({"stepsize", "3"})); }), "galaxy index 3 is out of range");
  }
  // Nine values are one short of a galaxy's ten.
  Input in("1 1 1 1 1 1 1 1 1\n");
  EXPECT_EQ(fatal_message([] { run_handler(stepsize, cmd({"stepsize", "1"})); }), "in stepsize, you gave too few parameters.");
  // The first stepsize of a run creates the table with the default steps, never zeros.
  TWstep = StepSizes();
  Input in2("1 1 1 1 1 1 1 1 1 1\n");
  run_handler(stepsize, cmd({"stepsize", "1"}));
  // Only galaxy 1's row comes from the input; galaxy 2 keeps the default step.
  EXPECT_EQ(TWstep.pstep[2][1], 0.01);
}

TEST_F(SourcesTest, HelpTexts) {
  // Help is printed only when quietflag is 0; commands called with no words print it.
  quietflag = 0;
  CaptureOutput out;
  run_handler(turnoff, cmd({"turnoff"}));
  run_handler(setsource, cmd({"setsource"}));
  run_handler(changevary, cmd({"changevary"}));
  stepsizehelp(2);
  const std::string t = out.text();
  EXPECT_EQ(t.rfind("turnoff [list of keywords and indices]", 0), 0u);
  EXPECT_NE(t.find("\n  sersic  flux u0 v0 e PA Reff 0 n"), std::string::npos);
  EXPECT_NE(t.find("\n mode<0 : you will be asked to list *all* new vary flags, in the\n"), std::string::npos);
  // The explanation lines of stepsize stand as given, from the start of their lines.
  EXPECT_NE(t.find("\nstepsize init  "), std::string::npos);
  EXPECT_NE(t.find("\nInitializes step sizes to 0 for all galaxy and source parameters."), std::string::npos);
  EXPECT_NE(t.find("\nPrompts you to enter step sizes for all galaxy parameters.  "), std::string::npos);
  EXPECT_NE(t.find("\nindex.  "), std::string::npos);
  EXPECT_NE(t.find("\n  stepsize 0 0 = stepsize init  "), std::string::npos);
}
