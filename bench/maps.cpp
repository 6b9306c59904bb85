// Cost per grid point of the map commands on an isothermal ellipsoid with shear, against one
// lens evaluation (plotkappa, plotmaps) and one image search (plotmag).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "bench/bench.h"
#include "core/lens_model.h"
#include "core/magtens.h"
#include "core/maps.h"
#include "imageplane/images.h"
#include "io/arrayfile.h"
#include "models/evaluator.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/vars.h"

void bench_maps();

namespace {

double ns_of(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a command with its screen output thrown away; returns its time in ns.
double timed(void (*cmd)(const WordArray&), const std::vector<std::string>& words) {
  // Swaps the command's screen stream for /dev/null so that printing costs no terminal time, and
  // restores it once the command returns. The clock covers only the command call, not the opening
  // or closing of the sink.
  FILE* saved = QVMstdout;
  FILE* sink = std::fopen("/dev/null", "w");
  QVMstdout = sink;
  const auto t0 = std::chrono::steady_clock::now();
  cmd(WordArray(words));
  const double ns = ns_of(t0);
  QVMstdout = saved;
  std::fclose(sink);
  return ns;
}

}  // namespace

void bench_maps() {
  start_program(stdin, stdout);
  quietflag = 1;
  {
    // The lens lines are written to a temporary file, which becomes the command input for the
    // setlens call alone. The saved input is put back right after, so later commands read from the
    // original stream.
    FILE* f = std::tmpfile();
    std::fputs("alpha 1 0 0 0.3 20 0.06 55 0 0 1\n0 0 0 0 0 0 0 0 0 0\n", f);
    std::rewind(f);
    FILE* saved = QVMstdin;
    QVMstdin = f;
    run_command_line(WordArray({"setlens", "1", "1"}));
    QVMstdin = saved;
    std::fclose(f);
  }
  SetGlob();
  char tmpl[] = "/tmp/tarnbench-maps-XXXXXX";
  // mkdtemp rewrites the XXXXXX of tmpl in place and returns null on failure; in that case the
  // outputs go straight into /tmp.
  const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";

  double x = 0.3, y = 0.2;
  // The potdefmag baseline: x moves by 1e-7 on each call, so that every call evaluates a fresh
  // point; the map figures below are then given as multiples of this per-point cost.
  const double pdm = ns_per_call(1000000, [&] {
    double pot, ax, ay, xx, yy, xy, yx;
    potdefmag(x, y, pot, ax, ay, xx, yy, xy, yx);
    keep(pot + ax + xx);
    x += 1e-7;
  });
  std::printf("potdefmag: %6.0f ns per point\n", pdm);

  // Both axes run from -2 to 2 in 1000 steps, so dividing a command's time by these 1e6 points
  // gives nanoseconds per grid point.
  const double points = 1000.0 * 1000.0;
  const std::vector<std::string> grid = {"-2", "2", "1000", "-2", "2", "1000"};
  // Appends the six grid words after the command's own words. For example, {"plotkappa", dir +
  // "/k", "2"} becomes a nine-word line.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), grid.begin(), grid.end());
    return head;
  };
  for (int type : {2, 3}) {
    const double ns = timed(plotkappa, with({"plotkappa", dir + "/k", std::to_string(type)}));
    std::printf("plotkappa 1000 x 1000 (%s): %6.0f ns per point = %4.2f potdefmag\n", type == 2 ? "binary" : "FITS",
                ns / points, ns / points / pdm);
  }
  const double maps = timed(plotmaps, with({"plotmaps", dir + "/m"}));
  std::printf("plotmaps 1000 x 1000 (8 FITS maps): %6.0f ns per point = %4.2f potdefmag\n", maps / points,
              maps / points / pdm);

  // plotmag: one image search per source; against find_img over the same sources.
  const int n = 40;
  const double mag = timed(plotmag, {"plotmag", "-0.2", "0.2", std::to_string(n), "-0.2", "0.2", std::to_string(n),
                                     dir + "/pm", "2"});
  long k = 0;
  const double fi = ns_per_call(n * n, [&] {
    int m = 0;
    Mat list;
    // k / n picks the row and k % n the column, which places the k-th call on the same 40 x 40
    // source grid that plotmag covers. For example, k = 41 gives u = v = -0.2 + 0.4 / 39.
    find_img(m, list, -0.2 + 0.4 * (k / n) / (n - 1), -0.2 + 0.4 * (k % n) / (n - 1));
    ++k;
  });
  std::printf("plotmag %d x %d: %8.1f us per point = %4.2f find_img (%.1f us)\n", n, n, mag / (n * n) / 1000,
              mag / (n * n) / fi, fi / 1000);
  // A 2000 x 2000 FITS map written (plain and packed) and read back, against turning its
  // pixels into single precision once, the least any writer does.
  {
    const int side = 2000;
    const double pixels = static_cast<double>(side) * side;
    // Indices run from 1 to side in both directions; each value depends on i * j, so the map is
    // not constant.
    Mat map(1, side, 1, side);
    for (int i = 1; i <= side; ++i)
      for (int j = 1; j <= side; ++j) map[i][j] = 1.0 / (1.0 + 1e-4 * i * j);
    std::vector<float> copy(static_cast<size_t>(side) * side);
    // A single pass, timed once, that stores every pixel as a float with i varying fastest inside
    // each j. The write and read times are printed as multiples of this floor.
    const double floor = ns_per_call(1, [&] {
      for (int i = 1; i <= side; ++i)
        for (int j = 1; j <= side; ++j)
          copy[static_cast<size_t>(j - 1) * side + (i - 1)] = static_cast<float>(map[i][j]);
      keep(copy[12345]);
    });
    FILE* saved = QVMstdout;
    FILE* sink = std::fopen("/dev/null", "w");
    // The same map goes through a plain name and a .gz name; name + 1 drops the leading slash in
    // the printout, and each file is removed once it has been read back.
    for (const char* name : {"/big.fits", "/big.fits.gz"}) {
      const std::string path = dir + name;
      QVMstdout = sink;
      const auto t0 = std::chrono::steady_clock::now();
      write_fits(path, side, side, map);
      const double w = ns_of(t0);
      int nx = 0, ny = 0;
      Mat back;
      const auto t1 = std::chrono::steady_clock::now();
      read_fits(path, nx, ny, back);
      const double r = ns_of(t1);
      QVMstdout = saved;
      std::printf("FITS map 2000 x 2000 (%s): write %5.2f ns, read %5.2f ns per pixel = %5.2f and %5.2f float copies\n",
                  name + 1, w / pixels, r / pixels, w / floor, r / floor);
      std::remove(path.c_str());
    }
    std::fclose(sink);
  }
  // Removes the outputs of the commands above, including the eight suffixed FITS files of
  // plotmaps, so that rmdir, which removes only an empty folder, can succeed.
  for (const char* f : {"/k", "/m-pot.fits", "/m-defx.fits", "/m-defy.fits", "/m-xx.fits", "/m-yy.fits",
                        "/m-xy.fits", "/m-yx.fits", "/m-mu.fits", "/pm"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}
