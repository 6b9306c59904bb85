// Cost of one evaluation of the fitter's objective (tryparms) on the quadoff lens: the
// source-plane form beyond its lens evaluations (without and with the trace file); the
// image-plane form with the grid built per trial model, split into the grid build, the
// image searches and the rest; the relative-position form; linear-parameter schemes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "app/startup.h"
#include "bench/bench.h"
#include "core/lens_model.h"
#include "fit/fit_data.h"
#include "fit/linparms.h"
#include "fit/pointchi.h"
#include "fit/store.h"
#include "imageplane/images.h"
#include "imageplane/source_models.h"
#include "models/evaluator.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"
#include "shell/vars.h"

namespace {
void write_file(const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text, f);
  std::fclose(f);
}
}  // namespace

void bench_fit_recovery();

namespace {
// One image-plane evaluation (chimode 1, the grid built for the trial model) and one
// image search, at the optimum of a four-image lens, with omitcore 0 and 0.05, and the
// chi-squared the evaluation gives (omitcore must not change it).
void optimum_case(const std::string& dir, const char* name, const char* model, const char* datafile) {
  write_file(dir + "/opt_model.dat", model);
  write_file(dir + "/opt_data.dat", datafile);
  run_command_line(WordArray({"setlens", dir + "/opt_model.dat"}));
  clear_observed_data();
  data(WordArray({"data", dir + "/opt_data.dat"}));
  SetVar("chimode", 0, 1);
  SetVar("gridflag", 0, 1);
  for (double omitcore : {0.0, 0.05}) {
    SetVar("omitcore", 0, omitcore);
    SetGlob();
    int ndim, ng, ns;
    storage_init(TWref.ref[1].names, TWref.refv, TWref.ref[1].p, ndim, ng, ns);
    Vec x(1, ndim);
    x[1] = TWref.ref[1].p[1][1];
    double chi = 0;
    const double trial = fastest_ns(3, 20, [&] { keep(chi = tryparms(x)); }) * 1e-6;
    const double u = TWsrc.srcparms[1][2], v = TWsrc.srcparms[1][3];
    int nimg = 0;
    Mat list;
    const double search = fastest_ns(3, 2000, [&] {
      find_img(nimg, list, u, v);
      keep(nimg);
    }) * 1e-3;
    std::printf("chimode 1 at the %-8s optimum, omitcore %.2f: %8.3f ms per trial model (chisq %.6e), "
                "find_img %7.1f us (%d images)\n",
                name, omitcore, trial, chi, search, nimg);
    storage_clear();
  }
  SetVar("omitcore", 0, 0.0);
  SetVar("chimode", 0, 0);
  SetVar("gridflag", 0, 0);
  SetGlob();
}
}  // namespace

