// Markov chain Monte Carlo over the varied parameters (MCMCset, MCMCrun): Metropolis chains,
// adaptive proposals, step-scale tuning and the Gelman-Rubin test.
#include "fit/mcmc.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/stat.h>

#include "core/lens_model.h"
#include "core/sources.h"
#include "fit/batchfit.h"
#include "fit/fit_data.h"
#include "fit/store.h"
#include "io/outfile.h"
#include "io/qvmfile.h"
#include "io/scratch_records.h"
#include "models/evaluator.h"
#include "numeric/linalg.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"

MCMCControl MCctl;
MCMCRun MCrun;

const char* const kMCkeywords[15] = {"",         "Nchain",  "spread",   "stopcrit", "stepfac",
                                     "Ncheck",   "Nwrite",  "tempfiles", "minsteps", "maxsteps",
                                     "dumbfrac", "Ndyn",    "subsamp",  "hinchain", "chiweight"};

namespace {
// Where each coordinate comes from: component (gal > 0) or source (gal < 0, -index) and
// parameter; h has gal 0.
struct CoordRef {
  int gal = 0, parm = 0;
};
std::vector<CoordRef> coords;  // [0..n-1] for coordinates 1..n

double objective_value(Vec& x) {
  return MCrun.objective ? MCrun.objective(x) : tryparms(x);
}

void build_coords() {
  const ModelStore& S = TSstore;
  coords.clear();
  for (int i = 1; i <= S.ngal; ++i)
    for (int k = 1; k <= 10; ++k)
      if (S.gvary[i][k] != 0) coords.push_back({i, k});
  for (int s = 1; s <= S.nsrc; ++s)
    for (int k = 4; k <= 8; ++k)
      if (S.svary[s][k] != 0) coords.push_back({-s, k});
  if (MCrun.MChinchain == 1) coords.push_back({0, 0});
}

// Loads coordinates into the trial model of the store (fixed values from the reference).
void load_trial(const double* pt) {
  ModelStore& S = TSstore;
  for (int i = 1; i <= S.ngal; ++i)
    for (int k = 1; k <= 10; ++k) S.gtry[i][k] = S.gref[i][k];
  for (int s = 1; s <= S.nsrc; ++s)
    for (int k = 1; k <= 8; ++k) S.stry[s][k] = S.sref[s][k];
  for (size_t j = 0; j < coords.size(); ++j) {
    const CoordRef& c = coords[j];
    if (c.gal > 0)
      S.gtry[c.gal][c.parm] = pt[j];
    else if (c.gal < 0)
      S.stry[-c.gal][c.parm] = pt[j];
  }
}

void write_row_text(FILE* f, const double* pt, int n, double h, double chi, int flag) {
  for (int k = 0; k < n; ++k) std::fprintf(f, " %e", pt[k]);
  std::fprintf(f, " %e %e %d\n", h, chi, flag);
}

void print_matrix(const char* title, const Mat& m, int n) {
  if (quietflag || settings.verbose > 1) return;
  qprintf("%s", title);
  for (int k = 1; k <= n; ++k) {
    for (int l = 1; l <= n; ++l) qprintf(" %13.6e", m[k][l]);
    qprintf("\n");
  }
}

// Running sums of every point of every chain.
struct ChainSums {
  int nchain = 0, n = 0;
  std::vector<double> S, Q;  // [k * nchain + c] for coordinate k (0-based), chain c (0-based)
  Vec T;                     // [1..n]
  Mat P;                     // [1..n][1..n]
  double N = 0;
  void reset(int nc, int nn) {
    nchain = nc;
    n = nn;
    S.assign(static_cast<size_t>(nn) * nc, 0.0);
    Q.assign(static_cast<size_t>(nn) * nc, 0.0);
    T.reset(1, std::max(nn, 1));
    P.reset(1, std::max(nn, 1), 1, std::max(nn, 1));
    N = 0;
  }
  void add(int c, const Vec& x) {
    for (int k = 1; k <= n; ++k) {
      const double v = x[k];
      S[(k - 1) * nchain + (c - 1)] += v;
      Q[(k - 1) * nchain + (c - 1)] += v * v;
      T[k] += v;
      double* Pk = P[k].data();
      for (int l = 1; l <= n; ++l) Pk[l - 1] += v * x[l];
    }
    N += 1;
  }
};

// Proposal covariance of mode 2 from the sums, factored; the diagonal of standard
// deviations when the factorisation fails.
void proposal_factor(const ChainSums& cs, const char* title) {
  const int n = cs.n;
  Mat& L = MCrun.MCchol;
  const double N = cs.N;
  for (int k = 1; k <= n; ++k)
    for (int l = 1; l <= n; ++l) L[k][l] = cs.P[k][l] / N - cs.T[k] * cs.T[l] / (N * N);
  print_matrix(title, L, n);
  if (!cov2chol(n, L)) {
    for (int k = 1; k <= n; ++k)
      for (int l = 1; l <= n; ++l) L[k][l] = 0;
    for (int k = 1; k <= n; ++k) {
      const double v = cs.P[k][k] / N - cs.T[k] * cs.T[k] / (N * N);
      L[k][k] = std::sqrt(std::max(v, 0.0));
    }
  }
}

// True when h lies inside the prior of the chains' h coordinate: h > 0 (and finite).
bool h_in_prior(double h) { return h > 0 && h < std::numeric_limits<double>::infinity(); }

// The acceptance rule shared by the step forms: q has been proposed. A proposal outside
// the prior (h <= 0 while h is a coordinate) is refused unseen: the chain keeps its point.
void accept_or_stay(Vec& x, double& h, double& chi, int& flag) {
  MCMCRun& R = MCrun;
  const int n = R.MCnvary;
  if (R.MChinchain == 1 && !h_in_prior(R.MCq[n])) {
    flag = 0;
    return;
  }
  double hnew = 0;
  const double chinew = mcmc_chider(R.MCq, hnew);
  bool take;
  if (chi >= chinew) {
    take = true;
    flag = 1;
  } else {
    const double u = ran2(R.MCrseed);
    const double a = std::exp(-(chinew - chi) / 2);
    take = u < a;
    flag = take ? 2 : 0;
  }
  if (take) {
    for (int k = 1; k <= n; ++k) x[k] = R.MCq[k];
    h = hnew;
    chi = chinew;
  }
}

// Evaluates a chain point again for what its fit leaves in the trial model (the fitted
// sources); the trace holds the chains' own evaluations only.
void fit_sample(Vec& x) {
  struct TracePause {
    FILE* trace = TSrun.chifile;
    TracePause() { TSrun.chifile = nullptr; }
    ~TracePause() { TSrun.chifile = trace; }
  } pause;
  double h = 0;
  mcmc_chider(x, h);
}

struct ChiFileCloser {
  ~ChiFileCloser() { drop_chi_trace(); }
};

}  // namespace

