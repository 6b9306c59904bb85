// Parameter constraints of the fitter: plimits, pbounds, PArange and pmatch, and the
// routines that apply them to every trial model.
#include "fit/constraints.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/lens_model.h"
#include "fit/store.h"
#include "imageplane/source_models.h"
#include "io/qvmfile.h"
#include "models/component.h"
#include "numeric/constants.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"

// Tables and counts of the four constraint kinds. The load commands below append rows to them or
// clear them, and proc_parms, check_parms and the three penalty functions read them for every
// trial model.
ConstraintTables TScons;

// ---- angle folding ----

double wrap_symmetric(double d, double half) {
  // Folds d into (-half, half] by whole periods of 2*half. For example, half 90 and d 200 give
  // ceil(110/180) = 1, so the result is 200 - 180 = 20. For d = -90 the result is +90.
  if (!(half > 0) || !std::isfinite(half)) return d;  // no window (an order of 0)
  const double period = 2 * half;
  return d - period * std::ceil((d - half) / period);
}

// Maps v into [lo, hi) by whole periods of hi - lo, so it needs hi > lo, which PArange checks when
// loading. For example, lo -90, hi 90 and v 100 give floor(190/180) = 1, so the result is -80.
double wrap_range(double v, double lo, double hi) {
  const double period = hi - lo;
  double w = v - period * std::floor((v - lo) / period);
  if (w >= hi) w -= period;  // rounding at the upper edge
  // Guards against floating-point rounding leaving w just below lo.
  if (w < lo) w = lo;
  return w;
}

// Brings a position angle into the closed range [-90, 90] by multiples of 180. For example, -200
// becomes -20 and 270 becomes 90. Values already inside are returned unchanged.
double wrap_pa(double v) {
  if (v < -90) v += 180 * std::ceil((-90 - v) / 180);
  if (v > 90) v -= 180 * std::ceil((v - 90) / 180);
  return v;
}

