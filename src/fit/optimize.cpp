// Optimisation commands (optimize, minimize, reopt, randomize) and the optimisation run
// they share with the batch, scan and convergence commands.
#include "fit/optimize.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/lens_model.h"
#include "fit/commands.h"
#include "fit/fit_data.h"
#include "fit/linparms.h"
#include "fit/pointchi.h"
#include "fit/results.h"
#include "fit/store.h"
#include "imageplane/source_models.h"
#include "io/outfile.h"
#include "numeric/random.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"

namespace {
// A fit whose result scores a penalty says so, once per command and kind (a command of
// many fits closes each with its count).
void warn_penalty_end() {
  // The penalty read here is the one the last evaluation left in TSstore, so a run with restarts
  // reports only how its final pass ended.
  const FitPenalty p = TSstore.penalty;
  if (p == FitPenalty::kNone) return;
  // Sized so every kind from 0 up to kExtraImages has its own slot, letting each kind be reported
  // on its own.
  static RepeatedMessage ends[static_cast<int>(FitPenalty::kExtraImages) + 1];  // one per kind
  RepeatedMessage& m = ends[static_cast<int>(p)];
  if (!m.first()) return;
  const char* what = "";
  std::string missing;
  switch (p) {
    case FitPenalty::kBounds:
      what = "the fit failed (no model it tried passes the parameter checks) and the start is kept";
      break;
    case FitPenalty::kParity:
      what = "an image's parity disagrees with the sign of its observed flux";
      break;
    case FitPenalty::kMissingImages:
      // The account is held in a local string because `what` points into it, and it must stay
      // alive until m.warn formats the message.
      missing = missing_image_account();
      what = missing.c_str();
      break;
    default:
      what = "the model produces images that are not observed";
      break;
  }
  // A grid-free search that missed an image may find it on the grid.
  const char* grid = p == FitPenalty::kMissingImages && settings.gridflag == 0
                         ? ", 'set gridflag 1' to search the whole grid,"
                         : ",";
  // `grid` adds the gridflag hint only for a missing image found by the grid-free search;
  // otherwise it is just the comma that continues the sentence.
  m.warn(strformat("the fit ended on the %s penalty: %s (chisq %e). Try another start%s or the two-stage "
                   "recipe: a source-plane fit ('set chimode 0') first, then the image-plane fit from its .start "
                   "file",
                   penalty_name(p), what, TSstore.chi[kChiTot], grid));
}
}  // namespace

void optimization_run(const BVec<std::string>& names, const IMat& vary, BVec<Mat>& models, int nfirst, int nlater,
                      bool start_model, const OptProgress& progress) {
  // Each pass starts domin from the models the previous pass left in `models`.
  for (int r = 1; r <= settings.restart; ++r) {
    int ndim = 0, niter = 0;
    // The start model is set only before the first pass, so later passes keep what the earlier
    // ones reached.
    if (start_model && r == 1) set_start_model();
    // The first pass works on nfirst models and later passes on nlater; randomize, for example,
    // hands its whole simplex to the first pass and a single model to the rest.
    domin(names, vary, models, r == 1 ? nfirst : nlater, ndim, niter);
    // With no varied dimension a restart cannot change anything, so the global restart count is
    // cut to 1. This ends the loop and stays set after the call, which also changes the "/N" that
    // print_progress shows.
    if (ndim == 0) settings.restart = 1;
    if (progress) progress(r, niter);
  }
  // Called once, after all passes, so a penalty is reported at most once per run.
  warn_penalty_end();
}

