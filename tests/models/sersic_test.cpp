// The Sersic family: "devauc", "devaucT", "devaucA", "sersic", "sersicT", "expdisk",
// "expdiskT", "expdiskA", "gaus", "gausT".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "models/classes.h"
#include "models/component.h"
#include "models/elliptical_pattern.h"
#include "models/tab.h"
#include "models/tabulated_pattern.h"
#include "numeric/constants.h"
#include "shell/fatal.h"
#include "shell/settings.h"
#include "support/test_support.h"

namespace {

using Fn = void (*)(DerivVector&, double, double);

void set_cur(double b, double e, double s, double a = 0, double al = 0) {
  settings = Settings();
  settings.potflag = 1;
  settings.inttol = 1e-6;
  settings.verbose = 1;
  settings.alphanorm = 1;
  cur = CurrentComponent();
  cur.b = b;
  cur.ep = e;
  cur.ss = s;
  cur.aa = a;
  cur.al = al;
}

DerivVector eval(Fn f, double x, double y) {
  DerivVector o;
  f(o, x, y);
  return o;
}

// Gauss-Legendre rule of 20 points on [0, 1] (nodes by Newton's iteration on P_20).
struct GaussLegendre {
  static constexpr int n = 20;
  long double x[n], w[n];
  GaussLegendre() {
    for (int i = 0; i < n; ++i) {
      long double z = std::cos(kPi * (i + 0.75L) / (n + 0.5L)), pp = 0;
      for (int it = 0; it < 100; ++it) {
        long double p1 = 1, p2 = 0;
        for (int j = 1; j <= n; ++j) {
          const long double p3 = p2;
          p2 = p1;
          p1 = ((2 * j - 1) * z * p2 - (j - 1) * p3) / j;
        }
        pp = n * (z * p1 - p2) / (z * z - 1);
        const long double dz = p1 / pp;
        z -= dz;
        if (std::fabs(static_cast<double>(dz)) < 1e-19) break;
      }
      x[i] = (1 - z) / 2;
      w[i] = 1 / ((1 - z * z) * pp * pp);
    }
  }
};

// Reference deflection of a convergence (N/q) kappa~(xi) constant on the ellipses
// x^2 + y^2/q^2 = xi^2 (Schramm 1990; Keeton 2001, "a catalog of mass models"):
//   alpha_x = N x int_0^1 kappa~(xi(u)) w^-1/2 du,  alpha_y = N y int_0^1 kappa~(xi(u)) w^-3/2 du,
//   xi(u)^2 = u (x^2 + y^2/w),  w = 1 - (1 - q^2) u,
// by composite Gauss-Legendre quadrature in t, u = t^p (p = 2n makes a Sersic kappa~ smooth).
void reference_deflection(const std::function<long double(long double)>& kt, double q, double p, double x,
                          double y, double N, double& ax, double& ay) {
  static const GaussLegendre gl;
  const int panels = 100;
  long double j2 = 0, j3 = 0;
  for (int k = 0; k < panels; ++k)
    for (int i = 0; i < GaussLegendre::n; ++i) {
      const long double t = (k + gl.x[i]) / panels, u = std::pow(t, p);
      const long double jac = p * std::pow(t, p - 1) * gl.w[i] / panels;
      const long double w = 1 - (1 - q * (long double)q) * u;
      const long double xi = std::sqrt(u * (x * (long double)x + y * (long double)y / w));
      const long double k0 = kt(xi);
      j2 += jac * k0 / std::sqrt(w);
      j3 += jac * k0 / (w * std::sqrt(w));
    }
  ax = static_cast<double>(N * x * j2);
  ay = static_cast<double>(N * y * j3);
}

// Regularised lower incomplete Gamma P(a, x) in long double, independent of the program's
// gammp: below x = a + 1 the series e^-x x^a sum x^k/(a (a+1) ... (a+k)) (all terms positive),
// above it 1 - Q with Q from Legendre's continued fraction (evaluated by Lentz's method).
long double ref_gammp(long double a, long double x) {
  const long double pre = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1) {
    long double term = 1 / a, sum = term;
    for (int k = 1; k < 10000; ++k) {
      term *= x / (a + k);
      sum += term;
      if (term < 1e-22L * sum) break;
    }
    return sum * pre;
  }
  const long double tiny = 1e-300L;
  long double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const long double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const long double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 1e-20L) break;
  }
  return 1 - pre * h;
}