namespace {

bool is_class(const std::string& name, const char* c) { return name == c; }

int mode_of(double column) {
  // A row with no coordinate word (mode 0) is read in the coordinate form the fitter currently
  // uses, settings.shrcoords.
  const int m = constraint_index(column);
  return m == 0 ? static_cast<int>(settings.shrcoords) : m;
}

// Class name of component i in model 1 of the model set ("" when there is none).
const std::string& model1_class(int i) {
  // A function-local static keeps the returned reference valid after the call.
  static const std::string empty;
  if (TWref.Nref < 1) return empty;
  const auto& names = TWref.ref[1].names;
  return (i >= names.lo() && i <= names.hi()) ? names[i] : empty;
}

// Angle multiplier of parameter iparm of component i: 2, or the multipole order for the
// angle of an "mpole" component.
double angle_order(int i, int iparm, const Mat& g) {
  // For an mpole component, parameter 9 of the trial row gives the order. The class, however, is
  // looked up in model 1, not in the trial model.
  if ((iparm == 4 || iparm == 5) && is_class(model1_class(i), "mpole")) return g[i][9];
  return 2.0;
}

// Converts a pair (4, 5) or (6, 7) of gwork row i between the coordinate forms.
void convert_pair(Mat& w, int i, int first, int mode, double k) {
  // Only a mismatch is converted. A Cartesian row under polar fitting turns (amplitude, angle)
  // into (a cos k*theta, a sin k*theta). For example, 0.2 at 45 degrees with k 2 gives (0, 0.2). A
  // polar row under Cartesian fitting does the reverse: (0, 0.2) gives 0.2 at 45 degrees. Every
  // other combination leaves the pair as it is.
  const double a = w[i][first], b = w[i][first + 1];
  if (mode == 1 && settings.shrcoords == 2) {
    const double th = k * b * kPi / 180.0;
    w[i][first] = a * std::cos(th);
    w[i][first + 1] = a * std::sin(th);
  } else if (mode == 2 && settings.shrcoords == 1) {
    w[i][first] = std::sqrt(a * a + b * b);
    w[i][first + 1] = std::atan2(b, a) * 180.0 / (k * kPi);
  }
}

// A null matrix counts as zero rows, so the loops over it do nothing.
int gal_rows(const Mat* g) { return g ? static_cast<int>(g->rhi()) : 0; }
int src_rows(const Mat* s) { return s ? static_cast<int>(s->rhi()) : 0; }

Mat& work_matrix(const Mat& g) {
  // Reuses the store's work matrix and grows it only when it has too few rows or fewer than 10
  // columns. Callers copy every row 1..ng into it before they read it.
  Mat& w = TSstore.gwork;
  if (w.rhi() < g.rhi() || w.chi() < 10) w.reset(1, g.rhi(), 1, 10);
  return w;
}

// ---- loading ----

struct FileCloser {
  // Lets the unique_ptr close the constraint file when it is reset or leaves scope.
  void operator()(FILE* f) const { std::fclose(f); }
};
using ConstraintFile = std::unique_ptr<FILE, FileCloser>;

// The line of new row r, with at least need own words ("too few <name> entries" else).
void read_row_line(FILE* fp, WordArray& w, int need, const char* name) {
  // Stops the program on end of file as well as on a short line.
  if (!myread(fp, w) || w.own_count() < need) fatal(strformat("too few %s entries", name));
}

// Refuses a row whose index can address nothing: a component index (positive) beyond the
// model's components, a source index (negative) beyond the count limit, or a parameter
// index outside 1..10 (1..8 for a source). Before any model is set the count limit bounds
// the component index, so that constraints may be loaded first; the source tables still
// grow with the data, so a source index is bounded by the limit alone. Rows naming what
// the fitted model lacks are passed over where they are applied. word, when given, is the
// index as the file spells it; source_row marks a source row whatever the sign of igal.
void check_target(const char* name, const std::string& file, int r, double igal, double iparm,
                  const std::string& word = std::string(), bool source_row = false) {
  auto refuse = [&](const std::string& v, const char* what, long lo, long hi) {
    fatal(strformat("in %s, row %d of file %s: %s is not a usable %s (%ld to %ld)", name, r, file.c_str(), v.c_str(),
                    what, lo, hi));
  };
  auto text = [](double v) { return strformat("%.15g", v); };
  // The sign of igal marks a source row. pbounds puts that sign on the term count instead, so it
  // forces a source row through source_row.
  const bool source = source_row || igal < 0;
  // Components are bounded by the model's component count once one exists. Sources are always
  // bounded by kCountLimit.
  const long hi = source ? kCountLimit : (TWgal.NGALMAX > 0 ? TWgal.NGALMAX : kCountLimit);
  // Compared as doubles: the index is converted only once it is known to fit.
  const double a = std::fabs(igal);
  if (!(integer_rule(a) >= 1.0 && integer_rule(a) <= static_cast<double>(hi))) {
    if (!word.empty())  // as the file spells it: a positive number
      refuse(word, source ? "source index" : "component index", 1, hi);
    else if (source)
      refuse(text(igal), "source index", -hi, -1);
    else
      refuse(text(igal), "component index", 1, hi);
  }
  // Sources have 8 parameters and components 10.
  const long np = source ? 8 : 10;
  if (!(integer_rule(iparm) >= 1.0 && integer_rule(iparm) <= static_cast<double>(np)))
    refuse(text(iparm), "parameter index", 1, np);
}

// The reading of a table's coordinate word: "src" negates the index, "cart"/"cartesian"
// gives mode 1, "pol"/"polar" mode 2, anything else mode 0.
void option_word(const std::string& opt, double& index, double& mode) {
  // "src" stores the row with a negative index. The appliers then read -index as the source
  // number.
  if (opt == "src")
    index = -index;
  else if (opt == "cart" || opt == "cartesian")
    mode = 1;
  else if (opt == "pol" || opt == "polar")
    mode = 2;
}

// The steps that the four commands share: help, reset, the file and its count, the new
// rows, the indices to ignore and the appending. first_line sees the file's first line;
// parse(fp, words, row, r) reads new row r; off(row) switches a row off.
template <class Row, class First, class Parse, class Off>
void load_constraints(const WordArray& words, const char* name, BVec<Row>& table, int& count, First first_line,
                      Parse parse, Off off, bool announce_ignored) {
  // A reset empties the table and its count and reads no file.
  if (words[1] == "reset") {
    qprintf("Resetting %s constraints.", name);
    table.clear();
    count = 0;
    return;
  }
  const std::string path = words[1];
  ConstraintFile fp(open_input_or_fail(path, "r", strformat("could not open %s file", name)));
  qprintf("Reading %s from %s\n", name, path.c_str());
  WordArray w;
  // The first word of the first line is the row count. A file that cannot be read at all gives a
  // count of 0.
  const int n = myread(fp.get(), w) ? w.int_value(0) : 0;
  // Runs even for an empty file, so pbounds can read its term maximum from this line.
  first_line(w);
  if (n < 1) {
    warning(strformat("Nothing in %s file.", name));
    return;
  }
  // Rows are stored as they are read, so a count larger than the file holds ends with the
  // short-file error rather than a table of that size.
  std::vector<Row> fresh;
  for (int r = 1; r <= n; ++r) {
    fresh.emplace_back();
    parse(fp.get(), w, fresh.back(), r);
  }
  // Closes the file before the ignore list is handled.
  fp.reset();
  // Later command words name rows to switch off. They count from 1 within this file only. For
  // example, with 3 stored rows and a file of 4, the word 2 switches off what becomes table row 5.
  for (int i = 2; i < words.own_count(); ++i) {
    // Only an index of a new row switches something off; other integers are passed over.
    const long k = usable_integer(name, words[i], "constraint index", -kIntWordLimit, kIntWordLimit);
    if (k < 1 || k > n) continue;
    off(fresh[static_cast<size_t>(k - 1)]);
    if (announce_ignored && !quietflag && settings.verbose <= 2) qprintf("%s: ignoring constraint #%ld\n", name, k);
  }
  // Builds a new table: the old rows first, then the new ones, all moved rather than copied.
  BVec<Row> all(1, count + n);
  for (int r = 1; r <= count; ++r) all[r] = std::move(table[r]);
  for (int r = 1; r <= n; ++r) all[count + r] = std::move(fresh[static_cast<size_t>(r - 1)]);
  table = std::move(all);
  count += n;
  qprintf("Number of %s constraints: %d\n", name, count);
}

// For files whose first line carries only the count.
void no_first_line(const WordArray&) {}

}  // namespace

