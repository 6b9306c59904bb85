// The component table, the current component that initgal loads, and the one-component
// evaluator with its shear and ellipse helpers.
#include "models/component.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "models/classes.h"
#include "models/component_inline.h"
#include "models/evaluator.h"
#include "numeric/constants.h"
#include "shell/fatal.h"
#include "shell/settings.h"
#include "shell/words.h"

CurrentComponent cur;
GalaxyTable TWgal;
LensState TWmod;
RegisterTable TWrgstr;
ComponentEvaluator ellipse = ellipse1;

namespace {

// Any index outside 1..NGALMAX ends the program; before the first allocate NGALMAX is 0, so every
// index is refused.
void check_row(int i) {
  if (i < 1 || i > TWgal.NGALMAX) fatal(strformat("component %d does not exist", i));
}

// Clearing valid makes the next load recompute the row's cache. "none" is settled without a
// registry lookup. An unknown name leaves cls null with CLS_UNKNOWN, and nothing is reported until
// that component is evaluated.
void resolve_row(GalaxyTable::Row& r) {
  r.valid = false;
  if (r.name == "none") {
    r.cls = nullptr;
    r.cid = CLS_NONE;
    return;
  }
  r.cls = FindModelClass(r.name);
  r.cid = r.cls ? static_cast<ClassId>(r.cls->id) : CLS_UNKNOWN;
}

// Each row whose class is LOSshr or register adds 1 (the bool converts to 0 or 1).
void count_pass_rows() {
  int n = 0;
  for (int i = 1; i <= TWgal.NGALMAX; ++i) {
    const ClassId id = TWgal.rows_[i].cid;
    n += id == CLS_LOSshr || id == CLS_register;
  }
  TWgal.npass_ = n;
}

// v read by the program's integer rule as an int; values that are no int (NaN, out of
// range) give -1, which the registration checks refuse.
int trunc_index(double v) {
  const double t = integer_rule(v);
  // A NaN fails both comparisons and so also gives -1.
  if (!(t >= -2147483647.0 && t <= 2147483647.0)) return -1;
  return static_cast<int>(t);
}

}  // namespace

namespace component_detail {

// Cleared whenever the row it points to is reloaded or changed, the rows are rebuilt, or a class
// routine is about to run on cur.
const GalaxyTable::Row* cur_pristine = nullptr;

// Derives the loaded values of row i from its parameters and name.
void load_row(GalaxyTable::Row& r, int i) {
  if (cur_pristine == &r) cur_pristine = nullptr;
  // praw keeps the parameters this cache was computed from, so a later load can tell whether p was
  // written behind setp's back.
  BRow<const double> p = static_cast<const Mat&>(TWgal.p)[i];
  for (int k = 1; k <= 10; ++k) r.praw[k] = p[k];
  CurrentComponent& c = r.c;
  c.ID = r.name;
  c.cls = r.cls;
  c.cid = r.cid;
  c.igal = i;
  c.b = p[1];
  c.xg = p[2];
  c.yg = p[3];
  c.ep = p[4];
  c.te = p[5];
  c.gm = p[6];
  c.tg = p[7];
  // Core and scale parameters are taken by magnitude; ArnoldADE alone keeps their signs.
  c.ss = std::fabs(p[8]);
  c.aa = std::fabs(p[9]);
  c.al = p[10];
  if (r.cid == CLS_ArnoldADE) {
    c.ss = p[8];
    c.aa = p[9];
  }
  // A negative ellipticity is the positive one at 90 degrees; multipole amplitudes keep
  // their sign.
  if (r.cid != CLS_mpole && r.cid != CLS_fourmode && c.ep < 0) {
    // Example: ep = -0.3 at te = 10 becomes ep = 0.3 at te = 100.
    c.ep = -c.ep;
    c.te += 90.0;
  }
  if (r.cid == CLS_kapmap) c.te -= 90.0;
  const double t = c.te * kPi / 180.0;
  c.ct = std::cos(t);
  c.st = std::sin(t);
  // Double-angle identities, so cos 2t and sin 2t need no further trig calls.
  c.c2t = c.ct * c.ct - c.st * c.st;
  c.s2t = 2.0 * c.st * c.ct;
  // Example: gm = -0.1 at tg = 0 becomes gm = 0.1 at tg = 90. Since pi*tg/90 is twice tg in
  // radians, gc = -0.1 and gs is about 0: the same shear as before.
  if (c.gm < 0) {
    c.gm = -c.gm;
    c.tg += 90.0;
  }
  c.gc = c.gm * std::cos(kPi * c.tg / 90.0);
  c.gs = c.gm * std::sin(kPi * c.tg / 90.0);
  // The axis values are set before prepare_sum, because the closed-form constants may read them;
  // valid is set only once everything is filled.
  refresh_axis_values(c);
  prepare_sum(r);
  r.valid = true;
}

void prepare_sum(GalaxyTable::Row& r) {
  r.rot_ss = r.c.st * r.c.st;
  r.rot_cc = r.c.ct * r.c.ct;
  r.rot_sc = r.c.st * r.c.ct;
  r.kind = r.cid == CLS_NONE ? GalaxyTable::Row::ROW_NONE : GalaxyTable::Row::ROW_CLASS;
  // iso_norm and iso_fn record the alphanorm setting and the class routine the constants belong
  // to. A later change of either marks the row for reloading.
  r.iso_norm = settings.alphanorm;
  r.iso_fn = r.cls ? r.cls->evaluate : nullptr;
  r.iso_terms = 0;
  // Only rows the isothermal preparer accepts switch to ROW_ISO. All others keep ROW_CLASS, or
  // ROW_NONE for "none".
  if (iso_detail::iso_component(r.c, r.iso_norm, r.iso, r.iso_terms)) r.kind = GalaxyTable::Row::ROW_ISO;
  r.cusp = centre_diverges(r.cid, r.c);
}

}  // namespace component_detail

