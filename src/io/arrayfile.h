// Two-dimensional array files: text, raw binary and FITS.
//
// An array is a matrix a[1..nx][1..ny]; the first index is x (the column of an image), the
// second y (the row). Every file type stores the nx * ny values with x varying fastest and
// in single precision; reading converts them back to doubles.
//
//   type 1, text:   "nx ny" on line 1, then one value per line as "%e" (any white space on input)
//   type 2, binary: int32 nx, int32 ny, then nx*ny float32, native byte order, no padding
//   type 3, FITS:   primary image, BITPIX -32, NAXIS1 = nx, NAXIS2 = ny (+ WCS keywords, see
//                   write_fits)
//   type 4, HDF5:   not supported in this build: the program ends, nothing read or written
//
// A file that cannot hold the array it declares (a size of zero or below, one too large,
// fewer bytes than its values need, too few values, a word that is not a number or, in a text
// file, a word of more than 1,000 characters), or whose array would not fit in the machine's
// memory, ends the program with an ERROR that names the file, before its values are read; no
// caller ever receives a partly filled array.
#pragma once

#include <string>

#include "io/wcs.h"
#include "numeric/alloc.h"

enum ArrayFileType { kTextFile = 1, kBinaryFile = 2, kFitsFile = 3, kHdf5File = 4 };

// The file-type check of a command's type words, made before the command reads or computes
// anything: the HDF5 type, not compiled in, ends the program with "ERROR: code has not been
// compiled to use HDF5 files". Other codes are left to the readers and writers.
void check_file_type(int type);

// Reads an array file of the given type into a new matrix a[1..nx][1..ny] and returns true.
// The HDF5 type ends the program before anything is read (check_file_type), as does an
// unknown type. When sky is given it receives the map's world-coordinate cards (empty for a
// text or binary map, or a FITS map without complete celestial coordinates).
[[nodiscard]] bool read_array(const std::string& path, int type, int& nx, int& ny, Mat& a, MapSky* sky = nullptr);
// read_array for maps whose pixels go into sums (fluxes, convolutions, statistics, cuts):
// a pixel that is not finite (a NaN blank, an infinity, a text value beyond the single
// precision range) ends the program with "<file>: pixel (i, j) is not a finite number".
[[nodiscard]] bool read_finite_array(const std::string& path, int type, int& nx, int& ny, Mat& a,
                                     MapSky* sky = nullptr);
// Writes a[1..nx][1..ny] as a file of the given type and returns true. The HDF5 type and an
// unknown type end the program; nothing is written then. sky: the world-coordinate cards of
// the map read whose pixels these are, for a map without a grid of its own (see write_fits).
bool write_array(const std::string& path, int type, int nx, int ny, const Mat& a, const MapSky* sky = nullptr);

void read_text(const std::string& path, int& nx, int& ny, Mat& a);
void read_bin(const std::string& path, int& nx, int& ny, Mat& a);
// A name that is an existing file is read as that file, whatever its characters; one packed
// with gzip, bzip2 or compress is recognised by its first bytes and unpacked, whatever it
// is called. A name that is no file is the FITS library's extended syntax ("k.fits[1]" reads
// the first extension). Library failures print its report and end with its status.
// A plain file is read where it lies; any other input (packed, a pipe, a device, standard
// input) is read into memory only as far as its headers say, to the end of the unit read,
// its declared data checked against the machine's memory first. One whose first block
// begins no FITS header is left to the library's judgement. Every input whose bytes end
// before the data its header declares ends the program with "FITS file <path> is shorter
// than its header says" before any pixel is read. sky, when given, receives the
// world-coordinate cards of the unit read (MapSky).
void read_fits(const std::string& path, int& nx, int& ny, Mat& a, MapSky* sky = nullptr);
// HDF5 is not compiled in: both end the program (check_file_type).
void read_hdf5(const std::string& path, int& nx, int& ny, Mat& a);

// The writers print "Writing array to <kind> file <path>", on standard error when the path
// names standard output (named_descriptor), so that the stream holds only the array.
void write_text(const std::string& path, int nx, int ny, const Mat& a);
void write_bin(const std::string& path, int nx, int ny, const Mat& a);
// Writes the FITS image. While WCSinfo is on and adapted to the map's grid (WCSprocess) it
// adds the tangent-plane keywords CTYPE1/2, CRPIX1/2, CRVAL1/2 and the CD matrix
// (arcseconds per pixel turned into degrees, x axis reversed; every entry with its full
// value, so that the smallest pixels keep their size). While WCSinfo is on and not adapted,
// the map has no grid of its own: it carries the cards of sky as they were read, or none
// when sky is absent or empty, with "WARNING: <path> carries no world coordinates: <why>"
// when the map read had world coordinates that could not be carried (sky.refused).
// With WCSinfo off no world-coordinate card is written. The path is the file's name as
// written, not the FITS library's syntax (a leading "!" included); a name ending in ".gz"
// is compressed. The library makes the header; the pixels are streamed from the array a few
// rows at a time into a WholeFile, so no second copy of the map is made and the target is
// replaced only when every byte is on disk; a device or a pipe is written where it stands.
// A file that cannot be created ends with the library's report for status 105, one not
// written whole with that for status 106.
void write_fits(const std::string& path, int nx, int ny, const Mat& a, const MapSky* sky = nullptr);
void write_hdf5(const std::string& path, int nx, int ny, const Mat& a);

// Prints the FITS library's report for status (with the system's reason for errnum when it
// is not 0) and "(while <what> FITS file <path>)" on standard error, and ends the program
// with that status.
[[noreturn]] void fits_file_fatal(int status, int errnum, const char* what, const std::string& path);

// The single-precision pixel buffer of FITS reading and writing, over [nl..nh]. When it
// cannot be had the program ends with "ERROR: could not allocate FITS data array".
BVec<float> FITSvector(long nl, long nh);
