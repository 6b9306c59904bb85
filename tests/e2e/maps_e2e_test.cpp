// Maps with sky coordinates as a user makes them: the headers are read back with the FITS
// library and every pixel's sky position, by the tangent-plane projection, must be the sky
// position of its lens-plane point.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "numeric/constants.h"
#include "support/packers.h"
#include "support/test_support.h"

namespace {

const char* kSphere =
    "setlens 1 1\n"
    "alpha 1 0 0 0 0 0 0 0 0 1\n"
    "0 0 0 0 0 0 0 0 0 0\n";

const char* const kWcsKeys[] = {"CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2", "CD1_1", "CD1_2", "CD2_1", "CD2_2"};

// The image and world-coordinate keywords of a FITS map.
struct FitsMap {
  long nx = 0, ny = 0;
  std::map<std::string, double> key;  // the WCS keywords present
  std::string ctype1, ctype2;
  std::vector<float> pix;
  float at(long i, long j) const { return pix[static_cast<size_t>((j - 1) * nx + (i - 1))]; }
  bool has_wcs() const { return !ctype1.empty(); }
};

FitsMap read_map(const std::string& path) {
  FitsMap m;
  fitsfile* f = nullptr;
  int s = 0;
  ffopen(&f, path.c_str(), READONLY, &s);
  EXPECT_EQ(s, 0) << path;
  if (s) return m;
  ffgky(f, TLONG, "NAXIS1", &m.nx, nullptr, &s);
  ffgky(f, TLONG, "NAXIS2", &m.ny, nullptr, &s);
  for (const char* k : kWcsKeys) {
    double v;
    int ks = 0;
    if (ffgky(f, TDOUBLE, k, &v, nullptr, &ks) == 0) m.key[k] = v;
    ffcmsg();
  }
  char c1[FLEN_VALUE] = "", c2[FLEN_VALUE] = "";
  int ks = 0;
  if (ffgky(f, TSTRING, "CTYPE1", c1, nullptr, &ks) == 0) {
    ffgky(f, TSTRING, "CTYPE2", c2, nullptr, &ks);
    m.ctype1 = c1;
    m.ctype2 = c2;
  }
  ffcmsg();
  m.pix.resize(static_cast<size_t>(m.nx * m.ny));
  int anynul = 0;
  ffgpv(f, TFLOAT, 1, m.nx * m.ny, nullptr, m.pix.data(), &anynul, &s);
  ffclos(f, &s);
  EXPECT_EQ(s, 0);
  return m;
}

constexpr double kRad = kPi / 180.0;

// Sky position (degrees) of the tangent-plane offsets (xi, eta) in degrees about (ra0, dec0).
void deproject(double ra0, double dec0, double xi, double eta, double& ra, double& dec) {
  xi *= kRad;
  eta *= kRad;
  const double d0 = dec0 * kRad;
  const double den = std::cos(d0) - eta * std::sin(d0);
  ra = ra0 + std::atan2(xi, den) / kRad;
  dec = std::atan2(std::sin(d0) + eta * std::cos(d0), std::hypot(xi, den)) / kRad;
}

// Sky position of pixel (p1, p2) by the header.
void pixel_sky(const FitsMap& m, double p1, double p2, double& ra, double& dec) {
  const auto& k = m.key;
  const double a = p1 - k.at("CRPIX1"), b = p2 - k.at("CRPIX2");
  deproject(k.at("CRVAL1"), k.at("CRVAL2"), k.at("CD1_1") * a + k.at("CD1_2") * b, k.at("CD2_1") * a + k.at("CD2_2") * b,
            ra, dec);
}

// Every pixel of a map of the grid (xlo..xhi, n) x (ylo..yhi, n) sits where its lens-plane
// point is: x arcsec to the west (RA falls), y to the north, about (ra0, dec0).
void expect_pixels_on_the_sky(const FitsMap& m, double xlo, double xhi, double ylo, double yhi, double ra0,
                              double dec0) {
  for (long i = 1; i <= m.nx; ++i) {
    for (long j = 1; j <= m.ny; ++j) {
      const double x = xlo + (xhi - xlo) * (i - 1) / (m.nx - 1), y = ylo + (yhi - ylo) * (j - 1) / (m.ny - 1);
      double ra, dec, ra_lens, dec_lens;
      pixel_sky(m, static_cast<double>(i), static_cast<double>(j), ra, dec);
      deproject(ra0, dec0, -x / 3600.0, y / 3600.0, ra_lens, dec_lens);
      ASSERT_NEAR(ra, ra_lens, 1e-11) << i << " " << j;
      ASSERT_NEAR(dec, dec_lens, 1e-11) << i << " " << j;
    }
  }
}


// The cards of a FITS map's header other than those of every image (SIMPLE, BITPIX, the
// axes, EXTEND, comments).
std::vector<std::string> own_cards(const std::string& path) {
  std::vector<std::string> cards;
  fitsfile* f = nullptr;
  int s = 0, n = 0, more = 0;
  ffopen(&f, path.c_str(), READONLY, &s);
  EXPECT_EQ(s, 0) << path;
  if (s) return cards;
  ffghsp(f, &n, &more, &s);
  for (int i = 1; i <= n; ++i) {
    char card[FLEN_CARD];
    ffgrec(f, i, card, &s);
    const std::string c = card;
    bool common = false;
    for (const char* k : {"SIMPLE ", "BITPIX ", "NAXIS", "EXTEND ", "COMMENT "})
      if (c.rfind(k, 0) == 0) common = true;
    if (!common) cards.push_back(c);
  }
  ffclos(f, &s);
  EXPECT_EQ(s, 0) << path;
  return cards;
}

// Writes an nx x ny FITS image (4 x 3 unless said) whose header holds the given cards after
// the image's own.
void write_image_with_cards(const std::string& path, const std::vector<std::string>& cards, long nx = 4,
                            long ny = 3) {
  fitsfile* f = nullptr;
  int s = 0;
  long axes[2] = {nx, ny};
  ffinit(&f, ("!" + path).c_str(), &s);
  ffcrim(f, FLOAT_IMG, 2, axes, &s);
  for (const std::string& c : cards) ffprec(f, c.c_str(), &s);
  std::vector<float> pix(static_cast<size_t>(nx * ny));
  for (size_t k = 0; k < pix.size(); ++k) pix[k] = static_cast<float>(1 + k % 7);
  ffppr(f, TFLOAT, 1, nx * ny, pix.data(), &s);
  ffclos(f, &s);
  ASSERT_EQ(s, 0) << path;
}

// The world coordinates of a FITS header, read independently of the program: every numeric
// card by its keyword and CTYPE1.
struct SkyHeader {
  std::map<std::string, double> num;
  std::string ctype1;
  bool has(const std::string& k) const { return num.count(k) != 0; }
  double get(const std::string& k, double otherwise) const { return has(k) ? num.at(k) : otherwise; }
};

SkyHeader read_sky_header(const std::string& path) {
  SkyHeader h;
  fitsfile* f = nullptr;
  int s = 0, n = 0, more = 0;
  ffopen(&f, path.c_str(), READONLY, &s);
  EXPECT_EQ(s, 0) << path;
  if (s) return h;
  ffghsp(f, &n, &more, &s);
  for (int i = 1; i <= n; ++i) {
    char card[FLEN_CARD], name[FLEN_KEYWORD];
    int len = 0, ks = 0;
    ffgrec(f, i, card, &s);
    ffgknm(card, name, &len, &ks);
    double v;
    if (std::string(name) == "CTYPE1") {
      char t[FLEN_VALUE];
      ffgky(f, TSTRING, name, t, nullptr, &ks);
      h.ctype1 = t;
    } else if (!h.has(name) && ffgky(f, TDOUBLE, name, &v, nullptr, &ks) == 0) {
      h.num[name] = v;
    }
    ffcmsg();
  }
  ffclos(f, &s);
  return h;
}

// The sky position (degrees) of pixel (p1, p2) by a TAN header: the SIP polynomial on the
// pixel offsets when CTYPE1 ends in "-SIP", then the pixel matrix in whichever form the
// header gives (CDi_j or CD00i00j; CDELT with PCi_j, PC00i00j or CROTA2), then the
// gnomonic projection about CRVAL. distort false leaves the SIP terms and any rotation out
// (CDELT or the diagonal of CD alone), to show that a case's terms matter.
void header_sky(const SkyHeader& h, double p1, double p2, double& ra, double& dec, bool distort = true) {
  double u = p1 - h.get("CRPIX1", 0), v = p2 - h.get("CRPIX2", 0);
  if (distort && h.ctype1.size() == 12 && h.ctype1.compare(8, 4, "-SIP") == 0) {
    double du = 0, dv = 0;
    for (int p = 0; p <= 19; ++p)
      for (int q = 0; p + q <= 19; ++q) {
        const std::string a = "A_" + std::to_string(p) + "_" + std::to_string(q);
        const std::string b = "B_" + std::to_string(p) + "_" + std::to_string(q);
        if (p + q <= h.get("A_ORDER", -1)) du += h.get(a, 0) * std::pow(u, p) * std::pow(v, q);
        if (p + q <= h.get("B_ORDER", -1)) dv += h.get(b, 0) * std::pow(u, p) * std::pow(v, q);
      }
    u += du;
    v += dv;
  }
  double m[4];
  const char* const cd[2][4] = {{"CD1_1", "CD1_2", "CD2_1", "CD2_2"}, {"CD001001", "CD001002", "CD002001", "CD002002"}};
  const char* const pc[2][4] = {{"PC1_1", "PC1_2", "PC2_1", "PC2_2"}, {"PC001001", "PC001002", "PC002001", "PC002002"}};
  auto any = [&h](const char* const (&k)[4]) { return h.has(k[0]) || h.has(k[1]) || h.has(k[2]) || h.has(k[3]); };
  const double c1 = h.get("CDELT1", 1), c2 = h.get("CDELT2", 1);
  if (any(cd[0]) || any(cd[1])) {
    const auto& k = any(cd[0]) ? cd[0] : cd[1];
    for (int i = 0; i < 4; ++i) m[i] = h.get(k[i], 0);
  } else if (any(pc[0]) || any(pc[1])) {
    const auto& k = any(pc[0]) ? pc[0] : pc[1];
    const double unit[4] = {1, 0, 0, 1};
    for (int i = 0; i < 4; ++i) m[i] = (i < 2 ? c1 : c2) * h.get(k[i], unit[i]);
  } else {
    const double rho = h.get("CROTA2", 0) * kRad;
    m[0] = c1 * std::cos(rho);
    m[1] = -c2 * std::sin(rho);
    m[2] = c1 * std::sin(rho);
    m[3] = c2 * std::cos(rho);
  }
  if (!distort) {
    m[0] = std::copysign(std::hypot(m[0], m[2]), m[0]);
    m[3] = std::copysign(std::hypot(m[1], m[3]), m[3]);
    m[1] = m[2] = 0;
  }
  deproject(h.get("CRVAL1", 0), h.get("CRVAL2", 0), m[0] * u + m[1] * v, m[2] * u + m[3] * v, ra, dec);
}

// Angular distance between two sky positions (degrees), in arcseconds.
double arcsec_apart(double ra1, double dec1, double ra2, double dec2) {
  const double c = std::sin(dec1 * kRad) * std::sin(dec2 * kRad) +
                   std::cos(dec1 * kRad) * std::cos(dec2 * kRad) * std::cos((ra1 - ra2) * kRad);
  const double s = std::hypot(std::cos(dec2 * kRad) * std::sin((ra1 - ra2) * kRad),
                              std::cos(dec1 * kRad) * std::sin(dec2 * kRad) -
                                  std::sin(dec1 * kRad) * std::cos(dec2 * kRad) * std::cos((ra1 - ra2) * kRad));
  return std::atan2(s, c) / kRad * 3600.0;
}
}  // namespace