void plimits(const WordArray& words) {
  load_constraints(
      words, "plimits", TScons.plimarr, TScons.nplim, no_first_line,
      [&words](FILE* fp, WordArray& w, PlimRow& row, int r) {
        read_row_line(fp, w, 3, "plimits");
        row.on = 1;
        // Line layout: component (or source) index, parameter index, target value, sigma, and then
        // an optional "src" or coordinate word.
        row.igal = w.finite(0, "plimits");
        row.iparm = w.finite(1, "plimits");
        row.value = w.finite(2, "plimits");
        row.sigma = w.own_count() >= 4 ? w.finite(3, "plimits") : 0.0;  // a three-value line is never used
        row.mode = 0;
        // A "src" word negates the index and leaves the mode at 0. A coordinate word sets mode 1
        // or 2.
        if (w.own_count() >= 5) option_word(w[4], row.igal, row.mode);
        // Checked after the sign flip, so a "src" row is bounded as a source.
        check_target("plimits", words[1], r, row.igal, row.iparm);
      },
      [](PlimRow& row) { row.on = 0; }, false);
}

void pbounds(const WordArray& words) {
  ConstraintTables& T = TScons;
  const std::string file = words[1];
  // This runs before load_constraints clears the table, so the next file sets a new maximum.
  if (words.own_count() >= 2 && file == "reset") T.mpbnd = 0;  // a reset frees the term maximum too
  load_constraints(
      words, "pbounds", T.pbndarr, T.npbnd,
      [&T](const WordArray& w) {
        // The second word of the first line is the file's term maximum. The first file fixes it,
        // and later files asking for more only warn.
        const int mfile =
            static_cast<int>(usable_integer("pbounds", w[1], "maximum number of terms", -kCountLimit, kCountLimit));
        if (T.mpbnd <= 0)
          T.mpbnd = mfile;
        else if (mfile > T.mpbnd)
          warning("number of terms allowed in this pbounds file exceeds maximum");
      },
      [&T, &file](FILE* fp, WordArray& w, PbndRow& row, int r) {
        if (!myread(fp, w)) fatal("too few pbounds entries");
        const int M = std::max(T.mpbnd, 0);
        // The sign of the count picks source terms, and its size is the number of terms.
        const int nt = static_cast<int>(usable_integer("pbounds", w[0], "number of terms", -kCountLimit, kCountLimit));
        const int na = std::abs(nt);
        const int own = w.own_count();
        if (own < 3 * na) fatal("too few pbounds entries");
        if (na > M) fatal("in pbounds, number of terms exceeds maximum");
        // Each row holds its own terms: every reader of a row goes by its own count.
        row.c.assign(3 * static_cast<size_t>(na) + 4, 0.0);
        row.c[0] = nt;
        // Values beyond the line's own words read as 0.
        for (int col = 1; col <= 3 * na + 2; ++col) row.c[col] = col < own ? w.finite(col, "pbounds") : 0.0;
        double mode = 0;
        // A trailing "src" negates c[0] and turns the row into a source row. A coordinate word
        // sets the mode instead.
        if (own > 3 * na + 3) option_word(w[3 * na + 3], row.c[0], mode);
        row.c[3 * na + 3] = mode;
        for (int t = 1; t <= na; ++t) {  // term indices are positive; the sign of the count picks sources
          // A non-positive term index is passed as 0, which check_target refuses. The message then
          // quotes the file's own word.
          const double index = row.c[3 * t - 2] > 0 ? row.c[3 * t - 2] : 0.0;
          const bool src = row.c[0] < 0;
          check_target("pbounds", file, r, src ? -index : index, row.c[3 * t - 1], w[3 * t - 2], src);
        }
        // An empty range would keep the penalty on for every model.
        const double lo = row.c[3 * na + 1], hi = row.c[3 * na + 2];
        if (!(hi > lo))
          fatal(strformat("in pbounds, bound %d of file %s has hi <= lo (lo %g, hi %g)", r, file.c_str(), lo, hi));
      },
      [](PbndRow& row) { row.c[0] = 0; }, true);
}