namespace {
bool chatty() { return !quietflag && settings.verbose <= 2; }

void print_progress(int r, int niter) {
  qprintf("  Optimization %d/%d: %4d func evals, chisq %e\n", r, settings.restart, niter, TSstore.chi[kChiTot]);
}

// The models of the model set as a working tensor.
BVec<Mat> model_tensor() {
  // The tensor's slots 1..Nref hold each model's parameter matrix; the caller writes the changed
  // matrices back itself.
  BVec<Mat> t(1, TWref.Nref);
  for (int i = 1; i <= TWref.Nref; ++i) t[i] = TWref.ref[i].p;
  return t;
}

// The model sources and images (zeros when the last evaluation stopped at a hard check:
// the model tables then hold no model's images).
void write_img(FILE* fp) {
  const bool stopped = evaluation_stopped(TSstore.chi);
  for (int s = 1; s <= TSobs.Nsrcobs; ++s) {
    const SrcData& m = TSobs.srcmod[s];
    std::fprintf(fp, "%13.6e %13.6e  # source\n", stopped ? 0.0 : m.u, stopped ? 0.0 : m.v);
    std::fprintf(fp, "# %d images:  x  y  flux  tdel\n", m.nimg);
    // Also bounded by maximg, so a count larger than the record's capacity never reads past the
    // arrays.
    for (int k = 1; k <= m.nimg && k <= m.maximg; ++k) {
      if (stopped) {
        std::fprintf(fp, "%13.6e %13.6e %13.6e %13.6e\n", 0.0, 0.0, 0.0, 0.0);
        continue;
      }
      // Only the first band's flux is written, and 0 when the record has no flux band.
      std::fprintf(fp, "%13.6e %13.6e %13.6e %13.6e\n", m.x[k], m.y[k], m.multiflux >= 1 ? m.flux[k][1] : 0.0,
                   m.tdel[k]);
    }
    std::fprintf(fp, "\n");
  }
}

// The fitted images as an observed-lens data file (zeros for the images, as in write_img,
// when the last evaluation stopped at a hard check).
void write_imgfit(FILE* fp) {
  const bool stopped = evaluation_stopped(TSstore.chi);
  // The galaxy count comes first, then four lines per galaxy: position with its error, then R_e,
  // PA and e, each with its error.
  std::fprintf(fp, "%d\n", TSobs.Ngalobs);
  for (int i = 1; i <= TSobs.Ngalobs; ++i) {
    const GalData& g = TSobs.galobs[i];
    std::fprintf(fp, "%13.6e %13.6e %e\n", g.x, g.y, g.sig_a);
    std::fprintf(fp, "%e %e\n", g.R_e, g.sig_R_e);
    std::fprintf(fp, "%e %e\n", g.PA, g.sig_PA);
    std::fprintf(fp, "%e %e\n", g.e, g.sig_e);
  }
  std::fprintf(fp, "%d\n\n", TSobs.Nsrcobs);
  for (int s = 1; s <= TSobs.Nsrcobs; ++s) {
    const SrcData& m = TSobs.srcmod[s];
    const SrcData& o = TSobs.srcobs[s];
    // Capped at the record's capacity, as in write_img.
    const int n = std::min(m.nimg, m.maximg);
    std::fprintf(fp, "%d %f %f %f %f\n", m.nimg, m.wpos, m.wflux, m.wtdel, m.zsrc);
    // A source with no images starts false, so it never gets a band section.
    bool all_negative = n > 0;
    auto flux = [&](int k) { return !stopped && m.multiflux >= 1 ? m.flux[k][1] : 0.0; };
    // Flux errors come from the observed record, and 0 for images beyond its capacity.
    auto sig_flux = [&](int k) { return k <= o.maximg && o.multiflux >= 1 ? o.sig_flux[k][1] : 0.0; };
    for (int k = 1; k <= n; ++k) {
      const double sa = k <= o.maximg ? o.sig_a[k] : 0.0, st = k <= o.maximg ? o.sig_tdel[k] : 0.0;
      std::fprintf(fp, "%13.6e %13.6e %13.6e  %e %e  %13.6e %e\n", stopped ? 0.0 : m.x[k], stopped ? 0.0 : m.y[k],
                   flux(k), sa, sig_flux(k), stopped ? 0.0 : m.tdel[k], st);
      // A zero or NaN flux also clears the flag, so a stopped evaluation (all fluxes 0) never
      // writes a band section.
      if (!(flux(k) < 0)) all_negative = false;
    }
    // The reader takes a source whose fluxes are all negative to carry a band section:
    // write the one band it holds.
    if (all_negative) {
      // One band, then its source size (1.0 without flux bands), followed by a flux and error pair
      // for each image.
      std::fprintf(fp, "1\n%13.6e", m.multiflux >= 1 ? m.srcsize[1] : 1.0);
      for (int k = 1; k <= n; ++k) std::fprintf(fp, " %13.6e %e", flux(k), sig_flux(k));
      std::fprintf(fp, "\n");
    }
    std::fprintf(fp, "\n");
  }
}
}  // namespace