double bn_of(double n) { return 2 * n - 1.0 / 3 + 4.0 / (405 * n) + 46.0 / (25515 * n * n); }

constexpr double kDevK = 7.66925001, kDevC = 0.001684485835;

// A member of the family as the tests see it: its class routine, its dimensionless
// convergence kappa~(xi) (for scale s and, for sersic, index n), its normalisation N(b, q, s),
// the power p of the smoothing change of variable of the reference quadrature, and the
// shape parameter it reads from `al`.
struct Member {
  const char* name;
  Fn fn;
  double al;
  std::function<long double(long double xi, double s)> kt;
  std::function<double(double b, double q, double s)> N;
  double p;
};

std::vector<Member> members() {
  std::vector<Member> m;
  m.push_back({"devauc", modelclass::devauc, 0,
               [](long double xi, double s) { return std::exp(-kDevK * std::pow(xi / s, 0.25L)); },
               [](double b, double q, double s) { return 0.5 * q * b / (kDevC * s); }, 8});
  for (double n : {0.5, 1.0, 2.0, 4.0, 8.0})
    m.push_back({"sersic", modelclass::sersic, n,
                 [n](long double xi, double s) { return std::exp(-bn_of(n) * std::pow(xi / s, 1.0L / n)); },
                 [](double b, double q, double) { return q * b; }, std::fmax(1.0, 2 * n)});
  m.push_back({"expdisk", modelclass::expdisk, 0, [](long double xi, double s) { return std::exp(-xi / s); },
               [](double b, double, double) { return b; }, 2});
  m.push_back({"gaus", modelclass::gaus, 0, [](long double xi, double s) { return std::exp(-xi * xi / (2 * s * s)); },
               [](double b, double, double) { return b; }, 1});
  return m;
}

// Circular deflection from the enclosed projected mass, 2 int_0^r kappa(r') r' dr' / r, by
// Gauss-Legendre quadrature in t, r' = r t^p.
double enclosed_deflection(const Member& m, double b, double s, double r) {
  static const GaussLegendre gl;
  long double sum = 0;
  const int panels = 60;
  for (int k = 0; k < panels; ++k)
    for (int i = 0; i < GaussLegendre::n; ++i) {
      const long double t = (k + gl.x[i]) / panels, rp = r * std::pow(t, m.p);
      sum += m.kt(rp, s) * rp * r * m.p * std::pow(t, m.p - 1) * gl.w[i] / panels;
    }
  return static_cast<double>(2 * m.N(b, 1, s) * sum / r);
}

// Central differences: potential -> deflection and deflection -> second derivatives.
void expect_fd(Fn f, double x, double y, double h, double tol) {
  const DerivVector o = eval(f, x, y);
  const DerivVector xp = eval(f, x + h, y), xm = eval(f, x - h, y);
  const DerivVector yp = eval(f, x, y + h), ym = eval(f, x, y - h);
  const double sc = 1 + std::fabs(o[2]) + std::fabs(o[3]) + std::fabs(o[4]) + std::fabs(o[5]);
  EXPECT_NEAR(o[2], (xp[1] - xm[1]) / (2 * h), tol * sc) << "phi_x at " << x << "," << y;
  EXPECT_NEAR(o[3], (yp[1] - ym[1]) / (2 * h), tol * sc) << "phi_y at " << x << "," << y;
  EXPECT_NEAR(o[4], (xp[2] - xm[2]) / (2 * h), tol * sc) << "phi_xx at " << x << "," << y;
  EXPECT_NEAR(o[5], (yp[3] - ym[3]) / (2 * h), tol * sc) << "phi_yy at " << x << "," << y;
  EXPECT_NEAR(o[6], (yp[2] - ym[2]) / (2 * h), tol * sc) << "phi_xy at " << x << "," << y;
  EXPECT_NEAR(o[6], (xp[3] - xm[3]) / (2 * h), tol * sc) << "phi_yx at " << x << "," << y;
}

}  // namespace