void PArange(const WordArray& words) {
  const std::string file = words[1];
  load_constraints(
      words, "PArange", TScons.PAarr, TScons.nPA, no_first_line,
      [&file](FILE* fp, WordArray& w, PArangeRow& row, int r) {
        read_row_line(fp, w, 3, "PArange");
        row.on = 1;
        row.igal = w.finite(0, "PArange");
        row.iparm = w.finite(1, "PArange");
        row.lo = w.finite(2, "PArange");
        // A missing upper limit reads as 0 and is then refused by the hi > lo check.
        row.hi = w.own_count() >= 4 ? w.finite(3, "PArange") : 0.0;
        // Only "src" is recognised here; a coordinate word has no effect.
        if (w.own_count() >= 5 && w[4] == "src") row.igal = -row.igal;
        check_target("PArange", file, r, row.igal, row.iparm);
        if (!(row.hi > row.lo))
          fatal(strformat("in PArange, range %d of file %s has hi <= lo (lo %g, hi %g)", r, file.c_str(), row.lo,
                          row.hi));
      },
      [](PArangeRow& row) { row.on = 0; }, false);
}

void pmatch(const WordArray& words) {
  load_constraints(
      words, "pmatch", TScons.pmatcharr, TScons.npmatch, no_first_line,
      [&words](FILE* fp, WordArray& w, PmatchRow& row, int r) {
        // Line layout: i index, i parameter, j index, j parameter, ratio, then either sigma [src]
        // or zeropt sigma [src].
        read_row_line(fp, w, 6, "pmatch");
        row.on = 1;
        row.igal = w.finite(0, "pmatch");
        row.iparm = w.finite(1, "pmatch");
        row.jgal = w.finite(2, "pmatch");
        row.jparm = w.finite(3, "pmatch");
        row.ratio = w.finite(4, "pmatch");
        // The form follows the line's own words: a trailing comment never changes it.
        const int own = w.own_count();
        bool src = false;
        // Six words: sigma only, and zeropt keeps the value the row was created with.
        if (own == 6) {
          row.sigma = w.finite(5, "pmatch");
        } else if (w[6] == "src") {
          row.sigma = w.finite(5, "pmatch");
          src = true;
        } else if (own == 7) {
          row.zeropt = w.finite(5, "pmatch");
          row.sigma = w.finite(6, "pmatch");
        } else if (w[7] == "src") {
          row.zeropt = w.finite(5, "pmatch");
          row.sigma = w.finite(6, "pmatch");
          src = true;
        } else {
          fatal("unknown mode in pmatch");
        }
        // "src" negates both indices, so both sides of the match must be sources.
        if (src) {
          row.igal = -row.igal;
          row.jgal = -row.jgal;
        }
        check_target("pmatch", words[1], r, row.igal, row.iparm);
        check_target("pmatch", words[1], r, row.jgal, row.jparm);
      },
      [](PmatchRow& row) { row.on = 0; }, false);
}