long mcmc_stored_rows(int c) {
  const int width = MCrun.MCnvary + 3;
  if (c < 1 || c >= static_cast<int>(MCrun.MCallpts.size())) return 0;
  return static_cast<long>(MCrun.MCallpts[c].size() / width);
}

// ---- run state ----

void mcmc_init() {
  MCMCRun& R = MCrun;
  const SamplerObjective keep = R.objective;
  R = MCMCRun();
  R.objective = keep;
  R.MChinchain = read_integer(MCctl.MCparms[13]) == 1 ? 1 : 0;
  R.MCnvaryg = TSstore.ngvary;
  R.MCnvarys = TSstore.nsvary;
  R.MCnvary = TSstore.ndim;
  R.saved_hval = settings.hval;
  R.saved_hvale = settings.hvale;
  if (R.MChinchain == 1) {
    R.MCnvary += 1;
    R.MChprior[0] = settings.hval;
    R.MChprior[1] = settings.hval * settings.hval * settings.hvale;
    if (std::fabs(settings.hvale) < 1e-8) fatal("MCMC cannot use hinchain feature with hvale=0");
    if (!h_in_prior(settings.hval)) fatal("MCMC cannot use hinchain feature with hval<=0");
  }
  const int n = std::max(R.MCnvary, 1);
  R.MCdumb.reset(1, n);
  R.MCchol.reset(1, n, 1, n);
  R.MCq.reset(1, n);
  R.MCwork.reset(1, n);
  R.MCstep = 1.0;
  R.MCfileflag = read_integer(MCctl.MCparms[7]) != 0 ? 1 : 0;
  // The in-memory store starts empty; mcmc_run gives it its chains once Nchain is checked.
  build_coords();
  R.active = true;
}

void mcmc_clear() {
  MCMCRun& R = MCrun;
  if (!R.active) return;
  settings.hval = R.saved_hval;
  settings.hvale = R.saved_hvale;
  const SamplerObjective keep = R.objective;
  R = MCMCRun();
  R.objective = keep;
  coords.clear();
}

// ---- one point, one row ----

double mcmc_chider(Vec& q, double& h) {
  MCMCRun& R = MCrun;
  if (R.MChinchain == 1) {
    settings.hval = q[R.MCnvary];
    settings.hvale = 0;
  }
  double chi = objective_value(q) * MCctl.MCparms[14];
  h = (TSobs.Nsrcobs >= 1 && TSobs.srcmod.hi() >= 1) ? TSobs.srcmod[1].h : settings.hval;
  if (R.MChinchain == 1) {
    const double d = (settings.hval - R.MChprior[0]) / R.MChprior[1];
    chi += d * d;
  }
  return chi;
}

void mcmc_write1(FILE* stream, const Vec& point, const char* text) {
  for (int k = 1; k <= MCrun.MCnvary; ++k) std::fprintf(stream, " %e", point[k]);
  if (text) std::fprintf(stream, " %s", text);
  std::fprintf(stream, "\n");
  std::fflush(stream);
}

void mcmc_write2(int chain, FILE* stream, const Vec& point, int flag, double h, double chi) {
  MCMCRun& R = MCrun;
  const int n = R.MCnvary;
  if (chain == 0 || R.MCfileflag != 0) {
    write_row_text(stream, point.data(), n, h, chi, flag);
    std::fflush(stream);
    return;
  }
  if (chain >= static_cast<int>(R.MCallpts.size())) R.MCallpts.resize(chain + 1);
  std::vector<double>& rows = R.MCallpts[chain];
  for (int k = 1; k <= n; ++k) rows.push_back(point[k]);
  rows.push_back(h);
  rows.push_back(chi);
  rows.push_back(flag);
}

// ---- steps ----

void mcmc_step(Vec& x, double& h, double& chi, int& flag) {
  switch (MCctl.MCmode) {
    case 1:
      mcmc_step_dumb(x, h, chi, flag);
      return;
    case 2:
      mcmc_step_adapt(x, h, chi, flag);
      return;
    case 3:
      mcmc_step_hybrid(x, h, chi, flag);
      return;
    default:
      fatal("unknown MCMC mode");
  }
}

void mcmc_step_dumb(Vec& x, double& h, double& chi, int& flag) {
  MCMCRun& R = MCrun;
  for (int k = 1; k <= R.MCnvary; ++k) R.MCq[k] = x[k] + gasdev(R.MCgseed) * R.MCdumb[k] * R.MCstep;
  accept_or_stay(x, h, chi, flag);
}

void mcmc_step_adapt(Vec& x, double& h, double& chi, int& flag) {
  MCMCRun& R = MCrun;
  const int n = R.MCnvary;
  const double u = ran2(R.MCrseed);
  if (u >= R.dumbfrac) {
    gasvec(R.MCgseed, n, R.MCchol, R.MCwork, R.MCq);
    for (int k = 1; k <= n; ++k) R.MCq[k] = x[k] + R.MCstep * R.MCq[k];
  } else {
    for (int k = 1; k <= n; ++k) R.MCq[k] = x[k] + gasdev(R.MCgseed) * R.MCdumb[k];
  }
  accept_or_stay(x, h, chi, flag);
}

void mcmc_step_hybrid(Vec&, double&, double&, int&) { fatal("MCMC hybrid steps are not currently implemented"); }

// ---- tests on sums ----