// ---- optimize ----

void optimize(const WordArray& words) {
  require_model();
  start_command_run();
  // With no argument the files are named best.dat, best.start and so on.
  const std::string outbase = words.own_count() > 1 ? words[1] : std::string("best");
  ModelSet& M = TWref;
  BVec<Mat> models = model_tensor();
  const BVec<std::string> names = M.ref[1].names;
  // Every model goes into both the first and the later passes; progress lines are suppressed in
  // quiet mode.
  optimization_run(names, M.refv, models, M.Nref, M.Nref, true, [](int r, int niter) {
    if (!quietflag) print_progress(r, niter);
  });
  // Only the first model is written back, and only it is reported and saved below.
  M.ref[1].p = models[1];
  // Quiet mode prints just the total chi-squared and writes no files.
  if (quietflag) {
    qprintf("%e\n", TSstore.chi[kChiTot]);
    return;
  }
  // Plotting is skipped for chimode 0.
  if (std::fabs(settings.chimode) > 1e-4) doplot();

  WholeFile fp(outbase + ".dat", "in optimize, could not open output file");
  writebest(QVMstdout, names, M.ref[1].p);
  writebest(fp, names, M.ref[1].p);
  fp.commit();

  writestart(outbase + ".start", names, M.refv, M.ref[1].p);

  WholeFile fchi(outbase + "-chi.dat", "could not open optimize output file", true);
  writechi(fchi, TSstore.chi, 0);
  fchi.commit();

  WholeFile fimg(outbase + "-img.dat", "in optimize, could not open output file");
  write_img(fimg);
  fimg.commit();

  WholeFile ffit(outbase + "-imgfit.dat", "in optimize, could not open output file");
  write_imgfit(ffit);
  ffit.commit();
}

// minimize is optimize under another name.
void minimize(const WordArray& words) { run_command(table_row(fit_commands(), "optimize"), words); }

// ---- reopt ----