// ---- help ----

// ---- trial-model processing ----

void proc_parms(Mat& g, Mat* s) {
  const ConstraintTables& T = TScons;
  const ModelStore& S = TSstore;
  const int ng = static_cast<int>(g.rhi());
  const int ns = src_rows(s);
  const bool polar = settings.shrcoords == 2;

  // In polar coordinates, amplitudes are brought into [0, 1] before any constraint is applied.
  if (polar) {
    int m = 0;
    // Uses the built store's class names when they exist, otherwise those of model 1.
    const BVec<std::string>* names = S.built ? &S.gname : (TWref.Nref >= 1 ? &TWref.ref[1].names : nullptr);
    if (names)
      for (int i = names->lo(); i <= names->hi(); ++i)
        if (!is_class((*names)[i], "none") && !is_class((*names)[i], "register")) ++m;
    m = std::min(m, ng);
    for (int i = 1; i <= m; ++i) {
      const std::string& cls = (*names)[i];
      // For mpole and fourmode, only the (6, 7) pair is normalised.
      const bool shear_only = is_class(cls, "mpole") || is_class(cls, "fourmode");
      for (int first : {4, 6}) {
        if (first == 4 && shear_only) continue;
        double& a = g[i][first];
        double& th = g[i][first + 1];
        if (a == 0) continue;
        const bool angle_varied = S.built && i <= S.ngal && S.gvary[i][first + 1] != 0;
        // With the angle varied, an amplitude in (-1, 0) or above 1 turns the angle by 90 degrees.
        // Either way the amplitude becomes min(|a|, 1/|a|). For example, a 2 with angle 30 becomes
        // 0.5 with angle 120, and a -0.5 becomes 0.5 with its angle turned.
        if (((a > -1 && a < 0) || a > 1) && angle_varied) th += 90;
        a = std::min(std::fabs(a), 1.0 / std::fabs(a));
      }
      // With PAwrap set, both angles of the component are folded into [-90, 90].
      if (settings.PAwrap) {
        g[i][5] = wrap_pa(g[i][5]);
        g[i][7] = wrap_pa(g[i][7]);
      }
    }
  }

  // PArange rows take effect only in polar coordinates with PAwrap on. Rows naming a component or
  // source the trial lacks are passed over.
  if (T.nPA > 0 && polar && settings.PAwrap) {
    for (int r = 1; r <= T.nPA; ++r) {
      const PArangeRow& row = T.PAarr[r];
      if (row.on == 0) continue;
      const int ig = constraint_index(row.igal), ip = constraint_index(row.iparm);
      if (ig >= 1 && ig <= ng && ip >= 1 && ip <= 10)
        g[ig][ip] = wrap_range(g[ig][ip], row.lo, row.hi);
      else if (s && ig < 0 && -ig <= ns && ip >= 1 && ip <= 8)
        (*s)[-ig][ip] = wrap_range((*s)[-ig][ip], row.lo, row.hi);
    }
  }

  // A pmatch row with sigma 0 is an exact tie: the parameter is overwritten as ratio times the
  // other parameter plus zeropt. Rows with a nonzero sigma become penalties in pmatchfunc instead.
  for (int r = 1; r <= T.npmatch; ++r) {
    const PmatchRow& row = T.pmatcharr[r];
    if (row.on == 0 || row.sigma != 0) continue;
    const int ig = constraint_index(row.igal), ip = constraint_index(row.iparm);
    const int jg = constraint_index(row.jgal), jp = constraint_index(row.jparm);
    if (ig >= 1 && ig <= ng && jg >= 1 && jg <= ng && ip >= 1 && ip <= 10 && jp >= 1 && jp <= 10) {
      g[ig][ip] = g[jg][jp] * row.ratio + row.zeropt;
      // When both matched parameters are angles, the i amplitude keeps its magnitude but takes the
      // sign of the j amplitude.
      if ((ip == 5 || ip == 7) && (jp == 5 || jp == 7)) {
        const double amp = std::fabs(g[ig][ip - 1]);
        g[ig][ip - 1] = g[jg][jp - 1] > 0 ? amp : -amp;
      }
    } else if (s && ig < 0 && jg < 0 && -ig <= ns && -jg <= ns && ip >= 4 && ip <= 8 && jp >= 4 && jp <= 8) {
      (*s)[-ig][ip] = (*s)[-jg][jp] * row.ratio + row.zeropt;
    }
  }
}