bool centre_diverges(ClassId cid, const CurrentComponent& c) {
  // A multipole's amplitude is its ellipticity parameter: convergence -(e/2m)(alpha^2 -
  // m^2) r^(alpha - 2) cos(m theta).
  if (cid == CLS_mpole) return c.ep != 0.0 && c.al < 2.0 && std::fabs(c.al) != c.aa;
  if (c.b == 0.0) return false;
  switch (cid) {
    case CLS_monopole:  // convergence (3 - alpha)/2 K u^(1 - alpha)
      // At alpha = 3 the factor (3 - alpha)/2 is zero. At alpha = 2 the convergence goes as u^-1
      // and diverges.
      return c.al > 1.0 && c.al != 3.0;
    case CLS_ptmass:
    case CLS_jaffe:
    case CLS_jaffeT:
    case CLS_hern:
    case CLS_hernT:
    case CLS_tsis:
    case CLS_nfw:
    case CLS_nfwT:
    case CLS_tnfw2:
    case CLS_tnfw3:
    case CLS_nfwpot:
      return true;
    case CLS_nfwcusp:
    case CLS_nfwcuspT:
    case CLS_cusp:
    case CLS_cuspT:
      return c.al >= 1.0;
    case CLS_nuker:
      return c.al > 0.0;
    case CLS_tpow:
      return c.al < 2.0;
    case CLS_boxypot:  // convergence ~ (b/2) alpha^2 r^(alpha - 2) B^g
      // At alpha = 0 the factor alpha^2 removes the convergence.
      return c.al < 2.0 && c.al != 0.0;
    default:
      return false;
  }
}

bool near_divergent_centre(double x, double y, double tol, double* cx, double* cy) {
  // This uses only the cached row values, so rows never loaded, or changed since their last load,
  // are skipped. The first matching row in index order wins.
  for (int i = 1; i <= TWgal.NGALMAX; ++i) {
    const GalaxyTable::Row& r = TWgal.rows_[static_cast<size_t>(i)];
    if (!r.cusp || !r.valid || !TWgal.active(i)) continue;
    if (std::hypot(x - r.c.xg, y - r.c.yg) <= tol) {
      if (cx) *cx = r.c.xg;
      if (cy) *cy = r.c.yg;
      return true;
    }
  }
  return false;
}

namespace component_detail {

// The name comes from cur, so this reports the component loaded last.
void unknown_class() { fatal("unknown model class " + std::string(cur.ID)); }

void refresh_register(const GalaxyTable::Row& r) {
  // Parameters 1 and 2 are the data type and number, 3 and 4 the shifts. A non-integer or NaN
  // value becomes -1, which SetRegister refuses.
  SetRegister(trunc_index(r.praw[1]), trunc_index(r.praw[2]), r.praw[3], r.praw[4]);
}

}  // namespace component_detail