GelmanRubin gelman_rubin(int nchain, long s, const double* S, const double* Q) {
  GelmanRubin g;
  if (s < 2 || nchain < 2) {
    g.W = g.B = g.V = g.Rhat = std::numeric_limits<double>::quiet_NaN();
    return g;
  }
  const double np = static_cast<double>(s + 1), sd = static_cast<double>(s);
  double w = 0, mm = 0, m2 = 0;
  for (int c = 0; c < nchain; ++c) {
    const double mean = S[c] / np, msq = Q[c] / np;
    w += (msq - mean * mean) * sd / (sd - 1);
    mm += mean;
    m2 += mean * mean;
  }
  g.W = w / nchain;
  mm /= nchain;
  m2 /= nchain;
  g.B = nchain * sd / (nchain - 1) * (m2 - mm * mm);
  g.V = g.W * (sd - 1) / sd + g.B / sd;
  g.Rhat = std::sqrt(g.V / g.W);
  return g;
}

bool mcmc_tune_scale(double rate, double stepfac, double& scale, int& inrange) {
  if (rate < 0.25) {
    scale /= stepfac;
  } else if (rate > 0.75) {
    scale *= stepfac;
  } else if (++inrange >= 10) {
    scale *= stepfac;
    inrange = 0;
    return true;
  }
  return false;
}

// ---- the run ----

namespace {

// The run's controls as read from the MCMCset values, checked.
struct ChainControls {
  long Nchain_l = 0;
  int Nchain = 0;
  double spread = 0, stopcrit = 0, stepfac = 0, maxsteps = 0;
  long Ncheck = 0, Nwrite = 0, minsteps = 0, subsamp = 0;
};

ChainControls read_controls(int n) {
  const MCMCRun& R = MCrun;
  const double* P = MCctl.MCparms;
  ChainControls k;
  k.Nchain_l = read_integer(P[1]);
  k.spread = P[2];
  k.stopcrit = P[3];
  k.stepfac = P[4];
  k.Ncheck = read_integer(P[5]);
  k.Nwrite = read_integer(P[6]);
  k.minsteps = read_integer(P[8]);
  k.maxsteps = P[9];
  k.subsamp = read_integer(P[12]);
  if (k.Nchain_l <= 1) fatal("MCMC requires multiple chains");
  if (k.Nchain_l <= n) fatal("MCMC requires more chains than variables");
  if (k.Nchain_l > kMCMaxChains) fatal(strformat("MCMC requires Nchain of at most %ld", kMCMaxChains));
  if (k.subsamp >= 1 && R.MCfileflag != 0) fatal("MCMC: subsampling currentl requires tempfiles=0");
  if (k.Ncheck < 1) fatal("MCMC requires Ncheck of at least 1");
  if (k.Nwrite < 1) fatal("MCMC requires Nwrite of at least 1");
  if (!(k.stepfac > 0)) fatal("MCMC requires a positive stepfac");
  k.Nchain = static_cast<int>(k.Nchain_l);
  return k;
}

// Everything the chains carry from step to step: the points, their h and chi-squared, the
// running sums, the chain files (or the in-memory store) and the acceptance counts.
struct ChainState {
  int n = 0, Nchain = 0;
  BVec<Vec> x;
  Vec hc, chic;
  ChainSums sums;
  // Each chain file is read back once, and used only when it holds exactly what this run
  // wrote into it.
  std::vector<ScratchRecords> chainfile;
  long tries = 0, accepted = 0, S = 0;
  int inrange = 0;
  ChainState(int nvary, int nchain)
      : n(nvary), Nchain(nchain), x(1, nchain), hc(1, nchain), chic(1, nchain), chainfile(nchain + 1) {}
  ChainState(const ChainState&) = delete;
  ChainState& operator=(const ChainState&) = delete;
};

void open_chain_store(ChainState& st, const std::string& outbase) {
  MCMCRun& R = MCrun;
  if (R.MCfileflag != 0) {
    for (int c = 1; c <= st.Nchain; ++c)
      st.chainfile[c] = ScratchRecords(strformat("%s-%d.tmp", outbase.c_str(), c),
                                       "could not open mcmc temp file for writing", false);
  } else if (static_cast<int>(R.MCallpts.size()) < st.Nchain + 1) {
    R.MCallpts.resize(st.Nchain + 1);
  }
}

// Step sizes of the simple proposal: the parameters' step sizes, a tenth of the prior
// width for h.
void set_step_sizes(int n) {
  MCMCRun& R = MCrun;
  for (int j = 1; j <= n; ++j) {
    const CoordRef& c = coords[j - 1];
    if (c.gal > 0)
      R.MCdumb[j] = TWstep.pstep[c.gal][c.parm];
    else if (c.gal < 0)
      R.MCdumb[j] = TWstep.pstep[TWstep.ngal - c.gal][c.parm];
    else
      R.MCdumb[j] = 0.1 * R.MChprior[1];
  }
}

// The starting h of chain c: the prior's centre for chain 1, drawn about it with the given
// width for the others, and drawn again while it lies outside the prior (h <= 0).
double start_h(int c, double width) {
  MCMCRun& R = MCrun;
  constexpr int kStartDraws = 1000;
  const double h0 = R.MChprior[0];
  if (c == 1 && h_in_prior(h0)) return h0;
  if (c > 1)
    for (int t = 0; t < kStartDraws; ++t) {
      const double h = h0 + width * gasdev(R.MCgseed);
      if (h_in_prior(h)) return h;
    }
  fatal(strformat("MCMC could not start chain %d with h above 0 (hval %g, spread of h %g)", c, h0, width));
}

// Starting points: the given models first, then scattered about model 1 by spread.
void start_chains(ChainState& st, const BVec<Mat>& models, int m, double spread) {
  MCMCRun& R = MCrun;
  const int n = st.n;
  if (TSrun.chifile) std::fprintf(TSrun.chifile, "MCMC: starting models\n");
  for (int c = 1; c <= st.Nchain; ++c) {
    st.x[c].reset(1, std::max(n, 1));
    Vec& xc = st.x[c];
    for (int j = 1; j <= n; ++j) {
      const CoordRef& cr = coords[j - 1];
      if (cr.gal > 0) {
        xc[j] = c <= m ? models[c][cr.gal][cr.parm]
                       : models[1][cr.gal][cr.parm] + spread * R.MCdumb[j] * gasdev(R.MCgseed);
      } else if (cr.gal < 0) {
        xc[j] = TSstore.sref[-cr.gal][cr.parm] + spread * R.MCdumb[j] * gasdev(R.MCgseed);
      } else {
        xc[j] = start_h(c, spread * R.MCdumb[j]);
      }
    }
    for (int j = 1; j <= n; ++j) R.MCq[j] = xc[j];
    st.chic[c] = mcmc_chider(R.MCq, st.hc[c]);
    for (int j = 1; j <= n; ++j) xc[j] = R.MCq[j];
    mcmc_write2(c, st.chainfile[c].out(), xc, -1, st.hc[c], st.chic[c]);
    st.chainfile[c].out().flush();
    if (TSrun.chifile) mcmc_write1(TSrun.chifile, xc, nullptr);
    st.sums.add(c, xc);
  }
}

// The check every Ncheck steps: convergence (from minsteps on), the acceptance rate and
// the scale of the steps; true when the chains have converged with a fair acceptance rate.
bool check_chains(ChainState& st, const ChainControls& k, long s, double stepfac) {
  MCMCRun& R = MCrun;
  const bool talk1 = !quietflag && settings.verbose <= 1;
  const bool talk2 = !quietflag && settings.verbose <= 2;
  bool conv = false;
  if (s >= k.minsteps) {
    conv = true;
    if (TSrun.chifile) std::fprintf(TSrun.chifile, "MCMC: convergence check [within,between,posterior,Rhat]\n");
    for (int q = 1; q <= st.n; ++q) {
      const size_t off = static_cast<size_t>(q - 1) * st.Nchain;
      const GelmanRubin g = gelman_rubin(st.Nchain, s, &st.sums.S[off], &st.sums.Q[off]);
      if (!(k.stopcrit > g.Rhat)) conv = false;
      if (TSrun.chifile) std::fprintf(TSrun.chifile, "  %e %e %e %e\n", g.W, g.B, g.V, g.Rhat);
      if (talk2) qprintf("MCMC convergencec check: %d %f %f %f %f (%d)\n", q, g.W, g.B, g.V, g.Rhat, conv ? 1 : 0);
    }
  }
  const double rate = static_cast<double>(st.accepted) / static_cast<double>(st.tries);
  const bool stop = conv && rate > 0.25;
  if (mcmc_tune_scale(rate, stepfac, R.MCstep, st.inrange) && talk1) qprintf("MCMC: trying increased scale\n");
  if (talk1) qprintf("MCMC: acceptance rate %f, scale %f\n", rate, R.MCstep);
  st.tries = st.accepted = 0;
  if (MCctl.MCmode == 2) proposal_factor(st.sums, "MCMC: updated covariance matrix\n");
  return stop;
}

// Step s of every chain; true when the run stops after it.
bool chain_step(ChainState& st, const ChainControls& k, long s, double stepfac) {
  const bool talk2 = !quietflag && settings.verbose <= 2;
  if (talk2 && s % k.Ncheck == 0) qprintf("MCMC: step %ld\n", s);
  for (int c = 1; c <= st.Nchain; ++c) {
    int flag = 0;
    mcmc_step(st.x[c], st.hc[c], st.chic[c], flag);
    if (s % k.Nwrite == 0) {
      mcmc_write2(c, st.chainfile[c].out(), st.x[c], flag, st.hc[c], st.chic[c]);
      st.chainfile[c].out().flush();
    }
    if (flag > 0) ++st.accepted;
    st.sums.add(c, st.x[c]);
  }
  st.tries += st.Nchain;
  st.S = s;
  const bool stop = s % k.Ncheck == 0 && check_chains(st, k, s, stepfac);
  return stop && (k.Nchain_l * s) / 2 > k.minsteps;
}

// ---- the earlier files of an append ----

// The lens blocks an earlier result file holds: the sample count and the last line of each
// whole block, and what is wrong with the first block that is not whole (empty: none).
struct EarlierBlocks {
  std::string path;
  std::vector<long> samples, last_line;
  long preamble = 0;  // the lines before the first block
  std::string fault;
};

// The lines of a file's text one after another, counted from 1.
class LineCursor {
 public:
  explicit LineCursor(const std::string& text) : text_(text) {}
  bool end() const { return at_ >= text_.size(); }
  // The next line, without its newline (nor a carriage return before it); `cut` tells a
  // last line that has none.
  std::string next() {
    const size_t nl = text_.find('\n', at_);
    size_t stop = nl == std::string::npos ? text_.size() : nl;
    if (nl != std::string::npos && stop > at_ && text_[stop - 1] == '\r') --stop;
    std::string line = text_.substr(at_, stop - at_);
    cut_ = nl == std::string::npos;
    at_ = cut_ ? text_.size() : nl + 1;
    ++lineno_;
    return line;
  }
  bool cut() const { return cut_; }
  long line() const { return lineno_; }