double check_parms(const BVec<std::string>& names, const Mat& g) {
  double pen = 0;
  const int sc = settings.shrcoords;
  // Any shrcoords value other than 1 or 2 stops the program.
  if (sc != 1 && sc != 2) fatal("unknown value of shrcoords");
  const Mat* ref1 = TWref.Nref >= 1 ? &TWref.ref[1].p : nullptr;
  // The loop runs to the shorter of the name list and the trial rows.
  for (int i = names.lo(); i <= names.hi() && i <= g.rhi(); ++i) {
    const std::string& cls = names[i];
    if (is_class(cls, "none") || is_class(cls, "register") || is_class(cls, "fourmode")) continue;
    // With nobflip set, b (parameter 1) changing sign against model 1 adds a penalty that grows
    // with the change. For example, b -0.1 against 0.5 adds 1.36 * kHardPenalty.
    if (settings.nobflip == 1 && ref1 && i <= ref1->rhi() && g[i][1] * (*ref1)[i][1] < 0) {
      warning(strformat("b[%d] has changed signs", i));
      const double db = g[i][1] - (*ref1)[i][1];
      pen += (db * db + 1) * kHardPenalty;
    }
    // In Cartesian coordinates, the magnitude of each pair is checked. In polar coordinates, the
    // amplitude itself is checked, which proc_parms has already made non-negative.
    if (sc == 1) {
      const double e2 = g[i][4] * g[i][4] + g[i][5] * g[i][5];
      if (std::sqrt(e2) > 0.999) pen += (e2 + 1) * kHardPenalty;
      const double g2 = g[i][6] * g[i][6] + g[i][7] * g[i][7];
      if (std::sqrt(g2) > settings.maxshear) pen += (g2 + 1) * kHardPenalty;
    } else {
      if (g[i][4] > 0.999) pen += (g[i][4] * g[i][4] + 1) * kHardPenalty;
      if (g[i][6] > settings.maxshear) pen += (g[i][6] * g[i][6] + 1) * kHardPenalty;
    }
  }
  return pen;
}

// Total constraint penalty of one trial model and its sources.
double plimchi(const Mat& g, const Mat& s) { return plimfunc(&g, &s) + pbndfunc(&g, &s) + pmatchfunc(&g, &s); }

double plimfunc(const Mat* g, const Mat* s) {
  const ConstraintTables& T = TScons;
  if (T.nplim <= 0) return 0.0;
  const int ng = gal_rows(g), ns = src_rows(s);
  // The work copy is converted to each row's coordinate form, so a row given in the other form
  // compares like with like.
  Mat* w = g ? &work_matrix(*g) : nullptr;
  if (g) {
    for (int i = 1; i <= ng; ++i) {
      for (int k = 1; k <= 10; ++k) (*w)[i][k] = (*g)[i][k];
      // Each pair is converted at most once, by the first switched-on row with sigma > 0 and a
      // nonzero mode that names it.
      for (int first : {4, 6}) {
        for (int r = 1; r <= T.nplim; ++r) {
          const PlimRow& row = T.plimarr[r];
          const int ip = constraint_index(row.iparm);
          if (constraint_index(row.igal) != i || (ip != first && ip != first + 1) || !(row.sigma > 0) ||
              row.on == 0 || constraint_index(row.mode) == 0)
            continue;
          // The order of an mpole applies only to its (4, 5) pair. The shear pair always uses
          // order 2.
          const double k = first == 4 ? angle_order(i, 4, *g) : 2.0;
          convert_pair(*w, i, first, constraint_index(row.mode), k);
          break;
        }
      }
    }
  }
  double sum = 0;
  for (int r = 1; r <= T.nplim; ++r) {
    const PlimRow& row = T.plimarr[r];
    // Rows with no positive sigma are skipped, including three-value lines and switched-off rows.
    if (!(row.sigma > 0) || row.on == 0) continue;
    const int ig = constraint_index(row.igal), ip = constraint_index(row.iparm);
    double d;
    if (g && ig >= 1 && ig <= ng && ip >= 1 && ip <= 10) {
      d = (*w)[ig][ip] - row.value;
      // Polar angle differences are folded into a window of ±180/order degrees. At order 2, a
      // value of 80 against an angle of -95 gives d -175, which folds to 5.
      if (mode_of(row.mode) == 2 && (ip == 5 || ip == 7)) d = wrap_symmetric(d, 180.0 / angle_order(ig, ip, *g));
    } else if (s && ig < 0 && -ig <= ns && ip >= 1 && ip <= 8) {
      d = (*s)[-ig][ip] - row.value;
      // Source angles (parameter 5) fold within ±90 degrees.
      if (settings.shrcoords == 2 && ip == 5) d = wrap_symmetric(d, 90.0);
    } else {
      continue;
    }
    sum += (d / row.sigma) * (d / row.sigma);
  }
  return sum;
}

