// Numbers as a user types them, through the real binary: an index or a count that the
// command cannot use, and a word that is no number, end the run with status 1 and an ERROR
// naming the word, before anything is drawn, sized or written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "numeric/alloc.h"
#include "support/test_support.h"

namespace {

struct Case {
  std::string commands;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
  std::string error;                                        // the whole ERROR line
  std::vector<std::string> not_written;
  // Storage in bytes that the commands ask for and that the machine is to refuse: a case
  // is skipped on a machine whose memory could hold it.
  double needs_memory = 0;
  // Sparse files of the given sizes in bytes, made before the run (no data is written).
  std::vector<std::pair<std::string, long long>> sparse_files = {};
};

void expect_refused(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands);
    ScratchDir d;
    for (const auto& f : c.files) d.write(f.first, f.second);
    const RunResult r = run_commands(d, c.commands + "quit\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: " + c.error + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;  // no sanitizer report
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    for (const std::string& f : c.not_written) EXPECT_FALSE(d.exists(f)) << f;
  }
}

std::string quadoff() {
  std::ifstream in(source_path("examples/quadoff.dat"));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kFit =
    "set gridflag 0\nset chimode 0\nsetlens 1 1\nalpha 1 0 0 0 0 0.1 0 0 0 1\n1 0 0 0 0 1 1 0 0 0\n"
    "data quad.dat\n";

// The cored isothermal lens of the simulation commands; kVaried varies its mass scale.
const std::string kSim = "set omitcore 0.05\nsetlens 1 1\nalpha 1 0 0 0.2 10 0.05 -30 0.05 0 1\n";
const std::string kFixed = kSim + "0 0 0 0 0 0 0 0 0 0\n";
const std::string kVaried = kSim + "1 0 0 0 0 0 0 0 0 0\n";

}  // namespace

TEST(TypedNumbersE2E, ConstraintIndicesAndCountsOfTheFittingCommands) {
  const std::string q = quadoff();
  expect_refused({
      // An index far outside the model, and a term count that negated would overflow: both
      // ended the optimisation with a crash and no message.
      {kFit + "PArange c.dat\noptimize o\n",
       {{"quad.dat", q}, {"c.dat", "1\n1e10 7 0 180\n"}},
       "in PArange, row 1 of file c.dat: 10000000000 is not a usable component index (1 to 1)",
       {"o.dat", "o.start"}},
      {kFit + "pbounds pbn.dat\noptimize o\n",
       {{"quad.dat", q}, {"pbn.dat", "1 2\n2147483648 1 1 1 1 6 1 0.5 2\n"}},
       "in pbounds, 2147483648 is not a usable number of terms (-100000000 to 100000000)",
       {"o.dat", "o.start"}},
      // Loaded before any model: an index near the int limit overflowed when scaled and the
      // fit negated INT_MIN (a crash); the count limit bounds it until the model is known.
      {"plimits p.dat\n" + kFit + "optimize o\n",
       {{"quad.dat", q}, {"p.dat", "1\n2147483600 1 0 1\n"}},
       "in plimits, row 1 of file p.dat: 2147483600 is not a usable component index (1 to 100000000)",
       {"o.dat", "o.start"}},
      {"set shrcoords 2\nPArange c.dat\n" + kFit + "optimize o\n",
       {{"quad.dat", q}, {"c.dat", "1\n2147483600 5 0 180\n"}},
       "in PArange, row 1 of file c.dat: 2147483600 is not a usable component index (1 to 100000000)",
       {"o.dat", "o.start"}},
      // Rows naming a parameter or a galaxy the model lacks were silently ignored.
      {kFit + "plimits p.dat\n",
       {{"quad.dat", q}, {"p.dat", "1\n1 -2147483648 0 0.1\n"}},
       "in plimits, row 1 of file p.dat: -2147483648 is not a usable parameter index (1 to 10)",
       {}},
      {kFit + "pbounds pb.dat\n",
       {{"quad.dat", q}, {"pb.dat", "1 2\n2 1 2 1 2 2 -1 -0.1 0.1\n"}},
       "in pbounds, row 1 of file pb.dat: 2 is not a usable component index (1 to 1)",
       {}},
      // An ignore index that wrapped onto constraint 1.
      {kFit + "PArange c.dat 4294967297\n",
       {{"quad.dat", q}, {"c.dat", "1\n1 5 0 180\n"}},
       "in PArange, 4294967297 is not a usable constraint index (-2147483647 to 2147483647)",
       {}},
      {kFit + "randomize 4294967298 r 0 0\n",
       {{"quad.dat", q}},
       "in randomize, 4294967298 is not a usable number of runs (-100000000 to 100000000)",
       {"r.dat"}},
      // A stopping criterion read as 0 let the chains run for ever.
      {"MCMCset 1 stopcrit abc\n", {}, "in MCMCset, abc is not a number", {}},
      {"nestsampSet live 10 chicut 0\n", {}, "in nestsampSet, chicut must be positive", {}},
      // A count of galaxies the file does not hold was allocated before a line was read.
      {"weakdata w.dat\n",
       {{"w.dat", "1000000000000 0.3\n1 0 0.1 0 0.1 0.1 1 0\n"}},
       "weakdata file ends before galaxy #2",
       {}},
  });
}

