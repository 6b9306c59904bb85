// The world-coordinate reference of written maps.
//
// A map whose pixel (i, j) is the lens-plane point (x_i, y_j) carries, while the reference
// is on, tangent-plane sky coordinates about (RA, Dec): x grows westward (RA falls) and y
// northward. The reference pixel and the pixel matrix that a map's header needs depend on
// the map's own grid, so every map writer brackets its writes with
//
//   WCSprocess(nx, ny, x lo, x hi, y lo, y hi);   // adapt WCSinfo to this grid
//   write_array(...);                             // one or more maps of this grid
//   WCSreset();                                   // give WCSinfo back as WCSset left it
//
// and the values given to WCSset stay in force from map to map. The values as WCSset left
// them describe no map: a FITS map is written with them only while they are adapted.
//
// A map written without a grid of its own (a convolved, converted or combined image) is the
// pixel grid of the first map its command read: while the reference is on, it carries every
// world-coordinate card of that map (MapSky), or none, with a warning that says why when
// that map had world coordinates that cannot be carried whole; with the reference off it
// carries none.
#pragma once

#include <string>
#include <vector>

// Ties pixel positions of a written map to the sky. While it is on, every FITS array file
// carries tangent-plane world-coordinate keywords built from it (see write_fits).
struct WcsReference {
  double on = 0;              // greater than 0: on
  double refx = 0, refy = 0;  // reference pixel x and y (1-based map pixel coordinates)
  double ra = 0, dec = 0;     // right ascension and declination of the reference pixel, decimal degrees
  double m11 = 0, m12 = 0;    // pixel matrix in arcseconds per pixel, stored 11, 12, 21, 22
  double m21 = 0, m22 = 0;
  bool is_on() const { return on > 0; }
};

// The reference in force; off at start-up. Set by the command WCSset: refx and refy as
// given there ask for a pixel: both below 0.5 in magnitude, the pixel of the lens-plane
// origin; a negative one, the middle of the map along that axis; any other, that pixel.
extern WcsReference WCSinfo;
// WCSinfo as it was before WCSprocess adapted it; its on flag is above 0 exactly while an
// adaptation is waiting for its WCSreset.
extern WcsReference WCSold;

// True while WCSinfo is adapted to a map grid (between WCSprocess and WCSreset).
inline bool WCSadapted() { return WCSold.is_on(); }

// The world-coordinate cards of a FITS map as read, as the 80-character cards of its header
// in header order: those of its celestial axes 1 and 2, in the primary description and in
// any alternate one (keywords ending in A to Z): CTYPE, CUNIT, CNAME, CRPIX, CRVAL, CRDER,
// CSYER, the pixel matrix in every form (CDi_j or CD00i00j; CDELT with PCi_j, PC00i00j or
// CROTA), projection parameters (PVi_m, PSi_m, PROJPm), LONPOLE, LATPOLE, EQUINOX, EPOCH,
// RADESYS, RADECSYS, WCSNAME, and the distortion terms of the SIP convention of any order
// (A_p_q, B_p_q, AP_p_q, BP_p_q, their *_ORDER and *_DMAX cards). Every card of the families
// is taken, or none: cards are given only when the primary description gives complete
// celestial coordinates (a celestial pair of CTYPEs on axes 1 and 2 with a projection this
// system knows, both CRPIX and both CRVAL, a pixel matrix that is finite and not singular),
// when nothing else in the header moves a pixel on the sky (distortion tables, the WAT cards
// of IRAF's polynomial projections, a pixel matrix that ties axis 1 or 2 to a third axis),
// and when the unit read has the pixels of its file or a cut of them (a section of the FITS
// library's syntax with steps of 1, whose reference pixels the library shifts). Otherwise
// cards is empty and refused says why, in words that name the map; refused is empty too for
// a map with no world coordinates at all (a text or binary map, a FITS map without them).
struct MapSky {
  std::vector<std::string> cards;
  std::string refused;
  bool empty() const { return cards.empty(); }
};

// Adapts WCSinfo to a map of |nx| x |ny| pixels whose pixel (1, 1) is (x lo, y lo) and
// pixel (|nx|, |ny|) is (x hi, y hi); nx and ny are the step counts as the command took
// them. Nothing while the reference is off. Otherwise:
//  - the pixel size along x is dx = (x hi - x lo)/(nx - 1) arcsec, with its sign (a
//    descending grid keeps its sky the right way round), likewise dy; the pixel matrix
//    becomes (dx, 0, 0, dy);
//  - an axis of one step (or of zero extent) has no pixel size of its own: it takes the
//    magnitude of the other axis's (1 arcsec when neither has one), with a warning;
//  - the reference pixel is resolved as described at WCSinfo;
//  - a geometric axis (a negative count) has no linear sky coordinates: the reference is
//    switched off for this map, with "WARNING: logarithmic map axis: no world coordinates
//    written";
//  - when the resolved reference is not finite (a grid very far from the origin in units
//    of its pixels), or a pixel is so small that its size in degrees is below the normal
//    doubles, it is switched off for this map with a warning.
void WCSprocess(int nx, int ny, double xlo, double xhi, double ylo, double yhi);
// Restores WCSinfo as it was before the last WCSprocess (its on flag included); nothing
// when no adaptation is pending.
void WCSreset();

// Holds WCSinfo adapted to a map's own grid while it lives (WCSprocess), and gives it back
// as WCSset left it (WCSreset) when it goes, also when the write ends in an error.
class AdaptedSky {
 public:
  AdaptedSky(int nx, int ny, double xlo, double xhi, double ylo, double yhi) {
    WCSprocess(nx, ny, xlo, xhi, ylo, yhi);
  }
  ~AdaptedSky() { WCSreset(); }
  AdaptedSky(const AdaptedSky&) = delete;
  AdaptedSky& operator=(const AdaptedSky&) = delete;
};