double pbndfunc(const Mat* g, const Mat* s) {
  const ConstraintTables& T = TScons;
  if (T.npbnd <= 0) return 0.0;
  const int ng = gal_rows(g), ns = src_rows(s);
  Mat* w = g ? &work_matrix(*g) : nullptr;
  if (g) {
    // As in plimfunc, the first row naming a component's pair with a nonzero mode fixes how that
    // pair is converted. Source rows and switched-off rows (count ≤ 0) never convert.
    for (int i = 1; i <= ng; ++i) {
      for (int k = 1; k <= 10; ++k) (*w)[i][k] = (*g)[i][k];
      for (int first : {4, 6}) {
        bool done = false;
        for (int r = 1; r <= T.npbnd && !done; ++r) {
          const std::vector<double>& c = T.pbndarr[r].c;
          const int nt = constraint_index(c[0]);
          if (nt <= 0) continue;
          const int mode = constraint_index(c[3 * nt + 3]);
          if (mode == 0) continue;
          for (int t = 1; t <= nt; ++t) {
            const int ip = constraint_index(c[3 * t - 1]);
            if (constraint_index(c[3 * t - 2]) == i && (ip == first || ip == first + 1)) {
              const double k = first == 4 ? angle_order(i, 4, *g) : 2.0;
              convert_pair(*w, i, first, mode, k);
              done = true;
              break;
            }
          }
        }
      }
    }
  }
  double sum = 0;
  for (int r = 1; r <= T.npbnd; ++r) {
    const std::vector<double>& c = T.pbndarr[r].c;
    const int n = constraint_index(c[0]);
    if (n == 0) continue;
    const int na = std::abs(n);
    const double lo = c[3 * na + 1], hi = c[3 * na + 2];
    // The penalty is zero within half of the band's width from its centre.
    const double half = (hi - lo) / 2;
    double S = 0;
    bool valid = true;
    // The weighted sum of the terms is compared with the band. A single term naming something the
    // trial lacks drops the whole row.
    if (n > 0) {
      if (!g) continue;
      for (int t = 1; t <= na && valid; ++t) {
        const int ig = constraint_index(c[3 * t - 2]), ip = constraint_index(c[3 * t - 1]);
        if (ig < 1 || ig > ng || ip < 1 || ip > 10)
          valid = false;
        else
          S += c[3 * t] * (*w)[ig][ip];
      }
      if (!valid) continue;
      double d = S - (hi + lo) / 2;
      if (mode_of(c[3 * na + 3]) == 2) {
        for (int t = 1; t <= na; ++t) {
          const int ig = constraint_index(c[3 * t - 2]), ip = constraint_index(c[3 * t - 1]);
          const double a = std::fabs(c[3 * t]);
          // Each angle term folds d again, with a window of 180 times |coefficient| divided by the
          // order.
          if ((ip == 5 || ip == 7) && a > 0) d = wrap_symmetric(d, 180.0 * a / angle_order(ig, ip, *g));
        }
      }
      // Outside the band, the penalty rises from kHardPenalty at the edge. For example, with lo 0,
      // hi 1 and a sum of 1.5, half is 0.5 and d is 1, which adds 4 * kHardPenalty.
      if (std::fabs(d) > half) sum += kHardPenalty * (d / half) * (d / half);
    } else {
      if (!s) continue;
      for (int t = 1; t <= na && valid; ++t) {
        const int is = constraint_index(c[3 * t - 2]), ip = constraint_index(c[3 * t - 1]);
        if (is < 1 || is > ns || ip < 1 || ip > 8)
          valid = false;
        else
          S += c[3 * t] * (*s)[is][ip];
      }
      if (!valid) continue;
      double d = S - (hi + lo) / 2;
      if (settings.shrcoords == 2) {
        for (int t = 1; t <= na; ++t) {
          const int ip = constraint_index(c[3 * t - 1]);
          const double a = std::fabs(c[3 * t]);
          // Source angle terms fold with a window of 90 times |coefficient|.
          if (ip == 5 && a > 0) d = wrap_symmetric(d, 90.0 * a);
        }
      }
      if (std::fabs(d) > half) sum += kHardPenalty * (d / half) * (d / half);
    }
  }
  return sum;
}