TEST(TypedNumbersE2E, CountsOfTheSimulationCommands) {
  expect_refused({
      // 2^32 + 2 ran 2 sources; 2^31 was negated; -1e12 wrapped to a large positive count.
      {kFixed + "mock1 m 4294967298\n",
       {},
       "in mock1, 4294967298 is not a usable number of sources (-100000000 to 100000000)",
       {"m"}},
      {kFixed + "mocklens ml -1e12\n",
       {},
       "in mocklens, -1e12 is not a usable number of sources (-100000000 to 100000000)",
       {"ml.all", "ml.dat"}},
      {kFixed + "mock2 m2 1e300\n",
       {},
       "in mock2, 1e300 is not a usable source density (it gives 1.23409e+300 sources; -100000000 to 100000000)",
       {"m2"}},
      {kFixed + "mockcsec c 2000000000 -2 -2 1 20\n",
       {},
       "in mockcsec, 2000000000 is not a usable number of sources (-100000000 to 100000000)",
       {"c.dat", "c.all"}},
      {kFixed + "mockcsec c 5 -2 -2 -1e12 20\n",
       {},
       "in mockcsec, -1e12 is not a usable number of steps (-100000000 to 100000000)",
       {"c.dat"}},
      {kFixed + "csec2sep c 2147483648 -2 -2 1 s 1 3 41\n",
       {},
       "in csec2sep, 2147483648 is not a usable number of sources (-100000000 to 100000000)",
       {}},
      {kFixed + "OMEGAmerge fl.txt out text 0 -1e12\n",
       {{"fl.txt", "1 text\nnone.txt\n"}},
       "in OMEGAmerge, -1e12 is not a usable maximum number of images (-100000000 to 100000000)",
       {"out"}},
      {kFixed + "clumplist 4294967298\n",
       {},
       "in clumplist, 4294967298 is not a usable integer (-2147483647 to 2147483647)",
       {}},
      // 1e12 read as a negative count switched batchmock1 to its density form; -1e12 as a
      // density never ended; a density that gives no lens is refused as mocklens refuses one.
      {kVaried + "batchmock1 b 1e12\n0.9 1.1 2\n",
       {},
       "in batchmock1, 1e12 is not a usable number of sources (-100000000 to 100000000)",
       {"b-d.dat"}},
      {kVaried + "batchmock1 b -1e12\n0.9 1.1 2\n",
       {},
       "in batchmock1, -1e12 is not a usable number of sources (-100000000 to 100000000)",
       {"b-d.dat"}},
      // Refused before any output is begun; a model drawn at random is refused when it is
      // drawn, and the files the run began are removed (b.tmp was left behind).
      {kVaried + "batchmock1 b -1\n0.9 1.1 2\n",
       {},
       "in batchmock1, -1 is not a usable source density (it gives 0.93434 sources; 1 to 100000000)",
       {"b.tmp", "b-d.dat"}},
      {kVaried + "batchmock1 b -1\n0.9 1.1 -2\n",
       {},
       "in batchmock1, -1 is not a usable source density (it gives 0.942817 sources; 1 to 100000000)",
       {"b.tmp", "b-d.dat"}},
      // Prompt lines: "1e" read as 1, and a number of steps beyond an int.
      {kVaried + "batchmock1 b 5\n0.9 1e 2\n", {}, "in batchmock1, 1e is not a number", {"b-d.dat"}},
      {kVaried + "batchmock1 b 5\n0.9 1.1 2147483648\n",
       {},
       "in batchmock1, 2147483648 is not a usable number of steps (-100000000 to 100000000)",
       {"b-d.dat"}},
  });
}