using component_detail::unknown_class;

void refresh_axis_values(CurrentComponent& c) {
  // Example: ep = 0.2 gives q = 0.8, anf = sqrt(0.82)/0.8 ≈ 1.132, vq = 0.6 and qov ≈ 1.333. At ep
  // = 0, vq is 0 and qov is infinite.
  const double q = 1.0 - c.ep;
  // axis_ep lets check_axis_values notice a later change of cur.ep.
  c.axis_ep = c.ep;
  c.q = q;
  c.anf = std::sqrt((1.0 + q * q) / 2.0) / q;
  c.vq = std::sqrt(std::fabs(1.0 - q * q));
  c.qov = q / c.vq;
}

// ---- component table ----

void GalaxyTable::allocate(int n) {
  // A negative count is treated as an empty table.
  if (n < 0) n = 0;
  NGALMAX = n;
  p.reset(1, n, 1, 10);
  z.reset(1, n);
  pos.reset(1, n, 1, 6);
  refon.reset(1, n);
  refon.fill(1);
  refflag.reset(1, n);
  refflag.fill(1);
  count = 0;
  // Index 0 is a placeholder, so n rows need n + 1 entries.
  rows_.assign(static_cast<size_t>(n) + 1, Row());
  for (int i = 1; i <= n; ++i) resolve_row(rows_[i]);
  npass_ = 0;
  // The loaded component pointed into the old rows.
  cur = CurrentComponent();
  component_detail::cur_pristine = nullptr;
}

const std::string& GalaxyTable::name(int i) const {
  check_row(i);
  return rows_[i].name;
}

void resolve_component_classes() {
  // Reloaded classes invalidate every cache. cur takes its row's new class and id, but its numeric
  // values stay as loaded.
  component_detail::cur_pristine = nullptr;
  for (int i = 1; i <= TWgal.NGALMAX; ++i) resolve_row(TWgal.rows_[i]);
  count_pass_rows();
  if (cur.igal >= 1 && cur.igal <= TWgal.NGALMAX) {
    cur.cls = TWgal.rows_[cur.igal].cls;
    cur.cid = TWgal.rows_[cur.igal].cid;
  }
}

void setp(int i, int k, double value) {
  check_row(i);
  if (k < 1 || k > 10) fatal(strformat("parameter %d does not exist", k));
  TWgal.p[i][k] = value;
  // Only the row's cache is marked. cur keeps its old values until initgal reloads that row.
  TWgal.rows_[i].valid = false;
  if (component_detail::cur_pristine == &TWgal.rows_[i]) component_detail::cur_pristine = nullptr;
}

// Delegates to the value form, so the same range checks apply.
void getp(int i, int k, double& value) { value = getp(i, k); }

double getp(int i, int k) {
  check_row(i);
  if (k < 1 || k > 10) fatal(strformat("parameter %d does not exist", k));
  return TWgal.p[i][k];
}

void setz(int i, double z) {
  check_row(i);
  // The redshift is not part of the loaded values, so the row's cache stays valid.
  TWgal.z[i] = z;
}

void getz(int i, double& z) {
  check_row(i);
  z = TWgal.z[i];
}

void setID(int i, const std::string& name) {
  check_row(i);
  GalaxyTable::Row& r = TWgal.rows_[i];
  r.name = name;
  resolve_row(r);
  count_pass_rows();
  // Keep the loaded component's name view valid; its values refresh at the next load.
  if (cur.igal == i) {
    component_detail::cur_pristine = nullptr;
    // cur.ID must view the row's own string, which is assigned above. A view of the argument would
    // dangle once the caller's string is gone.
    cur.ID = r.name;
    cur.cls = r.cls;
    cur.cid = r.cid;
  }
}

void getparms(double& b, double& e, double& s, double& a, double& alpha) {
  // These are the values as loaded: ep already folded to be non-negative except for multipoles,
  // and ss and aa made positive except for ArnoldADE.
  b = cur.b;
  e = cur.ep;
  s = cur.ss;
  a = cur.aa;
  alpha = cur.al;
}

void initgal(int i) {
  check_row(i);
  // The explicit load also takes parameters written into the table directly.
  GalaxyTable::Row& r = TWgal.rows_[i];
  if (component_detail::row_changed(r, i)) r.valid = false;
  component_detail::initgal_unchecked(i);
}