// The enclosed projected mass of a Sersic profile is an incomplete Gamma function:
// M(r) = 2 pi b s^2 n gamma(2n, b_n (r/s)^(1/n)) / b_n^(2n), and the circular deflection is
// M/(pi r). Checked on both sides of the series switch (a = 0.1) and far out.
TEST(SersicFamily, SersicDeflectionIsTheIncompleteGammaMass) {
  for (double n : {0.5, 1.0, 2.0, 4.0, 8.0}) {
    const double b = 1.3, s = 0.7, bn = bn_of(n);
    set_cur(b, 0, s, 0, n);
    for (double r : {1e-6, 1e-4, 0.01, 0.1, 0.7, 2.0, 10.0, 300.0}) {
      const long double A = bn * std::pow(r / s, 1.0L / n);
      const long double lower = ref_gammp(2 * n, A) * std::exp(std::lgamma(2.0L * n));
      const double alpha = static_cast<double>(2 * b * s * s * n * lower / (std::pow((long double)bn, 2 * n) * r));
      const DerivVector o = eval(modelclass::sersic, r * 0.6, r * 0.8);
      EXPECT_NEAR(std::hypot(o[2], o[3]), alpha, 3e-6 * alpha) << "n " << n << " r " << r;
    }
  }
}

// Every member's circular deflection against its enclosed mass by quadrature, and its far
// field: b s/r for devauc (the meaning of its b), 2 b s^2/r for expdisk and gaus.
TEST(SersicFamily, CircularDeflectionsAndFarFields) {
  for (const Member& m : members()) {
    const double b = 0.9, s = 1.7;
    set_cur(b, 0, s, 0, m.al);
    for (double r : {1e-5, 2e-4, 0.05, 1.0, 6.0, 40.0}) {
      const double ref = enclosed_deflection(m, b, s, r);
      const DerivVector o = eval(m.fn, 0.0, -r);
      EXPECT_NEAR(-o[3], ref, 2e-6 * ref) << m.name << " " << m.al << " r " << r;
      EXPECT_EQ(o[2], 0.0);
    }
  }
  set_cur(0.9, 0, 1.7);
  // (8!/k^8 and 2 x 0.001684485835 agree to 5e-11.)
  for (double r : {1e4, 1e6}) EXPECT_NEAR(eval(modelclass::devauc, r, 0)[2], 0.9 * 1.7 / r, 1e-10 * 0.9 * 1.7 / r);
  EXPECT_NEAR(eval(modelclass::expdisk, 0, 200)[3], 2 * 0.9 * 1.7 * 1.7 / 200, 1e-13);
  EXPECT_NEAR(eval(modelclass::gaus, 0, 50)[3], 2 * 0.9 * 1.7 * 1.7 / 50, 1e-13);
}

// The mend of the default accuracy: elliptical deflections at the default inttol (1e-6)
// agree with an independent quadrature of the same convergence to better than 1e-4
// relative, over five decades of radius, for every member (the integrator's absolute error
// control alone left n = 4 at per cents and n = 8 far worse).
TEST(SersicFamily, EllipticalDeflectionsAtTheDefaultTolerance) {
  for (const Member& m : members()) {
    for (double e : {0.2, 0.6}) {
      const double b = 1.1, s = 0.8, q = 1 - e;
      set_cur(b, e, s, 0, m.al);
      double worst = 0;
      for (double r : {0.01, 0.2, 1.0, 3.0, 10.0, 60.0})
        for (double th : {0.25, 1.2, 2.6}) {
          const double x = r * std::cos(th), y = r * std::sin(th);
          const DerivVector o = eval(m.fn, x, y);
          double ax, ay;
          reference_deflection([&](long double xi) { return m.kt(xi, s); }, q, m.p, x, y, m.N(b, q, s), ax, ay);
          worst = std::fmax(worst, std::hypot(o[2] - ax, o[3] - ay) / std::hypot(ax, ay));
        }
      EXPECT_LT(worst, 1e-5) << m.name << " " << m.al << " e " << e;
    }
  }
}