TEST(TypedNumbersE2E, StepCountsOfTheMapAndScanCommands) {
  // Counts were bounded only by the int range: a map of 2^31 - 1 steps, or of two counts
  // whose product no memory holds, ended in an allocation failure or ran for ever.
  const std::string big = "is not a usable number of steps";
  expect_refused({
      {kFixed + "makekapmap k 1 r 0 1 2147483647 0 1 2\n", {}, "in makekapmap, 2147483647 " + big + " (1 to 100000000)",
       {"k"}},
      {kFixed + "makekapmap k 1 r 0 1 20000 0 1 20000\n",
       {},
       "in makekapmap, a grid of 20000 by 20000 points is larger than 100000000 points",
       {"k"}},
      {kFixed + "rayshoot 0 1 2000000000 0 1 4 r.fits 1 10\n", {},
       "in rayshoot, 2000000000 " + big + " (2 to 100000000)", {"r.fits"}},
      {kFixed + "magmapP 0 1 4 0 1 2147483647 m.fits 1\n", {},
       "in magmapP, 2147483647 " + big + " (1 to 100000000)", {"m.fits"}},
      {kFixed + "magmapP 0 1 100000 0 1 100000 m.fits 1\n",
       {},
       "in magmapP, a grid of 100000 by 100000 points is larger than 100000000 points",
       {"m.fits"}},
      {kFixed + "spider 0 1 4 0 1 2000000000 s.fits 1 0 0 30 0 200 2\n", {},
       "in spider, 2000000000 " + big + " (1 to 100000000)", {"s.fits"}},
      {kFixed + "lightcrv l.dat 0 0 1 1 2000000000\n", {},
       "in lightcrv, 2000000000 " + big + " (1 to 100000000)", {"l.dat"}},
      {kFixed + "lightcrv l.dat 0 0 1 1 4 0.1 1 -2147483648\n", {},
       "in lightcrv, -2147483648 " + big + " (-100000000 to 100000000)", {"l.dat"}},
      {kFixed + "fitcrit 4294967298 f.dat\n", {},
       "in fitcrit, 4294967298 is not a usable maximum multipole order (-100000000 to 100000000)", {"f.dat"}},
      {kVaried + "varyone 1 1 0 1 2000000000 v\n", {},
       "in varyone, 2000000000 " + big + " (-100000000 to 100000000)", {"v.dat"}},
      {kVaried + "varytwo 1 1 0 1 4 1 4 0 1 -2000000000 v\n", {},
       "in varytwo, -2000000000 " + big + " (-100000000 to 100000000)", {"v.dat"}},
      {kFixed + "plotzbridge 0.1 2 1e12 z.dat\n", {}, "in plotzbridge, 1e12 " + big + " (-100000000 to 100000000)",
       {"z.dat"}},
  });
}

// The lens of the limit cases: an isothermal sphere, the grid built with it.
const std::string kSphere = "setlens 1 1\nalpha 1 0 0 0 0 0 0 0 0 1\n0 0 0 0 0 0 0 0 0 0\n";