void reopt(const WordArray& words) {
  require_model();
  start_command_run();
  ModelSet& M = TWref;
  // The output base is required; istart and iend are optional.
  const std::string outbase = words[1];
  const int istart = words.own_count() > 2 ? words.int_value(2) : 1;
  if (istart <= 0) fatal("in reopt, starting index must be >= 1");
  // A zero or negative end means the last model; for example "reopt out 3 0" re-optimises models
  // 3..Nref.
  int iend = words.own_count() > 3 ? words.int_value(3) : M.Nref;
  if (iend <= 0) iend = M.Nref;
  if (iend > M.Nref)
    fatal(strformat("in reopt, ending index %d exceeds the number of models (%d)", iend, M.Nref));

  const BVec<std::string> names = M.ref[1].names;
  Vec chi(1, M.Nref);
  // Models outside the range are scored once as they stand, so that the ranking of the
  // multi-model file holds real values for every model.
  if (istart > 1 || iend < M.Nref) {
    // The source parameters are restored after each scoring, so every model outside the range is
    // scored from the same sources and the re-optimisation starts from them too.
    const Mat saved_src = TWsrc.srcparms;
    for (int i = 1; i <= M.Nref; ++i) {
      if (i >= istart && i <= iend) continue;
      int ndim = 0, ngv = 0, nsv = 0;
      storage_init(names, M.refv, M.ref[i].p, ndim, ngv, nsv);
      Mat src = TWsrc.srcparms;
      set_start_model();
      chi[i] = calc_chi(names, M.ref[i].p, TWsrc.srcID, src);
      storage_clear();
      TWsrc.srcparms = saved_src;
    }
  }

  const std::string path = outbase + ".dat";
  // A run starting at model 1 truncates the file, and a later start appends, so a split run builds
  // one file.
  OutFile fp(path, istart == 1 ? "w" : "a", "could not open reopt output file");
  qprintf(istart == 1 ? "Writing reopt results to file %s\n" : "Appending reopt results to file %s\n", path.c_str());
  for (int i = istart; i <= iend; ++i) {
    if (chatty()) qprintf("Re-optimizing model %d/%d\n", i, M.Nref);
    // Each model is optimised alone, as a one-model set in every pass.
    BVec<Mat> one(1, 1);
    one[1] = M.ref[i].p;
    optimization_run(names, M.refv, one, 1, 1, true, [](int r, int niter) {
      if (chatty()) print_progress(r, niter);
    });
    chi[i] = TSstore.chi[kChiTot];
    M.ref[i].p = one[1];
    writebest(fp, names, M.ref[i].p);
    // Flushed after each model, so finished results are on disk even if a later model fails.
    fp.flush();
  }
  fp.close();
  // The .startN file ranks all Nref models by chi, including those scored as they stood above.
  writestartN(outbase + ".startN", names, M.refv, model_tensor(), chi, M.Nref);
}

// ---- randomize ----

namespace {
constexpr int kMaxRedraws = 1000;
}