 private:
  const std::string& text_;
  size_t at_ = 0;
  long lineno_ = 0;
  bool cut_ = false;
};

const char* const kLensMarker = "# new lens";

// The blank-separated words of a line.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
    const size_t stop = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, stop - at));
    at = stop;
  }
  return words;
}

// The number of words of a line that are all numbers, or 0.
size_t numeric_words(const std::string& line) {
  const std::vector<std::string> words = words_of(line);
  for (const std::string& w : words) {
    char* end = nullptr;
    std::strtod(w.c_str(), &end);
    if (end != w.c_str() + w.size()) return 0;
  }
  return words.size();
}

// A line of `want` nonnegative integers (0: any number of at least one) into v.
bool integer_line(const std::string& line, size_t want, std::vector<long>& v) {
  v.clear();
  for (const std::string& w : words_of(line)) {
    if (w.find_first_not_of("0123456789") != std::string::npos || w.size() > 18) return false;
    v.push_back(std::strtol(w.c_str(), nullptr, 10));
  }
  return want == 0 ? !v.empty() : v.size() == want;
}

// A file's block reader: a block begins with the marker line, and each reader takes one
// block's lines. Every line must end in a newline: one that does not is the end of a cut
// file.
struct BlockReader {
  EarlierBlocks& out;
  LineCursor cur;
  int block = 0;
  std::string pending;  // a line read ahead (the next block's marker), or empty
  bool have_pending = false;
  BlockReader(EarlierBlocks& o, const std::string& text) : out(o), cur(text) {}
  // The next line of the file, false at its end or when it is cut (the fault is set).
  bool next(std::string& line) {
    if (have_pending) {
      line = pending;
      have_pending = false;
      return true;
    }
    if (cur.end()) return false;
    line = cur.next();
    if (cur.cut()) {
      fail(block == 0 ? strformat("ends inside its line %ld, which has no newline (the file was cut)", cur.line())
                      : strformat("ends inside lens block %d: its line %ld has no newline (the file was cut)", block,
                                  cur.line()));
      return false;
    }
    return true;
  }
  // The next line of a block that needs one: at the end of the file the block ends
  // inside (`where` tells where).
  bool more(std::string& line, const std::string& where) {
    if (next(line)) return true;
    fail(strformat("ends inside lens block %d, %s", block, where.c_str()));
    return false;
  }
  void push_back(const std::string& line) {
    pending = line;
    have_pending = true;
  }
  void fail(const std::string& what) {
    if (out.fault.empty()) out.fault = what;
  }
  // Starts the next block at its marker `line`. The lines before the first marker (files
  // of a run that wrote new files, or the user's own lines) stay as they are; false when
  // no block follows them.
  bool start(std::string& line) {
    if (block == 0) {
      while (line != kLensMarker)
        if (!next(line)) {
          out.preamble = cur.line() - (cur.cut() ? 1 : 0);
          return false;
        }
      out.preamble = cur.line() - 1;
    }
    if (line != kLensMarker) {
      fail(strformat("holds line %ld, which neither continues lens block %d nor starts a new one", cur.line(),
                     block));
      return false;
    }
    ++block;
    return true;
  }
  void whole(long samples) {
    out.samples.push_back(samples);
    out.last_line.push_back(have_pending ? cur.line() - 1 : cur.line());
  }
};