TEST(MapsE2E, FitsMapsCarryTheSkyPositionOfEveryPixel) {
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kSphere) +
                                          "WCSset 0 0 150 2\n"
                                          "plotkappa k.fits 3 -1 1 21 -1 1 21\n"
                                          "makekapmap mk.fits 3 mk.rng -1 1 21 -1 1 21\n"
                                          "plotkappa kd.fits 3 1 -1 21 1 -1 21\n"
                                          "plotkappa k2.fits 3 0 2 11 -1 0 5\n"
                                          "WCSset -1 -1 150 2\n"
                                          "plotkappa kc.fits 3 0 2 11 -1 0 5\n"
                                          "WCSset 5 7 150 2\n"
                                          "plotmu kf.fits 3 0 2 11 -1 0 5\n"
                                          "plotkappa klog.fits 3 0.1 1 -4 -1 1 3\n"
                                          "plotkappa k1.fits 3 0.5 0.5 1 -1 1 3\n"
                                          "plotkappa k11.fits 3 0.5 0.5 1 1 1 1\n"
                                          "WCSset off\n"
                                          "plotkappa koff.fits 3 -1 1 21 -1 1 21\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const FitsMap k = read_map(d.file("k.fits"));
  ASSERT_EQ(k.nx, 21);
  ASSERT_EQ(k.ny, 21);
  EXPECT_EQ(k.ctype1, "RA---TAN");
  EXPECT_EQ(k.ctype2, "DEC--TAN");
  EXPECT_NEAR(k.key.at("CRPIX1"), 11, 1e-12);
  EXPECT_NEAR(k.key.at("CRPIX2"), 11, 1e-12);
  EXPECT_EQ(k.key.at("CRVAL1"), 150);
  EXPECT_EQ(k.key.at("CRVAL2"), 2);
  EXPECT_NEAR(k.key.at("CD1_1"), -2.777778e-05, 1e-11);
  EXPECT_NEAR(k.key.at("CD2_2"), 2.777778e-05, 1e-11);
  EXPECT_EQ(k.key.at("CD1_2"), 0);
  EXPECT_EQ(k.key.at("CD2_1"), 0);
  EXPECT_NEAR(k.at(16, 11), 1.0, 1e-6);  // x = 0.5: b/(2r)
  EXPECT_NEAR(k.at(21, 11), 0.5, 1e-6);
  double ra, dec;
  pixel_sky(k, 1, 1, ra, dec);
  EXPECT_NEAR(ra, 150.000277947, 1e-9);
  EXPECT_NEAR(dec, 1.999722222, 1e-9);
  expect_pixels_on_the_sky(k, -1, 1, -1, 1, 150, 2);
  // makekapmap draws on the same kind of grid: the same cards and the same kappa.
  const FitsMap mk = read_map(d.file("mk.fits"));
  EXPECT_EQ(own_cards(d.file("mk.fits")), own_cards(d.file("k.fits")));
  EXPECT_NEAR(mk.at(16, 11), 1.0, 1e-6);
  EXPECT_NEAR(mk.at(21, 11), 0.5, 1e-6);

  // A descending grid keeps its sky the right way round: pixel (1, 1) is (1, 1) arcsec.
  const FitsMap kd = read_map(d.file("kd.fits"));
  pixel_sky(kd, 1, 1, ra, dec);
  EXPECT_NEAR(ra, 149.999722053, 1e-9);
  EXPECT_NEAR(dec, 2.000277778, 1e-9);
  EXPECT_NEAR(kd.at(6, 11), 1.0, 1e-6);  // x = 0.5
  expect_pixels_on_the_sky(kd, 1, -1, 1, -1, 150, 2);

  // Another grid gets its own reference pixel: the lens-plane origin, then the middle, then
  // the fixed pixel, while the sky position of every pixel stays right.
  const FitsMap k2 = read_map(d.file("k2.fits")), kc = read_map(d.file("kc.fits")), kf = read_map(d.file("kf.fits"));
  EXPECT_NEAR(k2.key.at("CRPIX1"), 1, 1e-12);
  EXPECT_NEAR(k2.key.at("CRPIX2"), 5, 1e-12);
  expect_pixels_on_the_sky(k2, 0, 2, -1, 0, 150, 2);
  EXPECT_EQ(kc.key.at("CRPIX1"), 6);
  EXPECT_EQ(kc.key.at("CRPIX2"), 3);
  EXPECT_EQ(kf.key.at("CRPIX1"), 5);
  EXPECT_EQ(kf.key.at("CRPIX2"), 7);
  EXPECT_NEAR(kf.key.at("CD1_1"), -0.2 / 3600, 1e-15);
  EXPECT_NEAR(kf.key.at("CD2_2"), 0.25 / 3600, 1e-15);

  // A geometric axis: no world coordinates for that map, and a warning.
  EXPECT_FALSE(read_map(d.file("klog.fits")).has_wcs());
  EXPECT_EQ(count_occurrences(r.out, "WARNING: logarithmic map axis: no world coordinates written\n"), 1);
  // A one-step axis takes the other's pixel size (1 arcsec when both have one step); the
  // header holds no infinity or NaN.
  const FitsMap k1 = read_map(d.file("k1.fits")), k11 = read_map(d.file("k11.fits"));
  EXPECT_NEAR(k1.key.at("CD1_1"), -1.0 / 3600, 1e-15);
  EXPECT_NEAR(k11.key.at("CD2_2"), 1.0 / 3600, 1e-15);
  for (const FitsMap* m : {&k1, &k11})
    for (const char* key : kWcsKeys) EXPECT_TRUE(std::isfinite(m->key.at(key))) << key;
  EXPECT_EQ(count_occurrences(r.out, "WARNING: map axis of a single step"), 2);

  EXPECT_FALSE(read_map(d.file("koff.fits")).has_wcs());
}