void randomize(const WordArray& words) {
  require_model();
  start_command_run();
  ModelSet& M = TWref;
  // Argument order: runs, output base, lpmode (default 0), optflag (default 1) and the chi cut
  // maxchi (default 1e20).
  const int N = words.signed_count(1, "number of runs");
  const std::string outbase = words[2];
  const int lpmode = words.own_count() > 3 ? words.int_value(3) : 0;
  const int optflag = words.own_count() > 4 ? words.int_value(4) : 1;
  const double maxchi = words.own_count() > 5 ? words.real(5) : 1e20;
  if (N < 1) fatal("in randomize, the number of runs must be >= 1");

  // Ranges of the varied parameters, in component-then-parameter order.
  struct Range {
    int i, k;
    double lo, hi;
  };
  std::vector<Range> ranges;
  for (int i = 1; i <= M.Ngal; ++i)
    for (int k = 1; k <= 10; ++k) {
      if (M.refv[i][k] == 0) continue;
      qprintf("Enter lo, hi for p[%d][%d]:\n", i, k);
      WordArray w;
      if (!myread(QVMstdin, w) || w.own_count() < 2) fatal("too few inputs");
      ranges.push_back({i, k, w.real(0), w.real(1)});
    }
  const int nv = static_cast<int>(ranges.size());

  const LensModel kept = M.ref[1];
  const Mat kept_src = TWsrc.srcparms;
  IMat vary = M.refv;
  // With optflag 0 no parameter is varied, so each drawn model is kept as it was drawn.
  if (optflag == 0) vary.fill(0);

  // When optimising, nv+1 random models form the starting simplex; for example, 3 varied
  // parameters give 4 models. The model set is replaced by these copies of the first model.
  M.Nref = optflag != 0 ? nv + 1 : 1;
  M.ref.reset(1, M.Nref);
  for (int m = 1; m <= M.Nref; ++m) M.ref[m] = kept;

  const std::string path = outbase + ".dat";
  OutFile fp(path, "w", "could not open randomize output file");
  qprintf("Writing randomize results to file %s\n", path.c_str());
  BVec<Mat> runs(1, N), runsrc(1, N);
  Mat runchi(1, N, 0, 8);
  Vec tot(1, N);
  int best = 1;
  double bestchi = 1e18;
  // Draws come from settings.seed, so the same seed repeats the same runs.
  RandomStream draws(settings.seed);
  const BVec<std::string>& names = kept.names;
  const int nm = M.Nref;

  for (int j = 1; j <= N; ++j) {
    if (settings.verbose <= 1 || j % 100 == 0) qprintf("Randomization #%d/%d\n", j, N);
    if (chatty()) qprintf("Setting up random simplex\n");
    for (int m = 1; m <= nm; ++m) {
      Mat& p = M.ref[m].p;
      for (int tries = 0;; ++tries) {
        if (tries >= kMaxRedraws)
          fatal(strformat("in randomize, every one of %d drawn models had a negative mass (check the ranges of b)",
                          kMaxRedraws));
        // Resetting to the kept model first leaves every parameter without a range at its kept
        // value.
        p = kept.p;
        // Each varied parameter is set to lo + draw*(hi-lo); for example, lo 0.5, hi 1.5 and a
        // draw of 0.25 give 0.75.
        for (const Range& r : ranges) p[r.i][r.k] = r.lo + ran2(draws) * (r.hi - r.lo);
        if (lpmode != 0) {
          // auto_parms runs with this command's linparms mode and with gridflag 0; both settings
          // are restored afterwards.
          const int lp = settings.linparms, gf = settings.gridflag;
          settings.linparms = lpmode;
          settings.gridflag = 0;
          auto_parms(p);
          settings.linparms = lp;
          settings.gridflag = gf;
        }
        bool negative = false;
        // The redraw happens only under nobflip, when any component's first parameter is negative.
        if (settings.nobflip)
          for (int i = 1; i <= M.Ngal; ++i)
            if (p[i][1] < 0) negative = true;
        if (!negative) break;
        if (chatty()) qprintf("Oops, model has negative mass.\n");
      }
    }
    // Each run starts from the kept source parameters rather than those the previous run left.
    TWsrc.srcparms = kept_src;
    if (chatty()) qprintf("Optimizing\n");
    BVec<Mat> models = model_tensor();
    optimization_run(names, vary, models, nm, 1, false, [j, N](int r, int niter) {
      if (chatty())
        qprintf("Ran #%d/%d, opt #%d/%d: %4d func evals, chisq %e\n", j, N, r, settings.restart, niter,
                TSstore.chi[kChiTot]);
    });
    M.ref[1].p = models[1];
    runs[j] = models[1];
    runsrc[j] = TWsrc.srcparms;
    for (int c = 0; c < kChiSlots; ++c) runchi[j][c] = TSstore.chi[c];
    tot[j] = TSstore.chi[kChiTot];
    // Only runs under maxchi go into the .dat file, but .startN lists all N runs.
    if (tot[j] < maxchi) {
      writebest(fp, names, runs[j]);
      fp.flush();
    }
    // The comparison is strict, so on a tie the earliest run stays best.
    if (tot[j] < bestchi) {
      bestchi = tot[j];
      best = j;
    }
  }
  fp.close();
  writestartN(outbase + ".startN", names, M.refv, runs, tot, N);

  const std::string bpath = outbase + ".best";
  WholeFile bf(bpath, "could not open randomize best file");
  qprintf("Writing best randomize model to file %s\n", bpath.c_str());
  int ndim = 0, ngv = 0, nsv = 0;
  // The best run is scored again, with its own sources, before it is written, so the stores hold
  // its state rather than that of the last run.
  storage_init(names, M.refv, runs[best], ndim, ngv, nsv);
  TWsrc.srcparms = runsrc[best];
  Mat src = runsrc[best];
  calc_chi(names, runs[best], TWsrc.srcID, src);
  storage_clear();
  writebest(bf, names, runs[best]);
  bf.commit();
  writestart(outbase + ".start", names, M.refv, runs[best]);
}