// Poisson's relation (phi_xx + phi_yy)/2 = (N/q) kappa~(xi) and central differences through
// the second derivatives, elliptical and circular.
TEST(SersicFamily, PoissonAndFiniteDifferences) {
  for (const Member& m : members()) {
    for (double e : {0.0, 0.35}) {
      const double b = 0.8, s = 1.3, q = 1 - e;
      set_cur(b, e, s, 0, m.al);
      for (auto [x, y] : {std::pair{0.3, 0.2}, {1.4, -0.9}, {-3.0, 2.2}}) {
        const DerivVector o = eval(m.fn, x, y);
        const double kappa = m.N(b, q, s) / q * static_cast<double>(m.kt(std::sqrt(x * x + y * y / (q * q)), s));
        EXPECT_NEAR(0.5 * (o[4] + o[5]), kappa, 1e-5 * kappa + 1e-9) << m.name << " " << m.al << " e " << e;
        // Differences of the potential magnify its integration error by phi/(h phi_x):
        // tighter integrals for this part.
        settings.inttol = 1e-10;
        expect_fd(m.fn, x, y, 1e-3, 2e-6);
        settings.inttol = 1e-6;
      }
    }
  }
}

// Parameter conversions between members: de Vaucouleurs is Sersic n = 4 with
// b_sersic = 0.5 b/(0.001684485835 s) (up to k = 7.66925001 against b_4 = 7.669248: a few
// 1e-6 here); the exponential disk is Sersic n = 1 with the Sersic scale b_1 s and, since
// its N is b where Sersic's is q b, b_sersic = b/q.
TEST(SersicFamily, MembersAgreeUnderTheirConversions) {
  for (double e : {0.0, 0.4}) {
    const double q = 1 - e, b = 1.2, s = 0.9;
    for (auto [x, y] : {std::pair{0.2, 0.1}, {1.0, 0.7}, {-4.0, 2.5}}) {
      set_cur(b, e, s);
      const DerivVector dv = eval(modelclass::devauc, x, y);
      set_cur(0.5 * b / (kDevC * s), e, s, 0, 4.0);
      const DerivVector sn = eval(modelclass::sersic, x, y);
      for (int k = 2; k <= 6; ++k) EXPECT_NEAR(sn[k], dv[k], 2e-5 * (std::fabs(dv[k]) + std::fabs(dv[2]))) << k;
      set_cur(b, e, s);
      const DerivVector ex = eval(modelclass::expdisk, x, y);
      set_cur(b / q, e, bn_of(1) * s, 0, 1.0);
      const DerivVector s1 = eval(modelclass::sersic, x, y);
      for (int k = 2; k <= 6; ++k) EXPECT_NEAR(s1[k], ex[k], 2e-6 * (std::fabs(ex[k]) + std::fabs(ex[2]))) << k;
    }
  }
}

// The approximations reproduce their numerical classes within what they reach: expdiskA
// within 2%, devaucA within 5% (4% measured at r = R) once its own b is converted: its
// deflection is 0.00271677921 (1.23957719 - 0.00904677498) R = 0.0033430 R times that of
// devauc with the same b, the ratio of their total masses. devaucA does not depend on the
// alphanorm convention of the alpha family (with it, an elliptical devaucA was off by half).
TEST(SersicFamily, ApproximationsFollowTheNumericalClasses) {
  const double R = 1.5, conv = 0.00271677921 * (1.23957719 - 0.00904677498) * R;
  for (double e : {0.0, 0.3}) {
    double worst_exp = 0, worst_dev = 0;
    for (double r : {0.1, 0.3, 1.0, 3.0, 10.0, 30.0})
      for (double th : {0.4, 1.3}) {
        const double x = r * R * std::cos(th), y = r * R * std::sin(th);
        set_cur(0.7, e, R);
        const DerivVector en = eval(modelclass::expdisk, x, y), ea = eval(modelclass::expdiskA, x, y);
        worst_exp = std::fmax(worst_exp, std::hypot(ea[2] - en[2], ea[3] - en[3]) / std::hypot(en[2], en[3]));
        const DerivVector dn = eval(modelclass::devauc, x, y), da = eval(modelclass::devaucA, x, y);
        worst_dev = std::fmax(worst_dev,
                              std::hypot(da[2] - conv * dn[2], da[3] - conv * dn[3]) / (conv * std::hypot(dn[2], dn[3])));
        EXPECT_EQ(cur.ss, R);
        EXPECT_EQ(cur.b, 0.7);
        EXPECT_EQ(settings.alphanorm, 1);
        settings.alphanorm = 0;
        const DerivVector d0 = eval(modelclass::devaucA, x, y);
        for (int k = 1; k <= 6; ++k) EXPECT_EQ(d0[k], da[k]);
      }
    EXPECT_LT(worst_exp, 0.02) << "e " << e;
    EXPECT_LT(worst_dev, 0.05) << "e " << e;
  }
  // expdiskA is a sum of Kuzmin disks whose weights add up to 1: far out, 2 b R^2/r.
  set_cur(0.7, 0, R);
  EXPECT_NEAR(eval(modelclass::expdiskA, 1e6, 0)[2], 2 * 0.7 * R * R / 1e6, 1e-6 * 2 * 0.7 * R * R / 1e6);
  for (Fn f : {modelclass::devaucA, modelclass::expdiskA}) {
    set_cur(0.7, 0.2, R);
    expect_fd(f, 0.8, -0.5, 1e-4, 1e-6);
    set_cur(0.0, 0.2, 0.0);
    const DerivVector z = eval(f, 0.8, -0.5);
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(z[k], 0.0);
    EXPECT_EQ(cur.ss, 0.0);
  }
}