// A map made from another (converted, combined, convolved) has the pixels of the first map
// its command read: it carries that map's world-coordinate cards as they stand while the
// reference is on, none when that map has no sky (a text map), and never the reference as
// given to WCSset, which belongs to no grid. Maps of a grid of their own are adapted to it.
TEST(MapsE2E, MapsMadeFromAMapCarryItsSky) {
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kSphere) +
                                          "setsource 1 1000\n"
                                          "sersic 1 0.3 0 0 0 0.1 0 0.5\n"
                                          "0 0 0 0 0 0 0 0\n"
                                          "WCSset -1 -1 150.0 2.0\n"
                                          "SBmap2 -2.5 2.5 100 -2.5 2.5 100 3 sb.fits 3\n"
                                          "plotkappa psf.fits 3 -0.5 0.5 21 -0.5 0.5 21\n"
                                          "plotkappa other.fits 3 0 1 100 0 2 100\n"
                                          "convolve2 sb.fits 3 0.050505 0.050505 sbc.fits 3\n"
                                          "convolve1 sb.fits 3 psf.fits 3 sbd.fits 3\n"
                                          "fileconvert sb.fits 3 fc.fits 3\n"
                                          "imarith sb.fits 3 ia.fits 3 mult 2\n"
                                          "imcombine sb.fits 3 other.fits 3 -1 ic.fits 3\n"
                                          "imdiff other.fits 3 sb.fits 3 1 id.fits 3\n"
                                          "fileconvert sb.fits 3 t.dat 1\n"
                                          "fileconvert t.dat 1 ft.fits 3\n"
                                          "imcombine t.dat 1 sb.fits 3 1 tc.fits 3\n"
                                          "makekapmap mk.fits 3 mk.rng -2.5 2.5 100 -2.5 2.5 100\n"
                                          "checkkapmap mk.fits other.fits 3 mk.rng 0 100 ck.fits 3\n"
                                          "checkkapmap t.dat t.dat 1 mk.rng 0 100 ckt.fits 3\n"
                                          "makesrcmap ms.fits 3 ms.rng -1 1 21 -1 1 21\n"
                                          "spider -1 1 11 -1 1 21 sp.fits 3 0 0 30 0 200 1\n"
                                          "WCSset off\n"
                                          "fileconvert sb.fits 3 off.fits 3\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<std::string> sb = own_cards(d.file("sb.fits"));
  const FitsMap m = read_map(d.file("sb.fits"));
  ASSERT_EQ(m.key.at("CRPIX1"), 50.5);
  ASSERT_NEAR(m.key.at("CD1_1"), -5.0 / 99 / 3600, 1e-15);
  for (const char* name : {"sbc.fits", "sbd.fits", "fc.fits", "ia.fits", "ic.fits", "mk.fits", "ck.fits"}) {
    EXPECT_EQ(own_cards(d.file(name)), sb) << name;
    expect_pixels_on_the_sky(read_map(d.file(name)), -2.5, 2.5, -2.5, 2.5, 150, 2);
  }
  EXPECT_EQ(own_cards(d.file("id.fits")), own_cards(d.file("other.fits")));
  EXPECT_NE(own_cards(d.file("other.fits")), sb);
  for (const char* name : {"ft.fits", "tc.fits", "ckt.fits", "off.fits"}) EXPECT_EQ(own_cards(d.file(name)), std::vector<std::string>()) << name;

  // spider draws on a grid of its own, like the lensed maps.
  expect_pixels_on_the_sky(read_map(d.file("sp.fits")), -1, 1, -1, 1, 150, 2);
  // So do makekapmap (above, on sb.fits's grid) and makesrcmap, in the source plane.
  expect_pixels_on_the_sky(read_map(d.file("ms.fits")), -1, 1, -1, 1, 150, 2);
}