// outbase-p.dat: per block its count line, then that many rows of numbers of one length.
void read_point_blocks(BlockReader& r) {
  std::string line;
  std::vector<long> k;
  while (r.next(line)) {
    if (!r.start(line) || !r.more(line, "before its row count")) return;
    if (!integer_line(line, 1, k))
      return r.fail(strformat("holds line %ld where lens block %d has its row count", r.cur.line(), r.block));
    size_t width = 0;
    for (long row = 1; row <= k[0]; ++row) {
      if (!r.more(line, strformat("after %ld of its %ld rows", row - 1, k[0]))) return;
      const size_t words = numeric_words(line);
      if (words < 3 || (width != 0 && words != width))
        return r.fail(strformat("holds line %ld, which is no whole row of lens block %d", r.cur.line(), r.block));
      width = words;
    }
    r.whole(k[0]);
  }
}

// outbase.dat: per block a blank line, then the samples' reports, each ended by its
// "CHISQ:" line and a blank line.
void read_report_blocks(BlockReader& r) {
  std::string line;
  while (r.next(line)) {
    if (!r.start(line) || !r.more(line, "before its first report")) return;
    if (!line.empty())
      return r.fail(strformat("holds line %ld where lens block %d has a blank line", r.cur.line(), r.block));
    long samples = 0;
    while (r.next(line)) {
      if (line == kLensMarker) {
        r.push_back(line);
        break;
      }
      if (line != "LENS PARMS:")
        return r.fail(strformat("holds line %ld where a report of lens block %d begins", r.cur.line(), r.block));
      int part = 0;  // 0 lens lines, 1 source lines, 2 blank line after CHISQ
      bool done = false;
      while (!done && r.next(line)) {
        if (part == 0 && line == "SOURCE PARMS:") {
          part = 1;
        } else if (part == 1 && line.compare(0, 6, "CHISQ:") == 0) {
          part = 2;
        } else if (part == 2) {
          if (!line.empty())
            return r.fail(strformat("holds line %ld where a report of lens block %d ends", r.cur.line(), r.block));
          done = true;
        } else if (line == kLensMarker || line == "LENS PARMS:" || line.empty()) {
          return r.fail(strformat("holds line %ld inside a report of lens block %d", r.cur.line(), r.block));
        }
      }
      if (!done)
        return r.fail(strformat("ends inside lens block %d, in the report of its sample %ld", r.block, samples + 1));
      ++samples;
    }
    if (!r.out.fault.empty()) return;
    r.whole(samples);
  }
}

// outbase.startN: per block the line of the component and sample counts, the models, and
// one line of ten vary flags per component.
void read_start_blocks(BlockReader& r) {
  std::string line;
  std::vector<long> k, flags;
  while (r.next(line)) {
    if (!r.start(line) || !r.more(line, "before its counts")) return;
    if (!integer_line(line, 0, k) || k.size() < 2 || k.size() > 3)
      return r.fail(strformat("holds line %ld where lens block %d has its counts", r.cur.line(), r.block));
    // The block runs to the next marker; its last lines are the vary flags.
    long lines = 0, flag_lines = 0;
    while (r.next(line)) {
      if (line == kLensMarker) {
        r.push_back(line);
        break;
      }
      ++lines;
      flag_lines = integer_line(line, 10, flags) ? flag_lines + 1 : 0;
    }
    if (!r.out.fault.empty()) return;
    if (flag_lines < k[0] || lines < k[1] + k[0])
      return r.fail(strformat("ends lens block %d before its %ld models and their vary flags are whole", r.block,
                              k[1]));
    r.whole(k[1]);
  }
}