TEST(TypedNumbersE2E, GridSettingsThatPutNodesOutOfReach) {
  // Nodes at 1e308 crashed the triangulation; nodes at infinity, or 600 decades of
  // logarithmic steps, reached it as numbers that are no coordinates.
  expect_refused({
      {"set rscale 1e308\n" + kSphere, {}, "rscale x gridhi1 = 1e+308 x 2 puts grid nodes beyond 1e+06 arcsec", {}},
      {"set rscale 0\n" + kSphere, {}, "rscale = 0 leaves the grid no extent", {}},
      {"set gridcoords 1\nset gridlo1 -1e308\nset gridhi1 1e308\n" + kSphere,
       {},
       "rscale x gridlo1 = 1 x -1e+308 puts grid nodes beyond 1e+06 arcsec",
       {}},
      {"set ngrid1 -20\nset gridlo1 1e-300\nset gridhi1 1e300\n" + kSphere,
       {},
       "rscale x gridhi1 = 1 x 1e+300 puts grid nodes beyond 1e+06 arcsec",
       {}},
      {"set ngrid1 -20\nset gridlo1 1e-30\nset gridhi1 1\n" + kSphere,
       {},
       "logarithmic steps from gridlo1 = 1e-30 to gridhi1 = 1 span 30 decades; at most 20 are allowed",
       {}},
      {"set gridlo2 -1e300\nset gridhi2 1e300\n" + kSphere,
       {},
       "gridlo2 = -1e+300 puts grid rays beyond 1e+06 degrees",
       {}},
      {"setlens 1 1\nalpha 1 1e300 0 0 0 0 0 0 0 1\n0 0 0 0 0 0 0 0 0 0\n",
       {},
       "the grid centre, component 1 at (1e+300, 0), lies beyond 1e+06 arcsec",
       {}},
      // Angles of +-1e308 degrees gave the galaxy and image grids an infinite step.
      {"galgrid 1 0 1 10 -1e308 1e308 10\n" + kSphere,
       {},
       "galgrid theta lo = -1e+308 puts grid rays beyond 1e+06 degrees",
       {}},
      {kSphere + "imggrid 1 0 0.1 10 0 1e308 10\n1 0\nregrid\n",
       {},
       "imggrid theta hi = 1e+308 puts grid rays beyond 1e+06 degrees",
       {}},
      // The number of search points per tile was converted from 1e154 (no images found).
      {"set imgsearch 1e308\n", {}, "imgsearch must be <= 100000000 (it is 1e+308); its value is unchanged.", {}},
  });
}