// The world-coordinate cards of a map read pass over as they stand, whatever their form,
// when they give complete celestial coordinates that a map can carry; otherwise none pass,
// and a warning says why (nothing is said for a map that has no coordinates at all).
TEST(MapsE2E, WorldCoordinateCardsPassOverWholeOrNotAtAll) {
  const std::string kRa = "CTYPE1  = 'RA---SIN'", kDec = "CTYPE2  = 'DEC--SIN'";
  const std::vector<std::string> kCdelt = {kRa, kDec, "CUNIT1  = 'deg     '", "CUNIT2  = 'deg     '",
                                           "CRPIX1  = 2.5", "CRPIX2  = 1.0", "CRVAL1  = 210.25",
                                           "CRVAL2  = -30.5", "CDELT1  = -1.0E-4", "CDELT2  = 1.0E-4",
                                           "PC1_1   = 0.8", "PC1_2   = -0.6", "PC2_1   = 0.6",
                                           "PC2_2   = 0.8", "EQUINOX = 2000.0", "RADESYS = 'FK5     '"};
  const std::vector<std::string> kGalactic = {"CTYPE1  = 'GLAT-TAN'", "CTYPE2  = 'GLON-TAN'", "CRPIX1  = 1",
                                              "CRPIX2  = 1", "CRVAL1  = 10", "CRVAL2  = 120",
                                              "CD1_2   = 2.0E-4", "CD2_1   = 2.0E-4"};
  const std::vector<std::string> kSip = {"CTYPE1  = 'RA---TAN-SIP'", "CTYPE2  = 'DEC--TAN-SIP'", "CRPIX1  = 1",
                                         "CRPIX2  = 1", "CRVAL1  = 10", "CRVAL2  = 20", "CD1_1   = -1.0E-4",
                                         "CD2_2   = 1.0E-4", "A_ORDER = 2", "A_2_0   = 1.0E-6",
                                         "B_ORDER = 2", "B_0_2   = -1.0E-6"};
  auto without = [](std::vector<std::string> cards, const std::string& key) {
    for (auto it = cards.begin(); it != cards.end(); ++it)
      if (it->rfind(key, 0) == 0) {
        cards.erase(it);
        break;
      }
    return cards;
  };
  auto with = [](std::vector<std::string> cards, const std::string& card) {
    cards.push_back(card);
    return cards;
  };
  auto with_all = [](std::vector<std::string> cards, const std::vector<std::string>& more) {
    cards.insert(cards.end(), more.begin(), more.end());
    return cards;
  };
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    const char* why;  // nullptr: the cards pass whole; "": none pass and nothing is said
    const char* section = "";
    bool as_bytes = false;  // the file written byte by byte: the library writes no card out of form
  };
  const std::vector<Case> cases = {
      {"CDELT and PC, units, equinox and frame", kCdelt, nullptr},
      {"a galactic pair in reverse order, CD with zeros left out", kGalactic, nullptr},
      {"CDELT without PC", without(without(without(without(kCdelt, "PC1_1"), "PC1_2"), "PC2_1"), "PC2_2"), nullptr},
      {"a distortion of the SIP convention", kSip, nullptr},
      {"SIP terms beyond order 9, their inverse and an alternate description",
       with_all(without(kSip, "A_ORDER"), {"A_ORDER = 12", "A_12_0  = 1.0E-20", "A_3_10  = 2.0E-19", "AP_ORDER= 11",
                       "AP_11_0 = -3.0E-19", "BP_ORDER= 11", "BP_0_11 = 4.0E-19", "A_DMAX  = 0.5",
                       "CTYPE1A = 'RA---TAN'", "CRPIX1A = 3.0", "WCSNAMEA= 'other   '"}),
       nullptr},
      {"SIP terms of order 100", with_all(without(kSip, "A_ORDER"), {"A_ORDER = 100", "A_100_0 = 1.0E-300"}),
       nullptr},
      {"the older PC00i00j and CD00i00j forms",
       {"CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'", "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 10",
        "CRVAL2  = 20", "CDELT1  = -1.0E-4", "CDELT2  = 1.0E-4", "PC001001= 0.8", "PC001002= -0.6",
        "PC002001= 0.6", "PC002002= 0.8", "PROJP1  = 0.0", "EPOCH   = 2000.0"},
       nullptr},
      {"no CRVAL2", without(kCdelt, "CRVAL2"), "the world coordinates of in.fits are incomplete (no usable CRVAL2)"},
      {"no CDELT2", without(kCdelt, "CDELT2"), "the world coordinates of in.fits are incomplete (no usable CDELT2)"},
      {"linear axes",
       {"CTYPE1  = 'LINEAR  '", "CTYPE2  = 'LINEAR  '", "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 0", "CRVAL2  = 0",
        "CDELT1  = 1", "CDELT2  = 1"},
       "the axes of in.fits are not a celestial pair (CTYPE1 'LINEAR', CTYPE2 'LINEAR')"},
      {"two projections", with(without(kCdelt, "CTYPE2"), "CTYPE2  = 'DEC--TAN'"), "are not a celestial pair"},
      {"no projection", with(with(without(without(kCdelt, "CTYPE1"), "CTYPE2"), "CTYPE1  = 'RA'"), "CTYPE2  = 'DEC'"),
       "are not a celestial pair"},
      {"a singular matrix",
       {kRa, kDec, "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 10", "CRVAL2  = 20", "CD1_1   = 1.0E-4",
        "CD1_2   = 2.0E-4", "CD2_1   = 1.0E-4", "CD2_2   = 2.0E-4"},
       "the pixel matrix of in.fits is singular"},
      {"a keyword given twice with two values", with(kCdelt, "CRVAL1  = 211.25"),
       "in.fits gives CRVAL1 twice, with different values"},
      {"an alternate description alone",
       {"CTYPE1A = 'RA---TAN'", "CTYPE2A = 'DEC--TAN'", "CRPIX1A = 1", "CRPIX2A = 1", "CRVAL1A = 10",
        "CRVAL2A = 20", "CD1_1A  = -1.0E-4", "CD2_2A  = 1.0E-4"},
       "the world coordinates of in.fits are incomplete (no usable CTYPE1)"},
      {"a distortion table in another unit", with(kSip, "CPDIS1  = 'Lookup  '"),
       "in.fits places its pixels with CPDIS1, which a map cannot carry"},
      {"a polynomial projection of IRAF",
       {"CTYPE1  = 'RA---TNX'", "CTYPE2  = 'DEC--TNX'", "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 10",
        "CRVAL2  = 20", "CD1_1   = -1.0E-4", "CD2_2   = 1.0E-4", "WAT1_001= 'wtype=tnx axtype=ra'"},
       "in.fits places its pixels with WAT1_001"},
      {"a projection not known",
       {"CTYPE1  = 'RA---XYZ'", "CTYPE2  = 'DEC--XYZ'", "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 10",
        "CRVAL2  = 20", "CD1_1   = -1.0E-4", "CD2_2   = 1.0E-4"},
       "in.fits uses the projection XYZ, whose terms a map cannot carry"},
      {"sky axes tied to a third axis", with(kCdelt, "PC2_3   = 0.25"),
       "the sky axes of in.fits depend on a third axis (PC2_3)"},
      {"a section that bins", kSip, "the section in.fits[1:4:2,1:3] bins, skips or reverses the pixels of its file",
       "[1:4:2,1:3]"},
      {"a section that reverses", kSip, "the section in.fits[4:1,*] bins", "[4:1,*]"},
      {"a card out of the header form", with(without(kCdelt, "CRPIX2"), "CRPIX2 = 1.0"),
       "the CRPIX2 card of in.fits is not in the form of a FITS header", "", true},
      {"a string without its closing quote", with(kCdelt, "WCSNAME = 'field"),
       "the WCSNAME card of in.fits is not in the form of a FITS header", "", true},
      {"a byte beyond ASCII", with(kCdelt, "WCSNAME = 'f\xe9ld'"),
       "the WCSNAME card of in.fits is not in the form of a FITS header", "", true},
      {"a keyword again in lower case", with(kCdelt, "crval1  = 211.25"),
       "in.fits gives CRVAL1 twice, with different values", "", true},
      {"no coordinates", {}, ""},
      {"a frame alone", {"EQUINOX = 2000.0", "RADESYS = 'FK5     '"}, ""},
  };
  ScratchDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_bytes) {
      std::vector<std::string> cards = {"SIMPLE  =                    T", "BITPIX  =                  -32",
                                        "NAXIS   =                    2", "NAXIS1  =                    4",
                                        "NAXIS2  =                    3"};
      cards.insert(cards.end(), c.cards.begin(), c.cards.end());
      d.write("in.fits", fits_header(cards) + std::string(2880, '\0'));
    } else {
      write_image_with_cards(d.file("in.fits"), with(c.cards, "OBJECT  = 'field   '"));
    }
    const RunResult r =
        run_commands(d, std::string("WCSset 0 0 150 2\nfileconvert in.fits") + c.section + " 3 out.fits 3\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The cards as written, padded to 80 characters by the library.
    std::vector<std::string> expect;
    if (!c.why)
      for (const std::string& card : own_cards(d.file("in.fits")))
        if (card.rfind("OBJECT", 0) != 0) expect.push_back(card);
    EXPECT_EQ(own_cards(d.file("out.fits")), expect);
    const std::string warned = "WARNING: out.fits carries no world coordinates: ";
    if (c.why && *c.why) {
      const size_t at = r.out.find(warned);
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.why, at), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    }
  }
}