double pmatchfunc(const Mat* g, const Mat* s) {
  const ConstraintTables& T = TScons;
  if (T.npmatch <= 0) return 0.0;
  const int ng = gal_rows(g), ns = src_rows(s);
  const bool polar = settings.shrcoords == 2;
  double sum = 0;
  for (int r = 1; r <= T.npmatch; ++r) {
    const PmatchRow& row = T.pmatcharr[r];
    // Rows with |sigma| at most 1e-6 add nothing here; sigma 0 ties are set in proc_parms.
    if (row.on == 0 || !(std::fabs(row.sigma) > 1e-6)) continue;
    const int ig = constraint_index(row.igal), ip = constraint_index(row.iparm);
    const int jg = constraint_index(row.jgal), jp = constraint_index(row.jparm);
    double pi, pj;
    if (g && ig >= 1 && ig <= ng && jg >= 1 && jg <= ng && ip >= 1 && ip <= 10 && jp >= 1 && jp <= 10) {
      pi = (*g)[ig][ip];
      pj = (*g)[jg][jp];
      // In polar coordinates, amplitudes are compared by magnitude. Angles first add 90 where
      // their amplitude is negative; then pj is folded into ±90 and pi is brought within 90 of pj.
      // For example, pi 170 and pj -5 make pi -10.
      if (polar) {
        if (ip == 4 || ip == 6) {
          pi = std::fabs(pi);
          pj = std::fabs(pj);
        } else if (ip == 5 || ip == 7) {
          if ((*g)[ig][ip - 1] < 0) pi += 90;
          if (jp >= 2 && (*g)[jg][jp - 1] < 0) pj += 90;
          pj = wrap_symmetric(pj, 90.0);
          pi = pj + wrap_symmetric(pi - pj, 90.0);
        }
      }
    } else if (s && ig < 0 && jg < 0 && -ig <= ns && -jg <= ns && ip >= 1 && ip <= 8 && jp >= 1 && jp <= 8) {
      pi = (*s)[-ig][ip];
      pj = (*s)[-jg][jp];
      if (polar && ip == 4) {
        pi = std::fabs(pi);
        pj = std::fabs(pj);
      }
    } else {
      continue;
    }
    // A positive sigma gives a Gaussian term on pi - ratio*pj - zeropt.
    if (row.sigma > 0) {
      const double d = (pi - row.ratio * pj - row.zeropt) / row.sigma;
      sum += d * d;
    } else {
      const double r = pi / (row.ratio * pj + row.zeropt);
      // A ratio below 1e-8, or one that is not a number, cannot be logged. It stops the program
      // when start_model_flag() reports true, and otherwise adds a hard penalty.
      if (!(r >= 1e-8)) {
        if (start_model_flag()) fatal("negative numbers associated with lognormal errors in pmatch");
        const double d = pi - row.ratio * pj - row.zeropt;
        sum += (1 + d * d) * kHardPenalty;
        continue;
      }
      const double l = std::log10(r);
      sum += l * l / (row.sigma * row.sigma);
    }
  }
  return sum;
}