// The circular potential N int_0^r D dr' (from inttol for sersic), against
// 2 int_0^r kappa(rho) rho ln(r/rho) drho (the integral of the enclosed-mass deflection with
// the order of integration exchanged) by quadrature.
TEST(SersicFamily, CircularPotential) {
  static const GaussLegendre gl;
  for (const Member& m : members()) {
    const double b = 0.8, s = 1.1;
    set_cur(b, 0, s, 0, m.al);
    for (double r : {0.05, 0.8, 5.0, 30.0}) {
      long double ref = 0;
      for (int k = 0; k < 100; ++k)
        for (int i = 0; i < GaussLegendre::n; ++i) {
          const long double t = (k + gl.x[i]) / 100, rho = r * std::pow(t, m.p);
          ref += 2 * m.N(b, 1, s) * m.kt(rho, s) * rho * std::log(r / rho) * r * m.p * std::pow(t, m.p - 1) * gl.w[i] / 100;
        }
      const double phi = eval(m.fn, r * 0.8, r * 0.6)[1];
      EXPECT_NEAR(phi, ref, 1e-6 * ref) << m.name << " " << m.al << " r " << r;
    }
  }
}

TEST(SersicFamily, ScaleRadiusZeroIndexAndCentre) {
  // b = 0: zeros for every class, even with s = 0.
  for (Fn f : {modelclass::devauc, modelclass::sersic, modelclass::expdisk, modelclass::gaus, modelclass::devaucT,
               modelclass::sersicT, modelclass::expdiskT, modelclass::gausT}) {
    set_cur(0, 0.3, 0, 0, 2);
    const DerivVector o = eval(f, 0.4, 0.1);
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(o[k], 0.0);
  }
  // s = 0 runs with s = 1e-4 (kept in the component record) and no message ...
  for (Fn f : {modelclass::devauc, modelclass::expdisk, modelclass::gaus}) {
    set_cur(1, 0.3, 0);
    CaptureOutput cap;
    const DerivVector o = eval(f, 2e-4, 1e-4);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(cur.ss, 1e-4);
    set_cur(1, 0.3, 1e-4);
    const DerivVector p = eval(f, 2e-4, 1e-4);
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(o[k], p[k]);
  }
  // ... but is an error for sersic.
  set_cur(1, 0.3, 0, 0, 4);
  EXPECT_EQ(fatal_message([] { eval(modelclass::sersic, 1, 1); }), "Sersic scale radius cannot be zero");
  // n <= 0: a warning and zeros; the program goes on.
  for (double n : {0.0, -1.0}) {
    set_cur(1, 0.3, 1, 0, n);
    CaptureOutput cap;
    const DerivVector o = eval(modelclass::sersic, 1, 1);
    EXPECT_EQ(cap.text(), "WARNING: Sersic index should be positive\n");
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(o[k], 0.0);
  }
  // b_4 = 7.669248: the circular convergence at r = s is b exp(-b_4).
  set_cur(1, 0, 1, 0, 4);
  const DerivVector at_s = eval(modelclass::sersic, 0.6, 0.8);
  EXPECT_NEAR(-std::log(0.5 * (at_s[4] + at_s[5])), 7.669248, 5e-7);
  // Central convergence: N/q for expdisk (twice as large at e = 0.5 as at e = 0), b for
  // sersic and 0.5 b/(0.001684485835 s) for devauc whatever e. At the exact centre the
  // elliptical second derivatives are those of a uniform elliptical disk of that
  // convergence: 2 kappa0 q/(1 + q), 2 kappa0/(1 + q), 0 (expdisk takes their limit).
  for (double e : {0.0, 0.5}) {
    const double q = 1 - e;
    set_cur(0.6, e, 1.0);
    const DerivVector ex = eval(modelclass::expdisk, 0, 0);
    EXPECT_NEAR(0.5 * (ex[4] + ex[5]), 0.6 / q, 1e-6);
    EXPECT_NEAR(ex[4], 2 * (0.6 / q) * q / (1 + q), 1e-6);
    EXPECT_NEAR(ex[5], 2 * (0.6 / q) / (1 + q), 1e-6);
    EXPECT_EQ(ex[6], 0.0);
    EXPECT_EQ(ex[1], 0.0);
    const DerivVector near = eval(modelclass::expdisk, 1e-7, 2e-7);
    EXPECT_NEAR(near[4], ex[4], 1e-5);
    EXPECT_NEAR(near[5], ex[5], 1e-5);
    const DerivVector dv = eval(modelclass::devauc, 0, 0), ga = eval(modelclass::gaus, 0, 0);
    EXPECT_NEAR(0.5 * (dv[4] + dv[5]), 0.5 * 0.6 / (kDevC * 1.0), 1e-6 * dv[4]);
    EXPECT_NEAR(0.5 * (ga[4] + ga[5]), 0.6 / q, 1e-6);
    for (const DerivVector* o : {&dv, &ga})
      for (int k : {1, 2, 3, 6}) EXPECT_EQ((*o)[k], 0.0);
    set_cur(0.6, e, 1.0, 0, 3.0);
    const DerivVector sn = eval(modelclass::sersic, 1e-30, 0);
    EXPECT_NEAR(0.5 * (sn[4] + sn[5]), 0.6, 1e-6);
    // At r = 0 exactly the limits: no deflection, the second derivatives of the centre.
    const DerivVector s0 = eval(modelclass::sersic, 0, 0);
    for (int k : {2, 3}) EXPECT_EQ(s0[k], 0.0);
    for (int k : {1, 4, 5, 6}) EXPECT_NEAR(s0[k], sn[k], 1e-6);
  }
  // The circular and elliptical forms join at e = 1e-6 (within that ellipticity's own
  // effect, a few 1e-6).
  for (const Member& m : members()) {
    set_cur(0.8, 9e-7, 1.1, 0, m.al);
    const DerivVector c = eval(m.fn, 0.7, 0.4);
    set_cur(0.8, 1e-6, 1.1, 0, m.al);
    const DerivVector l = eval(m.fn, 0.7, 0.4);
    const double sc = std::fabs(c[2]) + std::fabs(c[3]);
    EXPECT_NEAR(c[1], l[1], 5e-6 * std::fabs(c[1])) << m.name;
    for (int k = 2; k <= 6; ++k) EXPECT_NEAR(c[k], l[k], 5e-6 * sc) << m.name << " " << k;
  }
}