// ---- external shear and the internal quadrupole ----

namespace {
// Sets intshrflag for the lifetime of the object. Outside shear(), intshr therefore sees 0 and
// gives a zero field.
struct IntshrFlag {
  IntshrFlag() { TWmod.intshrflag = 1; }
  ~IntshrFlag() { TWmod.intshrflag = 0; }
};
}  // namespace

void shear(DerivVector& out, double x, double y) {
  if (cur.cid == CLS_intshr) {
    IntshrFlag flag;
    modelclass::intshr(out, x, y);
    return;
  }
  component_detail::shear_plain(out, x, y);
}

namespace modelclass {

// The internal shear quadrupole acts only through the shear term (shear() sets the flag):
// as a class field it is zero. (x, y) is then the image-plane point.
void intshr(DerivVector& out, double x, double y) {
  // Zeroing first means every early return leaves a zero contribution.
  out.zero();
  if (!TWmod.intshrflag) return;
  double A1, A2;
  // Mode 1 uses the component's own shear. Mode 2 scales the running totals gctot and gstot by it.
  if (settings.intshrmode == 1) {
    A1 = cur.gc;
    A2 = cur.gs;
  } else if (settings.intshrmode == 2) {
    // (gc + i gs)(gctot + i gstot) / (1 - G): relative to the shear of the components
    // evaluated before this one.
    const double G = std::sqrt(cur.gc * cur.gc + cur.gs * cur.gs);
    A1 = (cur.gc * TWmod.gctot - cur.gs * TWmod.gstot) / (1.0 - G);
    A2 = (cur.gs * TWmod.gctot + cur.gc * TWmod.gstot) / (1.0 - G);
  } else {
    fatal("unknown value of intshrmode");
  }
  const double dx = x - cur.xg, dy = y - cur.yg;
  const double r = std::sqrt(dx * dx + dy * dy);
  // Within 1e-5 of the centre the term is left at zero rather than evaluating r^-4.
  if (r < 1e-5) return;
  const double phi = std::atan2(dy, dx);
  // B is b to the fourth power.
  const double B = cur.b * cur.b * cur.b * cur.b;
  const double r2 = r * r, r3 = r2 * r, r4 = r2 * r2;
  out[1] = B / (2.0 * r2) * (A1 * std::cos(2 * phi) + A2 * std::sin(2 * phi));
  out[2] = -B / r3 * (A1 * std::cos(3 * phi) + A2 * std::sin(3 * phi));
  out[3] = B / r3 * (A2 * std::cos(3 * phi) - A1 * std::sin(3 * phi));
  out[4] = 3.0 * B / r4 * (A1 * std::cos(4 * phi) + A2 * std::sin(4 * phi));
  // The second derivatives sum to zero, so this term adds shear but no convergence.
  out[5] = -out[4];
  out[6] = -3.0 * B / r4 * (A2 * std::cos(4 * phi) - A1 * std::sin(4 * phi));
}

}  // namespace modelclass

// ---- one-component evaluators ----

void ellipse1(DerivVector& out, double x, double y) { component_detail::ellipse1_inline(out, x, y); }

void ellipse2(DerivVector& out, double x, double y) {
  if (cur.cid == CLS_NONE || cur.cid == CLS_register) {
    out.zero();
    return;
  }
  const double c = cur.ct, s = cur.st;
  const double dx = x - cur.xg, dy = y - cur.yg;
  // Example: at te = 0 (c = 1, s = 0) this gives xp = dy and yp = -dx.
  double xp = -s * dx + c * dy, yp = -c * dx - s * dy;
  if (!cur.cls) unknown_class();
  // The class routine may write into cur, so cur no longer matches any cached row.
  component_detail::cur_pristine = nullptr;
  DerivVector r;
  bool far = false;
  double x1 = 0, y1 = 0;
  // The distance is measured to component 1's raw table parameters 2 and 3, not to any loaded
  // values.
  if (TWmod.farcut > 0 && TWgal.NGALMAX >= 1) {
    x1 = TWgal.p[1][2];
    y1 = TWgal.p[1][3];
    far = std::hypot(cur.xg - x1, cur.yg - y1) > TWmod.farcut;
  }
  if (!far) {
    cur.cls->evaluate(r, xp, yp);
  } else {
    // A far component enters through its second-order expansion about component 1.
    xp = -s * (x1 - cur.xg) + c * (y1 - cur.yg);
    yp = -c * (x1 - cur.xg) - s * (y1 - cur.yg);
    cur.cls->evaluate(r, xp, yp);
    // (u, v) is the point's offset from component 1 in the same rotated frame. Potential and
    // deflection follow a second-order Taylor expansion, the second derivatives stay constant and
    // the third are dropped.
    const double u = -s * (x - x1) + c * (y - y1), v = -c * (x - x1) - s * (y - y1);
    const double f = r[1], g = r[2], h = r[3], l = r[4], m = r[5], o = r[6];
    r[1] = f + g * u + h * v + l * u * u / 2.0 + o * u * v + m * v * v / 2.0;
    r[2] = g + l * u + o * v;
    r[3] = h + o * u + m * v;
    r[7] = r[8] = r[9] = r[10] = 0.0;
  }
  // Turns the frame-aligned derivatives back to image-plane axes.
  component_detail::rotate_back(out, r, c, s);
}