// A map made from a map puts every pixel where the map it read puts it, within 1e-6": every
// world-coordinate card passes, whatever its form (SIP terms of order 10, the older PC00i00j,
// PCi_j, CROTA2, plain CD), through every command that makes a map from a map; a cut in the
// FITS library's syntax keeps each pixel's position on the sky.
TEST(MapsE2E, MapsMadeFromAMapPutEveryPixelWhereTheMapReadDid) {
  const std::vector<std::string> kTan = {"CTYPE1  = 'RA---TAN'", "CTYPE2  = 'DEC--TAN'"};
  const std::vector<std::string> kSip = {"CTYPE1  = 'RA---TAN-SIP'", "CTYPE2  = 'DEC--TAN-SIP'"};
  const std::vector<std::string> kRef = {"CRPIX1  = 8.5", "CRPIX2  = 6.5", "CRVAL1  = 150.1", "CRVAL2  = 2.2"};
  const std::vector<std::string> kCd = {"CD1_1   = -2.8E-05", "CD1_2   = 0.0", "CD2_1   = 0.0", "CD2_2   = 2.8E-05"};
  const std::vector<std::string> kCdelt = {"CDELT1  = -2.8E-05", "CDELT2  = 2.8E-05"};
  const std::vector<std::string> kSipTerms = {"A_ORDER = 10",       "B_ORDER = 10",      "A_10_0  = 1.0E-08",
                                              "A_3_4   = 2.0E-07",  "B_0_10  = -1.5E-08", "B_5_5   = 1.0E-09",
                                              "AP_ORDER= 10",       "BP_ORDER= 10",      "AP_10_0 = -1.0E-08",
                                              "BP_0_10 = 1.5E-08"};
  const std::vector<std::string> kPc = {"PC1_1   = 0.8660254", "PC1_2   = -0.5", "PC2_1   = 0.5",
                                        "PC2_2   = 0.8660254"};
  const std::vector<std::string> kPc00 = {"PC001001= 0.8660254", "PC001002= -0.5", "PC002001= 0.5",
                                          "PC002002= 0.8660254"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    const char* section;
    long nx, ny;        // the map made
    int ox, oy;         // its pixel (i, j) is pixel (i + ox, j + oy) of the file
    double min_effect;  // arcsec by which the case's terms move the file's pixel (1, 1) at least
  };
  const std::vector<Case> cases = {
      {"SIP of order 10", join({kSip, kRef, kCd, kSipTerms}), "", 16, 12, 0, 0, 0.3},
      {"PC00i00j with CDELT", join({kTan, kRef, kCdelt, kPc00}), "", 16, 12, 0, 0, 0.3},
      {"PCi_j with CDELT", join({kTan, kRef, kCdelt, kPc}), "", 16, 12, 0, 0, 0.3},
      {"CROTA2 with CDELT", join({kTan, kRef, kCdelt, {"CROTA2  = 30.0"}}), "", 16, 12, 0, 0, 0.3},
      {"plain CD", join({kTan, kRef, kCd}), "", 16, 12, 0, 0, 0},
      {"a cut of the SIP map", join({kSip, kRef, kCd, kSipTerms}), "[3:10,2:8]", 8, 7, 2, 1, 0.3},
  };
  const char* const kOutputs[] = {"fc.fits", "ia.fits", "ic.fits", "id.fits", "c1.fits", "c2.fits", "ck.fits"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    write_image_with_cards(d.file("in.fits"), c.cards, 16, 12);
    d.write("psf.dat", "3 3\n0\n1\n0\n1\n4\n1\n0\n1\n0\n");
    d.write("k.rng", "-1 1\n-1 1\n");
    const std::string in = std::string("in.fits") + c.section;
    const RunResult r = run_commands(d, std::string(kSphere) + "setsource 1 1000\n"
                                                               "sersic 1 0.3 0 0 0 0.1 0 0.5\n"
                                                               "0 0 0 0 0 0 0 0\n"
                                                               "WCSset 0 0 150 2\n"
                                                               "fileconvert " + in + " 3 fc.fits 3\n"
                                        "imarith " + in + " 3 ia.fits 3 mult 2\n"
                                        "imcombine " + in + " 3 " + in + " 3 -0.5 ic.fits 3\n"
                                        "imdiff " + in + " 3 " + in + " 3 1 id.fits 3\n"
                                        "convolve1 " + in + " 3 psf.dat 1 c1.fits 3\n"
                                        "convolve2 " + in + " 3 0.1 0.1 c2.fits 3\n"
                                        "checkkapmap " + in + " " + in + " 3 k.rng 0 100 ck.fits 3\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

    // The case's terms matter: leaving them out moves the file's corner pixel.
    const SkyHeader file = read_sky_header(d.file("in.fits"));
    double ra, dec, ra0, dec0;
    header_sky(file, 1, 1, ra, dec);
    header_sky(file, 1, 1, ra0, dec0, false);
    EXPECT_GE(arcsec_apart(ra, dec, ra0, dec0), c.min_effect);

    for (const char* name : kOutputs) {
      SCOPED_TRACE(name);
      const SkyHeader made = read_sky_header(d.file(name));
      ASSERT_FALSE(made.ctype1.empty());
      const FitsMap m = read_map(d.file(name));
      ASSERT_EQ(m.nx, c.nx);
      ASSERT_EQ(m.ny, c.ny);
      double worst = 0;
      for (long i = 1; i <= m.nx; ++i)
        for (long j = 1; j <= m.ny; ++j) {
          header_sky(made, i, j, ra, dec);
          header_sky(file, i + c.ox, j + c.oy, ra0, dec0);
          worst = std::max(worst, arcsec_apart(ra, dec, ra0, dec0));
        }
      EXPECT_LT(worst, 1e-6);
      // Whole: the inverse terms too, which place no pixel but go with the map.
      if (c.ox == 0) {
        EXPECT_EQ(own_cards(d.file(name)), own_cards(d.file("in.fits")));
      }
    }
  }
}

// WCSset takes only a declination of the sky; the smallest pixels keep their size in the
// CD matrix, and pixels too small for any size in degrees get no world coordinates.
TEST(MapsE2E, WCSsetRefusesADeclinationBeyondAPoleAndTinyPixelsKeepTheirSize) {
  struct Case {
    const char* dec;
    bool taken;
  };
  for (const Case& c : {Case{"95", false}, Case{"-90.5", false}, Case{"90", true}, Case{"-90", true}}) {
    SCOPED_TRACE(c.dec);
    ScratchDir d;
    const RunResult r =
        run_commands(d, std::string(kSphere) + "WCSset 0 0 150 " + c.dec + "\nplotkappa k.fits 3 -1 1 5 -1 1 5\n");
    if (c.taken) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(read_map(d.file("k.fits")).key.at("CRVAL2"), std::stod(c.dec));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find(std::string("ERROR: in WCSset, ") + c.dec + " is not a usable declination (-90 to 90)\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(d.exists("k.fits"));
    }
  }

  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kSphere) +
                                          "WCSset 0 0 150 2\n"
                                          "plotkappa t.fits 3 0 1e-9 11 0 2e-9 11\n"
                                          "plotkappa s.fits 3 0 1e-305 11 0 1e-305 11\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Pixels of 1e-10" and 2e-10" (CD entries near 3e-14 degrees), to the library's 15 digits.
  const FitsMap t = read_map(d.file("t.fits"));
  EXPECT_NEAR(t.key.at("CD1_1"), -1e-10 / 3600, 1e-14 * 1e-10 / 3600);
  EXPECT_NEAR(t.key.at("CD2_2"), 2e-10 / 3600, 1e-14 * 2e-10 / 3600);
  EXPECT_EQ(t.key.at("CRPIX1"), 1);
  EXPECT_FALSE(read_map(d.file("s.fits")).has_wcs());
  EXPECT_EQ(count_occurrences(r.out, "are too small for world coordinates: none written\n"), 1) << r.out;
}

// A text map lists x fastest after the line of its two counts.
TEST(MapsE2E, TextMapLayoutAndErrors) {
  ScratchDir d;
  const RunResult r = run_commands(d, std::string(kSphere) + "plotkappa t.dat 1 1 3 3 0 1 2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string t = d.read("t.dat");
  ASSERT_EQ(t.rfind("3 2\n", 0), 0u) << t;
  std::vector<double> v;
  size_t pos = 4;
  for (int k = 0; k < 6; ++k) {
    size_t used = 0;
    v.push_back(std::stod(t.substr(pos), &used));
    pos += used + 1;
  }
  const double x[6] = {1, 2, 3, 1, 2, 3}, y[6] = {0, 0, 0, 1, 1, 1};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(v[static_cast<size_t>(k)], 0.5 / std::hypot(x[k], y[k]), 1e-4) << k;

  // No model: an error and exit status 1.
  const RunResult e = run_commands(d, "plotkappa t2.dat 1 1 3 3 0 1 2\n");
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.out.find("ERROR: no lens model has been specified"), std::string::npos) << e.out;
  EXPECT_FALSE(d.exists("t2.dat"));
}