TEST(TypedNumbersE2E, CountsBeyondAnIntOrTheirBound) {
  // Each ran on, for hours or with a count converted from infinity.
  expect_refused({
      {kSphere + "rayshoot -1 1 11 -1 1 11 r.txt 1 1e308\n",
       {},
       "in rayshoot, 1e308 is not a usable number of rays per pixel (above 0 to 2147483647)",
       {"r.txt"}},
      {kSphere + "rayshoot -1 1 11 -1 1 11 r.txt 1 2147483648\n",
       {},
       "in rayshoot, 2147483648 is not a usable number of rays per pixel (above 0 to 2147483647)",
       {"r.txt"}},
      {kSphere + "rayshoot -1 1 11 -1 1 11 r.txt 1 1 2147483648\n",
       {},
       "in rayshoot, 2147483648 is not a usable number of stages (1 to 2147483647)",
       {"r.txt"}},
      {kSphere + "magcrosssec mc -0.5 0.5 5 -0.5 0.5 5 1 10 3 1e308\n",
       {},
       "magcrosssec: Ntarget must be at most 2147483647 (1e308)",
       {"mc-map.dat"}},
      {kSphere + "magcrosssec mc -0.5 0.5 5 -0.5 0.5 5 1 10 3 2147483648\n",
       {},
       "magcrosssec: Ntarget must be at most 2147483647 (2147483648)",
       {"mc-map.dat"}},
      {kSphere + "magcrosssec mc -0.5 0.5 20000 -0.5 0.5 20000 1 10 3 10\n",
       {},
       "in magcrosssec, a grid of 20000 by 20000 points is larger than 100000000 points",
       {"mc-map.dat"}},
      {kSphere + "errorbars e 2147483648\n",
       {},
       "in errorbars, 2147483648 is not a usable number of realisations (-2147483647 to 2147483647)",
       {"e.dat"}},
      {kSphere + "ranpos rp.dat 0.5 1 2147483648\n",
       {},
       "in ranpos, 2147483648 is not a usable number of points (-2147483647 to 2147483647)",
       {"rp.dat"}},
      {kSphere + "weakmock wm.dat 2147483648 1.5 6 1 2 0.1 0.2 0.05\n",
       {},
       "in weakmock, 2147483648 is not a usable number of galaxies (-2147483647 to 2147483647)",
       {"wm.dat"}},
      // Maps of 4e8 points ran on where every other map command refuses them.
      {kSphere +
           "setsource 1 1000\nsersic 1 0 0 0 0 0.1 0 1\n0 0 0 0 0 0 0 0\nSBmap2 -1 1 20000 -1 1 20000 1 sb.txt 1\n",
       {},
       "in SBmap2, a grid of 20000 by 20000 points is larger than 100000000 points",
       {"sb.txt"}},
      {"setsource 1 1000\nsersic 1 0 0 0 0 0.1 0 1\n0 0 0 0 0 0 0 0\nmakesrcmap sm.txt 1 sm.rng -1 1 20000 -1 1 "
       "20000\n",
       {},
       "in makesrcmap, a grid of 20000 by 20000 points is larger than 100000000 points",
       {"sm.txt"}},
      // A multipole order beyond an int ran on; two convergence tables of 4e8 points each.
      {kSphere + "moments 1 2147483648 10 10\n",
       {},
       "in moments, 2147483648 is not a usable maximum multipole order (-100000000 to 100000000)",
       {}},
      {kSphere + "moments 1 4 20000 20000\n",
       {},
       "in moments, a grid of 20000 by 20000 points is larger than 100000000 points",
       {}},
      // A value that is no number made the decomposition fail on standard error.
      {"doPCA p.dat pca\n",
       {{"p.dat", "2\n1 2\n3 nan\n5 7\n"}},
       "in doPCA, data line 3 of file p.dat holds nan, which is not a finite number",
       {"pca.info", "pca.dat"}},
  });
}