void bench_fit() {
  start_program(stdin, stdout);
  quietflag = 1;
  SetVar("gridflag", 0, 0);
  SetVar("chimode", 0, 0);
  SetGlob();
  const std::string dir = "/tmp/tarnbench_fit_" + std::to_string(::getpid());
  std::string mk = "mkdir -p " + dir;
  if (std::system(mk.c_str()) != 0) return;
  write_file(dir + "/model.dat", "1 1\nalpha 1 0.001 0 0 0 0.1 0 0 0 1\n0 1 1 0 0 0 0 0 0 0\n");
  write_file(dir + "/quadoff.dat",
             "1\n0 0 0.003\n1 1\n0 1\n0 1\n1\n4\n"
             "1.163803 0.082317 4.591467 0.003 0.5 0 0.01\n"
             "-1.046803 0.131375 7.459387 0.003 0.5 0.158018 0.01\n"
             "-0.281878 0.884234 -5.706979 0.003 0.5 0.210596 0.01\n"
             "-0.224001 -0.861559 -4.323673 0.003 0.5 0.260515 0.01\n");
  run_command_line(WordArray({"setlens", dir + "/model.dat"}));
  data(WordArray({"data", dir + "/quadoff.dat"}));

  int ndim, ng, ns;
  storage_init(TWref.ref[1].names, TWref.refv, TWref.ref[1].p, ndim, ng, ns);
  Vec x(1, ndim);
  x[1] = 0.001;
  x[2] = 0;
  const long n = 200000;
  const double total = ns_per_call(n, [&] { keep(tryparms(x)); });
  const double load = ns_per_call(n, [&] { keep(initmodel(TSstore.gname, TSstore.gtry, TWref.ref[1].z, 0)); });
  // The parity check evaluates the lens at the reference image and at each image; the
  // source-plane form at each image and at each moved image.
  const SrcData& s = TSobs.srcobs[1];
  const double lens = ns_per_call(n, [&] {
    double p, a, b, c, d, e, f;
    for (int k = 0; k <= s.nimg; ++k) {
      potdefmag(s.x[k == 0 ? 2 : k], s.y[k == 0 ? 2 : k], p, a, b, c, d, e, f);
      keep(a);
    }
    for (int k = 1; k <= 2 * s.nimg; ++k) {
      potdefmag(s.x[(k + 1) / 2] + 1e-3 * (k % 2), s.y[(k + 1) / 2], p, a, b, c, d, e, f);
      keep(a);
    }
  });
  const int nlens = 3 * s.nimg + 1;
  std::printf("chimode 0, tempfiles 0   : %10.1f ns total, %8.1f ns beyond initmodel and %d lens evaluations\n",
              total, total - load - lens, nlens);
  TSrun.chifile = std::fopen((dir + "/chitmp.dat").c_str(), "w");
  const double traced = ns_per_call(20000, [&] { keep(tryparms(x)); });
  std::fclose(TSrun.chifile);
  TSrun.chifile = nullptr;
  std::printf("chimode 0, tempfiles 1   : %10.1f ns total, %8.1f ns beyond initmodel and %d lens evaluations\n",
              traced, traced - load - lens, nlens);

  // The image-plane form: the grid is rebuilt for every trial model.
  SetVar("chimode", 0, 1);
  for (int gridflag = 0; gridflag <= 1; ++gridflag) {
    SetVar("gridflag", 0, gridflag);
    SetVar("omitcore", 0, gridflag ? 0.05 : 0.0);
    SetGlob();
    const long m = 20;
    TSpoint.ntryuv = 0;
    const double trial = ns_per_call(m, [&] { keep(tryparms(x)); }) * 1e-6;
    const double per_trial = static_cast<double>(TSpoint.ntryuv) / m;
    const double grid = ns_per_call(m, [&] { keep(initmodel(TSstore.gname, TSstore.gtry, TWref.ref[1].z, 1)); }) * 1e-6;
    const double u = TWsrc.srcparms[1][2], v = TWsrc.srcparms[1][3];
    int nimg = 0;
    Mat list;
    const double search = ns_per_call(1000, [&] {
      if (gridflag)
        find_img(nimg, list, u, v);
      else
        find_img_nogrid(nimg, list, TSobs.srcobs[1], u, v);
      keep(nimg);
    }) * 1e-6;
    const double rest = trial - grid - per_trial * search;
    std::printf("chimode 1, gridflag %d    : %8.3f ms per trial model: grid %.3f ms, %.1f tryuv x %.1f us searches, "
                "%.3f ms beyond (%.1f%%)\n",
                gridflag, trial, grid, per_trial, search * 1e3, rest, 100 * rest / trial);
  }
  SetVar("chimode", 0, 2);
  SetVar("gridflag", 0, 0);
  SetGlob();
  const double gc = ns_per_call(20, [&] { keep(tryparms(x)); }) * 1e-6;
  const double gcgrid = ns_per_call(20, [&] { keep(initmodel(TSstore.gname, TSstore.gtry, TWref.ref[1].z, 1)); }) * 1e-6;
  std::printf("chimode 2                : %8.3f ms per trial model, grid %.3f ms\n", gc, gcgrid);

  for (int scheme : {1, 31}) {
    SetVar("linparms", 0, scheme);
    SetGlob();
    Mat p = TWref.ref[1].p;
    const double t = ns_per_call(20000, [&] {
      auto_parms(p);
      keep(p[1][6]);
    });
    std::printf("auto_parms, linparms %-3d : %10.1f ns per call\n", scheme, t);
  }
  SetVar("linparms", 0, 0);
  SetGlob();
  storage_clear();

  // At the optima of the quadoff lens and of the README's lens (zlens 0.5, zsrc 2): the
  // search under omitcore must cost about what it costs without it.
  SetVar("zlens", 0, 0.5);
  SetVar("zsrc", 0, 2.0);
  SetVar("hvale", 0, 100.0);
  optimum_case(dir, "quadoff", "1 1\nalpha 1 0 0 0 0 0.1 0 0 0 1\n1 0 0 0 0 0 0 0 0 0\n",
               "1\n0 0 0.003\n1 1\n0 1\n0 1\n1\n4\n"
               "1.163803 0.082317 4.591467 0.003 0.5 0 0.01\n"
               "-1.046803 0.131375 7.459387 0.003 0.5 0.158018 0.01\n"
               "-0.281878 0.884234 -5.706979 0.003 0.5 0.210596 0.01\n"
               "-0.224001 -0.861559 -4.323673 0.003 0.5 0.260515 0.01\n");
  optimum_case(dir, "README", "1 1\nalpha 1 0 0 0.2 30 0.05 -20 0 0 1\n1 0 0 0 0 0 0 0 0 0\n",
               "1\n0 0 0.003\n0 0\n0 0\n0 0\n1\n4\n"
               " 1.079991e+00  2.840253e-01  5.242457e+00 0.003 0.5  0.000000e+00 0.5\n"
               "-1.017159e+00 -9.399609e-06  9.992769e+00 0.003 0.5  9.571853e+00 0.5\n"
               "-5.517778e-01  8.143731e-01 -7.494627e+00 0.003 0.5  1.133747e+01 0.5\n"
               "-7.102664e-02 -9.201658e-01 -5.558476e+00 0.003 0.5  1.401212e+01 0.5\n");
  std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) return;
  bench_fit_recovery();
  bench_fit_crvring();
}