// ---- total mass and density ----

namespace {
double sum_over_components(bool mass, double r) {
  double sum = 0.0;
  for (int i = 1; i <= TWgal.NGALMAX; ++i) {
    // Every row is loaded regardless of refon and refflag. Each load overwrites cur, so component
    // 1 is reloaded at the end.
    initgal(i);
    if (cur.cid == CLS_NONE || cur.cid == CLS_register) continue;
    if (!cur.cls) unknown_class();
    component_detail::cur_pristine = nullptr;
    sum += mass ? cur.cls->mass(r) : cur.cls->density(r);
  }
  if (TWgal.NGALMAX >= 1) initgal(1);
  return sum;
}
}  // namespace

double total_mass(double r) { return sum_over_components(true, r); }
double total_rho(double r) { return sum_over_components(false, r); }

// ---- registration ----

void check_register_storage() {
  // 4 data types times 2 shifts times (maxrgstr + 1) entries, with a negative maxrgstr counted as
  // 0. Example: maxrgstr = 99 with 8-byte doubles gives 6400 bytes.
  const double bytes = 4.0 * 2.0 * sizeof(double) * (std::max(settings.maxrgstr, 0) + 1.0);
  // When no command is running, the error is reported against "setlens".
  check_storage(current_command().empty() ? "setlens" : current_command(),
                strformat("maxrgstr = %d", settings.maxrgstr), bytes);
}

void InitRegister() {
  check_register_storage();
  TWrgstr.nrgstr = settings.maxrgstr;
  // Data numbers run from 0, the shared-shift entry, up to nrgstr.
  TWrgstr.rgstr.reset(1, 4, 0, TWrgstr.nrgstr, 1, 2);
  TWrgstr.exists = true;
}

void SetRegister(int type, int number, double dx, double dy) {
  // A register component loaded before any model set-up gets a fresh table.
  if (!TWrgstr.exists) InitRegister();
  if (type < 1 || type > 4) fatal("unknown data type for registration");
  if (number < 0 || number > TWrgstr.nrgstr)
    fatal("register data number out of bounds; increase maxrgstr variable");
  if (type == 2 && number != 0) fatal("all curve constraints must use the same shift (data number = 0)");
  // Number 0 writes the shift into every entry from 0 to nrgstr; a positive number writes only its
  // own entry. Example: nrgstr = 3 and number 0 fill k = 0..3.
  const int lo = number > 0 ? number : 0, hi = number > 0 ? number : TWrgstr.nrgstr;
  for (int k = lo; k <= hi; ++k) {
    TWrgstr.rgstr[type][k][1] = dx;
    TWrgstr.rgstr[type][k][2] = dy;
  }
}

void GetRegister(int type, int number, double& dx, double& dy) {
  dx = dy = 0.0;
  // Without a table, or for a number outside 0..maxrgstr, the shift is zero and no error is
  // raised. A maxrgstr raised after the table was made reaches the bounds error below.
  if (number < 0 || number > settings.maxrgstr || !TWrgstr.exists) return;
  if (type < 1 || type > 4) fatal("unknown data type for registration");
  if (number > TWrgstr.nrgstr) fatal("register data number out of bounds; increase maxrgstr variable");
  dx = TWrgstr.rgstr[type][number][1];
  dy = TWrgstr.rgstr[type][number][2];
}