// potflag 0: no elliptical potential; the circular potential of devauc and expdisk is
// computed whatever potflag says, that of sersic and gaus is not.
TEST(SersicFamily, PotentialFlag) {
  for (const Member& m : members()) {
    set_cur(0.8, 0, 1.1, 0, m.al);
    const double full = eval(m.fn, 0.7, 0.4)[1];
    settings.potflag = 0;
    const bool always = m.fn == modelclass::devauc || m.fn == modelclass::expdisk;
    EXPECT_EQ(eval(m.fn, 0.7, 0.4)[1], always ? full : 0.0) << m.name;
    cur.ep = 0.3;
    EXPECT_EQ(eval(m.fn, 0.7, 0.4)[1], 0.0) << m.name;
  }
}

// ---- tabulated twins ----

namespace {
// A table of a member made as maketab makes it.
void make_table(const char* name, Fn f, double b, double s, double al, int ne, int nr, int nt, double rlo,
                double rhi) {
  LensTable& t = AddTab();
  t.name = name;
  t.b = b;
  t.s = s;
  t.alpha = al;
  const double lo[3] = {0.1, rlo, 0.0}, hi[3] = {0.4, rhi, 90.0};
  const int cnt[3] = {ne, nr, nt};
  t.set_axes(lo, hi, cnt);
  const CurrentComponent saved = cur;
  set_cur(b, 0, s, 0, al);
  for (int i = 1; i <= ne; ++i) {
    cur.ep = t.node(TAB_E, i);
    for (int j = 1; j <= nr; ++j)
      for (int l = 1; l <= nt; ++l) {
        const double r = t.node(TAB_R, j), th = t.node(TAB_T, l) * kPi / 180;
        const DerivVector o = eval(f, r * std::cos(th), r * std::sin(th));
        for (int k = 0; k < 6; ++k) t.at(k, i, j, l) = o[k + 1];
      }
  }
  cur = saved;
}
}  // namespace