// The text of an earlier file; false when there is none (missing) or it is no regular
// file (a device or pipe, written where it stands and not read back).
bool earlier_text(const std::string& path, std::string& text) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    fatal(strformat("could not read %s: %s", path.c_str(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return false;
  FileHandle in(std::fopen(path.c_str(), "rb"));
  if (!in) fatal(strformat("could not read %s: %s", path.c_str(), std::strerror(errno)));
  char buf[1 << 15];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  if (std::ferror(in)) fatal(strformat("could not read %s: %s", path.c_str(), std::strerror(errno)));
  return true;
}

// Reads the three earlier result files of an append through before anything is written:
// a file that ends inside a row or a block, or files that hold different lens blocks, end
// the program naming the file, with the lines that hold the blocks all three agree on.
void check_earlier_results(const std::string& outbase) {
  EarlierBlocks files[3];
  files[0].path = outbase + "-p.dat";
  files[1].path = outbase + ".dat";
  files[2].path = outbase + ".startN";
  void (*const readers[3])(BlockReader&) = {read_point_blocks, read_report_blocks, read_start_blocks};
  std::string text[3];
  for (int f = 0; f < 3; ++f) {
    struct stat st;
    if (::stat(files[f].path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;  // not read back
  }
  for (int f = 0; f < 3; ++f) {
    if (!earlier_text(files[f].path, text[f])) continue;
    BlockReader r(files[f], text[f]);
    readers[f](r);
  }
  // The blocks all three hold whole and alike.
  size_t agree = std::min({files[0].samples.size(), files[1].samples.size(), files[2].samples.size()});
  for (size_t b = 0; b < agree; ++b)
    if (files[1].samples[b] != files[0].samples[b] || files[2].samples[b] != files[0].samples[b]) agree = b;
  std::string what;
  for (const EarlierBlocks& e : files)
    if (what.empty() && !e.fault.empty()) what = e.path + " " + e.fault;
  for (int f = 1; f < 3 && what.empty(); ++f)
    if (files[f].samples.size() != files[0].samples.size())
      what = strformat("%s holds %zu lens block%s where %s holds %zu (the files are out of step)",
                       files[f].path.c_str(), files[f].samples.size(), files[f].samples.size() == 1 ? "" : "s",
                       files[0].path.c_str(), files[0].samples.size());
  if (what.empty() && agree < files[0].samples.size()) {
    const int f = files[1].samples[agree] != files[0].samples[agree] ? 1 : 2;
    what = strformat("%s holds %ld samples in lens block %zu where %s holds %ld (the files are out of step)",
                     files[f].path.c_str(), files[f].samples[agree], agree + 1, files[0].path.c_str(),
                     files[0].samples[agree]);
  }
  if (what.empty()) return;
  // The advice: the lines to keep of each file (its whole blocks that all three share, and
  // the lines before the blocks), and the block whose lens to run again.
  long keep[3];
  for (int f = 0; f < 3; ++f) keep[f] = agree == 0 ? files[f].preamble : files[f].last_line[agree - 1];
  const std::string held = agree == 0 ? std::string("no lens block is whole in all three")
                                      : strformat("all three hold their first %zu lens block%s whole", agree,
                                                  agree == 1 ? "" : "s");
  const std::string kept =
      keep[0] + keep[1] + keep[2] == 0
          ? std::string("move the three away")
          : strformat("keep the first %ld lines of %s, %ld of %s and %ld of %s%s", keep[0], files[0].path.c_str(),
                      keep[1], files[1].path.c_str(), keep[2], files[2].path.c_str(),
                      agree == 0 ? " (the lines before the blocks)" : "");
  const std::string mend =
      strformat("%s: %s, then run the lens of block %zu and those after it again", held.c_str(), kept.c_str(), agree + 1);
  fatal(strformat("MCMCbatch cannot append: %s; no file was changed, and %s", what.c_str(), mend.c_str()));
}

// The result files of a run: the processed points (-p.dat), the models with their
// chi-squared (.dat) and the models as start files (.startN).
struct ChainResults {
  AppendLock lock;  // held by a run that appends, from before it reads the earlier files
  // An append reads the earlier files through under the lock, before it opens its own.
  struct EarlierCheck {
    EarlierCheck(const std::string& outbase, bool append) {
      if (append) check_earlier_results(outbase);
    }
  } earlier;
  WholeFile pfile, dfile, sfile;
  int n;
  Vec shown;
  // The point of the row written last in this lens's block and the sources its fit gave.
  bool fitted_last = false;
  std::vector<double> last_point, last_sources;
  ChainResults(const std::string& outbase, int nvary, bool append = false)
      : lock(append ? AppendLock(outbase + "-p.dat") : AppendLock()),
        earlier(outbase, append),
        pfile(outbase + "-p.dat", "could not open mcmc output file", true),
        dfile(outbase + ".dat", "could not open mcmc output file", true),
        sfile(outbase + ".startN", "could not open mcmc output file", true),
        n(nvary),
        shown(1, std::max(nvary, 1)) {}

  void emit(const double* r) {
    for (int k = 0; k < n; ++k) shown[k + 1] = r[k];
    if (MCrun.objective) {
      load_trial(r);
    } else {
      // The chains hold continuous values; what is written is processed. The sample's own
      // fit gives the sources of its report: the source reference holds whatever the last
      // fit before the run left in the sources. A repeated point (a step not taken) has the
      // sources of the row before it.
      process_point(shown);
      ModelStore& S = TSstore;
      if (fitted_last && std::equal(r, r + n, last_point.begin())) {
        for (int s = 1; s <= S.nsrc; ++s)
          for (int k = 1; k <= 8; ++k) S.stry[s][k] = last_sources[(s - 1) * 8 + (k - 1)];
      } else {
        fit_sample(shown);
        last_point.assign(r, r + n);
        last_sources.resize(static_cast<size_t>(S.nsrc) * 8);
        for (int s = 1; s <= S.nsrc; ++s)
          for (int k = 1; k <= 8; ++k) last_sources[(s - 1) * 8 + (k - 1)] = S.stry[s][k];
        fitted_last = true;
      }
    }
    write_row_text(pfile, shown.data(), n, r[n], r[n + 1], static_cast<int>(std::lround(r[n + 2])));
    std::fprintf(dfile, "LENS PARMS:\n");
    writep(dfile, TSstore.gname, TSstore.gtry);
    std::fprintf(dfile, "SOURCE PARMS:\n");
    writesrc(dfile, TSstore.sname, TSstore.stry);
    std::fprintf(dfile, "CHISQ: %e\n\n", r[n + 1]);
    writep(sfile, TSstore.gname, TSstore.gtry);
    if (TWref.Ngal > 1) std::fprintf(sfile, "#\n");
  }
};

// Row l (1-based) of chain c from the in-memory store.
const double* stored_row(int c, long l, int width) {
  const std::vector<double>& rows = MCrun.MCallpts[c];
  const size_t at = static_cast<size_t>(l - 1) * width;
  if (at + width > rows.size()) fatal(strformat("MCMC chain %d holds fewer than %ld rows", c, l));
  return &rows[at];
}

// The second half of every chain, read back from the chain files or the store.
void emit_second_halves(ChainState& st, ChainResults& out, long Rr, long H) {
  const MCMCRun& R = MCrun;
  const int width = st.n + 3;
  std::vector<double> row(width);
  const long K = (Rr - H) * st.Nchain;
  std::fprintf(out.pfile, "%ld\n", K);
  std::fprintf(out.sfile, "%d %ld\n", TWref.Ngal, K);
  for (int c = 1; c <= st.Nchain; ++c) {
    FileHandle in;
    if (R.MCfileflag != 0) in = st.chainfile[c].read_back("mcmc", false);
    for (long l = 1; l <= Rr; ++l) {
      if (R.MCfileflag != 0) {
        for (int k = 0; k < width; ++k)
          if (std::fscanf(in, "%lf", &row[k]) != 1)
            fatal(strformat("mcmc temp file of chain %d ends before its row %ld", c, l));
      } else {
        const double* r = stored_row(c, l, width);
        for (int k = 0; k < width; ++k) row[k] = r[k];
      }
      if (l > H) out.emit(row.data());
    }
    in.close();
    st.chainfile[c] = ScratchRecords();  // its bytes are no longer needed
  }
}

// subsamp points drawn per chain from the second halves of the stored chains.
void emit_subsample(const ChainState& st, ChainResults& out, long subsamp, long Rr, long H) {
  MCMCRun& R = MCrun;
  const int width = st.n + 3;
  const long K = Rr >= 1 ? subsamp * st.Nchain : 0;
  std::fprintf(out.pfile, "%ld\n", K);
  std::fprintf(out.sfile, "%d %ld\n", TWref.Ngal, K);
  const long lo = std::max(H, 1L);
  for (long r = 0; r < K; ++r) {
    int c;
    do {
      c = static_cast<int>(st.Nchain * ran2(R.MCsseed)) + 1;
    } while (c < 1 || c > st.Nchain);
    long l;
    if (Rr >= 2) {
      do {
        l = Rr / 2 + static_cast<long>(ran2(R.MCsseed) * Rr * 0.5);
      } while (l < lo || l > Rr);
    } else {
      l = 1;
    }
    out.emit(stored_row(c, l, width));
  }
}

// The result files of runs that append to the earlier ones: they start as copies of the
// earlier files, take the block of each run and replace the earlier files at commit, once
// for a whole batch of lenses. The three are put in place together, so that they always
// hold the same lens blocks.
struct AppendedResults : ChainResults {
  AppendedResults(const std::string& outbase, int nvary) : ChainResults(outbase, nvary, true) {
    pfile.copy_target();
    dfile.copy_target();
    sfile.copy_target();
  }
  void commit() { WholeFile::commit_together({&pfile, &dfile, &sfile}); }
};

// Writes the run's results: into new files of outbase, or as one more block of appended.
void write_results(ChainState& st, const ChainControls& k, const std::string& outbase, AppendedResults* appended) {
  for (int c = 1; c <= st.Nchain; ++c) st.chainfile[c].close();
  qprintf("Processing chains.\n");
  const long Rr = st.S / k.Nwrite, H = Rr / 2;
  std::unique_ptr<ChainResults> own;
  if (!appended) own = std::make_unique<ChainResults>(outbase, st.n);
  ChainResults& out = appended ? *appended : *own;
  out.fitted_last = false;  // a lens's sources are never another lens's
  if (appended) {
    std::fprintf(out.pfile, "# new lens\n");
    std::fprintf(out.dfile, "# new lens\n\n");
    std::fprintf(out.sfile, "# new lens\n");
  }
  if (k.subsamp < 1)
    emit_second_halves(st, out, Rr, H);
  else
    emit_subsample(st, out, k.subsamp, Rr, H);
  for (int i = 1; i <= TSstore.ngal; ++i) {
    for (int q = 1; q <= 10; ++q) std::fprintf(out.sfile, " %d", TSstore.gvary[i][q]);
    std::fprintf(out.sfile, "\n");
  }
  if (!appended) WholeFile::commit_together({&out.pfile, &out.dfile, &out.sfile});
}

// Runs the chains and writes their results (see mcmc_run); appended null: new files.
void run_chains(const BVec<Mat>& models, int m, const std::string& outbase, AppendedResults* appended) {
  MCMCRun& R = MCrun;
  const int n = R.MCnvary;
  const ChainControls k = read_controls(n);

  qprintf("MCMC: running chains\n");
  R.MCrseed.restart(settings.seed);
  R.MCgseed.restart(settings.seed);
  R.MCsseed.restart(settings.seed);
  R.dumbfrac = MCctl.MCparms[10];
  R.MCndyn = static_cast<int>(std::max(-1000000000L, std::min(1000000000L, read_integer(MCctl.MCparms[11]))));
  const double stepfac = k.stepfac < 1 ? 1 / k.stepfac : k.stepfac;

  ChainState st(n, k.Nchain);
  open_chain_store(st, outbase);
  st.sums.reset(k.Nchain, n);
  set_step_sizes(n);
  start_chains(st, models, m, k.spread);
  if (MCctl.MCmode == 2) proposal_factor(st.sums, "MCMC: initial covariance matrix\n");

  for (long s = 1; s < k.maxsteps; ++s)
    if (chain_step(st, k, s, stepfac)) break;

  write_results(st, k, outbase, appended);
}

}  // namespace

void mcmc_run(const BVec<Mat>& models, int m, const std::string& outbase, const char* mode) {
  if (mode[0] != 'a') return run_chains(models, m, outbase, nullptr);
  AppendedResults appended(outbase, MCrun.MCnvary);
  run_chains(models, m, outbase, &appended);
  appended.commit();
}

// ---- commands ----

void MCMCset(const WordArray& words) {
  const int nw = words.own_count();
  MCctl.MCmode = static_cast<int>(std::max(-1000L, std::min(1000L, words.finite_integer(1, "MCMCset"))));
  for (int i = 2; i + 1 < nw; i += 2) {
    int hit = 0;
    for (int k = 1; k <= 14; ++k)
      if (words[i] == kMCkeywords[k]) {
        MCctl.MCparms[k] = words.finite(i + 1, "MCMCset");
        hit = k;
        break;
      }
    if (!hit) refuse(strformat("unknown keyword '%s'", words.c_str(i)), "Warning in MCMCset");
  }
  const double* P = MCctl.MCparms;
  qprintf("MCMC parameters:\n");
  qprintf("Nchain:    %.0f\n", P[1]);
  qprintf("spread:    %f\n", P[2]);
  qprintf("stopcrit:  %f\n", P[3]);
  qprintf("stepfac:   %f\n", P[4]);
  qprintf("Ncheck:    %.0f\n", P[5]);
  qprintf("Nwrite:    %.0f\n", P[6]);
  qprintf("tempfiles: %.0f\n", P[7]);
  qprintf("minsteps:  %.0f\n", P[8]);
  qprintf("maxsteps:  %.0f\n", P[9]);
  if (MCctl.MCmode == 2) qprintf("dumbfrac: %f\n", P[10]);
  if (MCctl.MCmode == 3) qprintf("Ndyn:     %.0f\n", P[11]);
  qprintf("subsamp:   %.0f\n", P[12]);
  qprintf("hinchain:  %.0f\n", P[13]);
  qprintf("chiweight: %f\n", P[14]);
}

namespace {
// Releases what a chain command holds, also when it ends with an error.
struct ChainCommandFrame {
  ChiFileCloser closer;
  ~ChainCommandFrame() {
    storage_clear();
    mcmc_clear();
  }
};

BVec<Mat> model_set_models(int first, int count) {
  BVec<Mat> t(1, count);
  for (int i = 1; i <= count; ++i) {
    const Mat& p = TWref.ref[first + i - 1].p;
    t[i].reset(1, TWgal.NGALMAX, 1, 10);
    for (int g = 1; g <= TWgal.NGALMAX; ++g)
      for (int k = 1; k <= 10; ++k) t[i][g][k] = p[g][k];
  }
  return t;
}
}  // namespace

void MCMCrun(const WordArray& words) {
  require_model();
  start_command_run();
  ChainCommandFrame frame;
  open_chi_trace();
  int ndim = 0, ng = 0, ns = 0;
  storage_init(TWref.ref[1].names, TWref.refv, TWref.ref[1].p, ndim, ng, ns);
  if (MCctl.MCmode == 3) fatal("hybrid mode with parameter derivatives is currently disabled");
  mcmc_init();
  const BVec<Mat> models = model_set_models(1, TWref.Nref);
  mcmc_run(models, TWref.Nref, words[1], "w");
  close_chi_trace();
}

void MCMCbatch(const WordArray& words) {
  const int nw = words.own_count();
  const int runmode = nw > 2 ? static_cast<int>(std::max(-1L, std::min(99L, words.finite_integer(2, "MCMCbatch")))) : 1;
  const std::string outmode = nw > 3 ? words[3] : "new";
  long istart = nw > 4 ? words.finite_integer(4, "MCMCbatch") : 0;
  long iend = nw > 5 ? words.finite_integer(5, "MCMCbatch") : 0;
  if (istart < 1) istart = 1;
  const char* mode;
  if (outmode == "new") {
    mode = "w";
  } else if (outmode == "append") {
    mode = "a";
  } else {
    refuse("unknown value of 'outmode' in MCMCbatch");
    return;
  }
  if (iend <= 0 || iend > TSobs.Nbatdat) iend = TSobs.Nbatdat;
  if (istart > iend) istart = iend + 1;  // no lens to run
  if (TSobs.Nbatdat < 1) {
    if (!quietflag) note("Must load data using batchdata before running MCMCbatch");
    return;
  }
  require_model();
  if ((runmode == 2 || runmode == 3) && TWref.Nref < TSobs.Nbatdat) {
    warning("in MCMCbatch with mode=2 or mode=3, too few input models");
    return;
  }
  start_command_run();
  struct RestoreEntry {
    ~RestoreEntry() {
      if (TSobs.Nbatdat >= 1) use_batch_entry(1);
    }
  } restore_entry;
  ChainCommandFrame frame;
  BVec<Mat> work = model_set_models(1, runmode == 1 ? TWref.Nref : 1);
  int ndim = 0, ng = 0, ns = 0;
  storage_init(TWref.ref[1].names, TWref.refv, TWref.ref[1].p, ndim, ng, ns);
  if (MCctl.MCmode == 3) fatal("hybrid mode with parameter derivatives is currently disabled");
  mcmc_init();
  // Appending, every lens adds its block to one copy of each earlier file, which replaces
  // it when the batch is done: the earlier files stay whole until then.
  std::unique_ptr<AppendedResults> appended;
  if (mode[0] == 'a') appended = std::make_unique<AppendedResults>(words[1], MCrun.MCnvary);
  const int ngal = TWgal.NGALMAX;
  for (int i = static_cast<int>(istart); i <= iend; ++i) {
    qprintf("MCMCbatch lens %d\n", i);
    use_batch_entry(i);
    bool los_step = false;
    if (runmode == 1) {
      work = model_set_models(1, TWref.Nref);
    } else if (runmode == 2 || runmode == 3) {
      // The first lens of a range has no planes of the lens before it to keep.
      const bool same = runmode == 3 && i > istart && !models_differ(TWref.ref[i], TWref.ref[i - 1]);
      work = model_set_models(i, 1);
      if (!same) {
        for (int g = 1; g <= ngal; ++g) TWgal.refon[g] = 1;
        los_step = true;
      }
    } else {
      fatal("unknown mode in MCMCbatch");
    }
    if (los_step) {
      initLOS(TWref.ref[i].z);
      if (LOS.shearmode == 2) {
        if (initmodel(TWref.ref[i].names, work[1], TWref.ref[i].z, 0) > 0)
          fatal("in initmodel called from MCMCbatch");
        initLOSshear();
      }
    }
    ChiFileCloser closer;
    open_chi_trace();
    const std::string base = mode[0] == 'w' ? strformat("%s%d", words.c_str(1), i) : words[1];
    if (MCrun.MCfileflag == 0)
      for (auto& rows : MCrun.MCallpts) rows.clear();
    run_chains(work, runmode == 1 ? TWref.Nref : 1, base, appended.get());
    close_chi_trace();
  }
  if (appended) appended->commit();
}

// ---- help ----