TEST(TypedNumbersE2E, StorageBeyondTheMachinesMemory) {
  // Each allocated what no machine has, or read gigabytes first, and ended with the
  // allocator's report on standard error but no ERROR. The refusal names the counts and
  // the size asked for, then the machine's memory, which the case leaves out.
  // A header that declares more values than its file holds is refused before reading.
  expect_refused({
      {"imstats a.bin 2\n",
       {{"a.bin", std::string("\0\0\1\0\0\0\1\0", 8) + "values"}},
       "binary file a.bin ends after 1 of its 4294967296 values",
       {}},
  });
  const std::string more = " GB of memory, more than the";
  // The header of a kapmap file of n x n pixels over [0, 1] x [0, 1].
  std::string kapmap(40, '\0');
  const double lo = 0, hi = 1;
  const int32_t n = 46000;
  for (const size_t at : {0, 20}) {
    std::memcpy(&kapmap[at], &lo, 8);
    std::memcpy(&kapmap[at + 8], &hi, 8);
    std::memcpy(&kapmap[at + 16], &n, 4);
  }
  std::vector<Case> cases = {
      {"setlens 1000000000 1\n", {}, "in setlens, 1000000000 components in 1 model needs 392" + more, {}, 3.92e11},
      {"setlens 1 1000000000\n", {}, "in setlens, 1 component in 1000000000 models needs 136" + more, {}, 1.36e11},
      {"setlens m.dat\n",
       {{"m.dat", "2147483647 2147483647\n"}},
       "in setlens, 2147483647 components in 2147483647 models needs 6.27e+11" + more,
       {},
       6.27e20},
      {"setsource s.dat\n",
       {{"s.dat", "1e9 1000\n"}},
       "in setsource, 1000000000 sources needs 352" + more,
       {},
       3.52e11},
      {"set maximg 2147483647\n" + kFit,
       {{"quad.dat", quadoff()}},
       "in data, 1 source with maximg = 2147483647 and multiflux = 1 needs 309" + more,
       {},
       3.09e11},
      {"set maxrgstr 2147483647\n" + kSphere, {}, "in setlens, maxrgstr = 2147483647 needs 137" + more, {}, 1.37e11},
      {"setlens 1 1\nalpha 1 0 0 0 0 0 0 0 0 1\n1 1 1 1 1 1 1 1 1 1\nnestsampSet live 1000000000\n",
       {},
       "in nestsampSet, live = 1000000000 with 10 varied parameters needs 184" + more,
       {},
       1.84e11},
      // The clump positions of a regrid, four numbers per clump up to maxclumps.
      {"set maxclumps 2147483647\n" + kFixed + "setclumps 1 0 3\n1 0.01 1 0 pj 0.01 0\nregrid\n",
       {},
       "in regrid, maxclumps = 2147483647 needs 68.7" + more,
       {},
       6.87e10},
      // Sparse files whose headers declare 65536 x 65536 (binary) and 46000 x 46000
      // (kapmap) values, and which hold them all.
      {"imstats a.bin 2\n",
       {{"a.bin", std::string("\0\0\1\0\0\0\1\0", 8)}},
       "in imstats, the 65536 x 65536 array of a.bin needs 51.5" + more,
       {},
       5.15e10,
       {{"a.bin", 8 + 4LL * 65536 * 65536}}},
      {"loadkapmap k.bin\n",
       {{"k.bin", kapmap}},
       "in loadkapmap, the 46000 x 46000 map of k.bin needs 118" + more,
       {},
       1.18e11,
       {{"k.bin", 40 + 56LL * 46000 * 46000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands);
    if (physical_memory() >= c.needs_memory) {
      std::printf("skipped: the machine could hold %g bytes\n", c.needs_memory);
      continue;
    }
    ScratchDir d;
    for (const auto& f : c.files) d.write(f.first, f.second);
    for (const auto& [name, size] : c.sparse_files) ASSERT_EQ(truncate(d.file(name).c_str(), size), 0) << name;
    const RunResult r = run_commands(d, c.commands + "quit\n");
    EXPECT_EQ(r.status, 1);
    const size_t at = r.out.find("ERROR: " + c.error + " ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - std::string(" GB the machine has").size()), " GB the machine has") << line;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

TEST(TypedNumbersE2E, WordsThatAreNoNumbersInTheCoreCommands) {
  expect_refused({
      // "abc" searched for the images of a source at (0, 0).
      {kFixed + "findimg abc 0\n", {}, "in findimg, abc is not a number", {}},
      {kFixed + "findimg 0.1 0x10\n", {}, "in findimg, 0x10 is not a number", {}},
      {kFixed + "magdistsrc abc 0 1 10 m\n", {}, "in magdistsrc, abc is not a number", {}},
      {kFixed + "calcRein nan\n", {}, "calcRein: nan is not a finite number", {}},
      {kFixed + "calcRein 4294967298\n", {},
       "in calcRein, 4294967298 is not a usable number of theta steps (1 to 100000000)", {}},
  });
}

TEST(TypedNumbersE2E, PjNamesThePseudoJaffeClumpsAsTheHelpSays) {
  // The same clumps, drawn with the same seed, give the same images under either name.
  auto images = [](const std::string& type) {
    ScratchDir d;
    return run_commands(d, kFixed + "set gridflag 0\nsetclumps 1 0 3\n1 0.01 1 0 " + type +
                               " 0.01 0\nfindimg 0.1 0.05\nquit\n");
  };
  const RunResult pj = images("pj"), pjaffe = images("pjaffe"), other = images("pjx");
  EXPECT_EQ(pj.status, 0) << pj.out;
  EXPECT_NE(pj.out.find("images"), std::string::npos) << pj.out;
  EXPECT_EQ(pj.out, pjaffe.out);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("ERROR: Unknown clump type: pjx\n"), std::string::npos) << other.out;
}