// On the table's nodes a T class is its numerical twin rescaled: devaucT by its b/s law
// (the fields of devauc are (b/s) s^2 f(x/s, y/s)), the others by the standard law.
TEST(SersicFamily, TabulatedTwinsRescaleTheirTables) {
  struct Case {
    const char* table;
    Fn num, tab;
    double al;
  };
  const Case cases[] = {{"devauc", modelclass::devauc, modelclass::devaucT, 0},
                        {"sersic", modelclass::sersic, modelclass::sersicT, 2.5},
                        {"expdisk", modelclass::expdisk, modelclass::expdiskT, 0},
                        {"gaus", modelclass::gaus, modelclass::gausT, 0}};
  for (const Case& c : cases) {
    tablist.clear();
    TWtabwarn.reset();
    make_table(c.table, c.num, 1.0, 1.0, c.al, 4, 9, 7, 0.2, 4.2);
    set_cur(2.0, 0.2, 1.5, 0, c.al);
    const double r = 1.5 * (0.2 + 0.5 * 3), th = 15 * 2 * kPi / 180;
    CaptureOutput cap;
    const DerivVector t = eval(c.tab, r * std::cos(th), -r * std::sin(th));
    const DerivVector n = eval(c.num, r * std::cos(th), -r * std::sin(th));
    EXPECT_EQ(cap.text(), "") << c.table;
    for (int k = 1; k <= 6; ++k) EXPECT_NEAR(t[k], n[k], 1e-5 * (std::fabs(n[k]) + std::fabs(n[2]))) << c.table << " " << k;
    if (c.tab != modelclass::sersicT) continue;
    // A "sersic" table made for n = 2.5 does not serve n = 4: the numerical route, with the
    // warning.
    cur.al = 4.0;
    const DerivVector t4 = eval(modelclass::sersicT, 1.0, 0.5);
    EXPECT_EQ(cap.text(), "WARNING: sersicT table was made for another shape parameter\n"
                          "         Using numerical solution instead.\n");
    const DerivVector n4 = eval(modelclass::sersic, 1.0, 0.5);
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(t4[k], n4[k]);
  }
  // No table at all: the numerical result with the warnings, and s = 0 runs with 1e-4.
  tablist.clear();
  TWtabwarn.reset();
  set_cur(1.0, 0.2, 0.0);
  quietflag = 0;
  CaptureOutput cap2;
  const DerivVector g = eval(modelclass::gausT, 1e-4, 0.5e-4);
  EXPECT_NE(cap2.text().find("WARNING: entire model out of tabulation range in gausT\n"
                             "         Using numerical solution instead.\n"),
            std::string::npos)
      << cap2.text();
  EXPECT_EQ(cur.ss, 1e-4);
  const DerivVector gn = eval(modelclass::gaus, 1e-4, 0.5e-4);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(g[k], gn[k]);
  tablist.clear();
}
