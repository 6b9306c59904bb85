// Maps with sky coordinates as a user makes them: the headers are read back with the FITS
// library and every pixel's sky position, by the tangent-plane projection, must be the sky
// position of its lens-plane point.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "numeric/constants.h"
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

// Writes a 4 x 3 FITS image whose header holds the given cards after the image's own.
void write_image_with_cards(const std::string& path, const std::vector<std::string>& cards) {
  fitsfile* f = nullptr;
  int s = 0;
  long axes[2] = {4, 3};
  ffinit(&f, ("!" + path).c_str(), &s);
  ffcrim(f, FLOAT_IMG, 2, axes, &s);
  for (const std::string& c : cards) ffprec(f, c.c_str(), &s);
  std::vector<float> pix(12);
  for (size_t k = 0; k < pix.size(); ++k) pix[k] = static_cast<float>(k);
  ffppr(f, TFLOAT, 1, 12, pix.data(), &s);
  ffclos(f, &s);
  ASSERT_EQ(s, 0) << path;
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
// when they give complete celestial coordinates; otherwise none pass.
TEST(MapsE2E, WorldCoordinateCardsPassOverOnlyWhenComplete) {
  const std::string kRa = "CTYPE1  = 'RA---SIN'", kDec = "CTYPE2  = 'DEC--SIN'";
  const std::vector<std::string> kCdelt = {kRa, kDec, "CUNIT1  = 'deg     '", "CUNIT2  = 'deg     '",
                                           "CRPIX1  = 2.5", "CRPIX2  = 1.0", "CRVAL1  = 210.25",
                                           "CRVAL2  = -30.5", "CDELT1  = -1.0E-4", "CDELT2  = 1.0E-4",
                                           "PC1_1   = 0.8", "PC1_2   = -0.6", "PC2_1   = 0.6",
                                           "PC2_2   = 0.8", "EQUINOX = 2000.0", "RADESYS = 'FK5     '"};
  const std::vector<std::string> kGalactic = {"CTYPE1  = 'GLAT-TAN'", "CTYPE2  = 'GLON-TAN'", "CRPIX1  = 1",
                                              "CRPIX2  = 1", "CRVAL1  = 10", "CRVAL2  = 120",
                                              "CD1_2   = 2.0E-4", "CD2_1   = 2.0E-4"};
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
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"CDELT and PC, units, equinox and frame", kCdelt, true},
      {"a galactic pair in reverse order, CD with zeros left out", kGalactic, true},
      {"CDELT without PC", without(without(without(without(kCdelt, "PC1_1"), "PC1_2"), "PC2_1"), "PC2_2"), true},
      {"a distortion of the SIP convention",
       {"CTYPE1  = 'RA---TAN-SIP'", "CTYPE2  = 'DEC--TAN-SIP'", "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 10",
        "CRVAL2  = 20", "CD1_1   = -1.0E-4", "CD2_2   = 1.0E-4", "A_ORDER = 2", "A_2_0   = 1.0E-6",
        "B_ORDER = 2", "B_0_2   = -1.0E-6"},
       true},
      {"no CRVAL2", without(kCdelt, "CRVAL2"), false},
      {"no CDELT2", without(kCdelt, "CDELT2"), false},
      {"linear axes", {"CTYPE1  = 'LINEAR  '", "CTYPE2  = 'LINEAR  '", "CRPIX1  = 1", "CRPIX2  = 1",
                       "CRVAL1  = 0", "CRVAL2  = 0", "CDELT1  = 1", "CDELT2  = 1"}, false},
      {"two projections", with(without(kCdelt, "CTYPE2"), "CTYPE2  = 'DEC--TAN'"), false},
      {"no projection", with(with(without(without(kCdelt, "CTYPE1"), "CTYPE2"), "CTYPE1  = 'RA'"), "CTYPE2  = 'DEC'"),
       false},
      {"a singular matrix", {kRa, kDec, "CRPIX1  = 1", "CRPIX2  = 1", "CRVAL1  = 10", "CRVAL2  = 20",
                             "CD1_1   = 1.0E-4", "CD1_2   = 2.0E-4", "CD2_1   = 1.0E-4", "CD2_2   = 2.0E-4"}, false},
      {"no coordinates", {}, false},
  };
  ScratchDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_image_with_cards(d.file("in.fits"), with(c.cards, "OBJECT  = 'field   '"));
    const RunResult r = run_commands(d, "WCSset 0 0 150 2\nfileconvert in.fits 3 out.fits 3\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The cards as written, padded to 80 characters by the library.
    std::vector<std::string> expect;
    if (c.passes)
      for (const std::string& card : own_cards(d.file("in.fits")))
        if (card.rfind("OBJECT", 0) != 0) expect.push_back(card);
    EXPECT_EQ(own_cards(d.file("out.fits")), expect);
  }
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
