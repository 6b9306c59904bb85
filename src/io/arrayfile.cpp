// Two-dimensional array files: reading and writing text, raw binary and FITS, with the
// checks of their sizes and values.
#include "io/arrayfile.h"

#include <bzlib.h>
#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/qvmfile.h"
#include "io/outfile.h"
#include "io/wcs.h"
#include "numeric/alloc.h"
#include "shell/fatal.h"
#include "shell/words.h"

namespace {

const char* const kHdf5Message = "code has not been compiled to use HDF5 files";

// Values an array may hold: its doubles must be addressable.
constexpr long long kMaxValues = static_cast<long long>(PTRDIFF_MAX / sizeof(double));

// Checks the size a file declares; ends the program with an ERROR naming the file when no
// array of that size can exist. Returns the number of values.
long check_declared_size(long long nx, long long ny, const char* kind, const std::string& path) {
  if (nx <= 0 || ny <= 0) {
    fatal(strformat("%s file %s declares an invalid array size %lld x %lld", kind, path.c_str(), nx, ny));
  }
  if (nx > INT_MAX || ny > INT_MAX || nx > kMaxValues / ny) {
    fatal(strformat("%s file %s declares an array of %lld x %lld values, too large to allocate", kind,
                    path.c_str(), nx, ny));
  }
  return static_cast<long>(nx * ny);
}

// Ends the program when the n values of an nx x ny array, as read (floats) and as held
// (doubles), would not fit in the machine's memory; checked once the file is known to hold
// them, before they are read.
void check_array_storage(long long nx, long long ny, const std::string& path) {
  check_storage(current_command().empty() ? "reading" : current_command(),
                strformat("the %lld x %lld array of %s", nx, ny, path.c_str()),
                static_cast<double>(nx) * static_cast<double>(ny) * (sizeof(float) + sizeof(double)));
}

// Size in bytes of the regular file open as f, or -1 for anything else (a pipe, a device).
long long regular_file_size(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// Checks that a[1..nx][1..ny] exists before it is written.
long check_output_array(int nx, int ny, const Mat& a, const std::string& path) {
  if (nx <= 0 || ny <= 0 || a.rlo() > 1 || a.rhi() < nx || a.clo() > 1 || a.chi() < ny) {
    fatal(strformat("no %d x %d array to write to output file %s", nx, ny, path.c_str()));
  }
  return static_cast<long>(nx) * ny;
}

// Makes a[1..nx][1..ny]; a refused allocation names the file it was meant for.
void allocate_array(Mat& a, int nx, int ny, const std::string& path) {
  try {
    a.reset(1, nx, 1, ny);
  } catch (const FatalError& e) {
    if (e.message.rfind("allocation failure", 0) != 0) throw;
    fatal(strformat("could not allocate a %d x %d array for file %s", nx, ny, path.c_str()));
  }
}

// Values of a file in file order (x fastest) into a[1..nx][1..ny].
void fill_from_file_order(const float* v, int nx, int ny, Mat& a) {
  for (int x = 1; x <= nx; ++x) {
    BRow<double> row = a[x];
    const float* p = v + (x - 1);
    for (int y = 1; y <= ny; ++y, p += nx) row[y] = *p;
  }
}

// Rounds to single precision to nearest, as IEEE conversion does, without converting a
// value outside the float range: from FLT_MAX + half its spacing on, the result is infinite.
inline float to_float(double v) {
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::fabs(v) > FLT_MAX) {
    if (std::fabs(v) >= kOverflow) return v > 0 ? HUGE_VALF : -HUGE_VALF;
    return v > 0 ? FLT_MAX : -FLT_MAX;
  }
  return static_cast<float>(v);
}

// a[1..nx][1..ny] in file order (x fastest), single precision, into v[0..nx*ny-1].
void to_file_order(const Mat& a, int nx, int ny, float* v) {
  for (int x = 1; x <= nx; ++x) {
    BRow<const double> row = a[x];
    float* p = v + (x - 1);
    for (int y = 1; y <= ny; ++y, p += nx) *p = to_float(row[y]);
  }
}

// A 32-bit word in the byte order of FITS files.
inline uint32_t to_big_endian(uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(w);
#else
  return w;
#endif
}

// Rows y0 .. y0+m-1 of a[1..nx][..] as FITS data: single precision, x fastest, big-endian.
void rows_to_fits_words(const Mat& a, int nx, int y0, int m, uint32_t* v) {
  for (int x = 1; x <= nx; ++x) {
    BRow<const double> row = a[x];
    uint32_t* p = v + (x - 1);
    for (int k = 0; k < m; ++k, p += nx) {
      const float f = to_float(row[y0 + k]);
      uint32_t u;
      std::memcpy(&u, &f, sizeof u);
      *p = to_big_endian(u);
    }
  }
}

// Values in the block of rows a FITS image is streamed in.
constexpr long kRowBlockValues = 1L << 15;

FileHandle open_input(const std::string& path, const char* mode) {
  FileHandle f(open_input_file(path, mode, "could not open input file"));
  if (!f) input_open_failure(path, strformat("could not open input file %s", path.c_str()), errno);
  return f;
}

// A map is replaced only when the new one is complete.
WholeFile open_output(const std::string& path) {
  return WholeFile(path, "could not open output file " + path);
}

// Next white-space separated word of a text stream; false at the end of the stream.
bool next_word(FILE* f, std::string& word) {
  word.clear();
  int c;
  while ((c = getc_unlocked(f)) != EOF && std::isspace(c)) {}
  if (c == EOF) return false;
  do {
    word.push_back(static_cast<char>(c));
  } while ((c = getc_unlocked(f)) != EOF && !std::isspace(c));
  return true;
}

bool parse_whole_integer(const std::string& word, long long& v) {
  errno = 0;
  char* end = nullptr;
  v = std::strtoll(word.c_str(), &end, 10);
  return end != word.c_str() && *end == '\0' && errno == 0;
}

bool parse_whole_float(const std::string& word, float& v) {
  char* end = nullptr;
  v = std::strtof(word.c_str(), &end);
  return end != word.c_str() && *end == '\0';
}

// ---- FITS ----

// Closes a FITS file that is still open when an error leaves the routine.
struct FitsGuard {
  fitsfile* f = nullptr;
  ~FitsGuard() { close_quietly(); }
  void close_quietly() {
    if (f) {
      int s = 0;
      ffclos(f, &s);
      f = nullptr;
    }
  }
};

// Prints the library's report for status on standard error, with the file it concerns,
// and ends the program with that status.
[[noreturn]] void fits_failure(int status, FitsGuard& g, const char* what, const std::string& path) {
  std::fflush(QVMstdout);
  ffrprt(stderr, status);
  std::fprintf(stderr, "(while %s FITS file %s)\n", what, path.c_str());
  g.close_quietly();
  fits_fatal(status);
}

// A FITS file that cannot be created (status 105) or written whole (status 106): the
// library's report with the system's reason (and the note of a file written in place that
// the failure has cut), and the program ends with that status.
[[noreturn]] void fits_file_failure(const std::string& path, int errnum, bool opening, bool cut = false) {
  ffpmsg(write_reason(errnum, cut).c_str());
  FitsGuard g;
  fits_failure(opening ? FILE_NOT_CREATED : WRITE_ERROR, g, opening ? "creating" : "writing", path);
}

// ---- reading a FITS file by its own name ----

// Bytes of a FITS file held in memory (a file unpacked by the program, or one read from a
// pipe), grown as they arrive. The library reads them in place, so they outlive its handle.
struct UnpackedFits {
  void* data = nullptr;
  size_t size = 0;  // bytes held; the memory file's size
  size_t capacity = 0;
  UnpackedFits() = default;
  UnpackedFits(const UnpackedFits&) = delete;
  UnpackedFits& operator=(const UnpackedFits&) = delete;
  ~UnpackedFits() { release(); }
  void release() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
  }
  unsigned char* bytes() const { return static_cast<unsigned char*>(data); }
  // Room for at least want bytes in all; false when the memory cannot be had.
  bool reserve(size_t want) {
    if (want <= capacity) return true;
    void* p = std::realloc(data, want);
    if (!p) return false;
    data = p;
    capacity = want;
    return true;
  }
  // Room for more bytes after those held, doubling as it grows.
  bool grow() { return reserve(capacity < 4096 ? 4096 : capacity <= SIZE_MAX / 2 ? capacity * 2 : SIZE_MAX); }
  bool append(const unsigned char* p, size_t n) {
    while (capacity - size < n)
      if (!grow()) return false;
    std::memcpy(bytes() + size, p, n);
    size += n;
    return true;
  }
};

// How a file's bytes are packed, told by its first bytes.
enum class Packing { None, Gzip, Bzip2, Lzw };

Packing packing_of(const unsigned char* b, size_t n) {
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b) return Packing::Gzip;
  if (n >= 2 && b[0] == 0x1f && b[1] == 0x9d) return Packing::Lzw;
  if (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return Packing::Bzip2;
  return Packing::None;
}

// Why unpacking stopped: the library's status and the words for its report.
struct UnpackFailure {
  int status = 0;
  std::string why;
};

bool out_of_memory(UnpackFailure& f) {
  f.status = MEMORY_ALLOCATION;
  f.why = "could not allocate memory to uncompress the file";
  return false;
}

bool corrupt(UnpackFailure& f, const std::string& why) {
  f.status = DATA_DECOMPRESSION_ERR;
  f.why = why;
  return false;
}

// The packed bytes an unpacker reads: a file read a piece at a time, or bytes already held.
struct PackedInput {
  int fd = -1;
  const unsigned char* held = nullptr;
  size_t held_size = 0;
  int err = 0;  // the system's reason when a read failed
  std::vector<unsigned char> piece;
  // The next bytes: none at the end, or after a failed read (err set).
  std::pair<const unsigned char*, size_t> next() {
    if (fd < 0) {
      const auto r = std::make_pair(held, held_size);
      held_size = 0;
      return r;
    }
    piece.resize(1 << 17);
    for (;;) {
      const ssize_t r = ::read(fd, piece.data(), piece.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = errno;
      return {piece.data(), r > 0 ? static_cast<size_t>(r) : 0};
    }
  }
};

bool read_failure(UnpackFailure& f, int err) {
  f.status = READ_ERROR;
  f.why = std::strerror(err);
  return false;
}

// One or more gzip members, as the writer makes them, unpacked into memory sized for hint
// bytes at first. Bytes after the last member that begin no member are ignored, as gzip
// ignores them.
bool gunzip(PackedInput& in, size_t hint, UnpackedFits& out, UnpackFailure& fail) {
  if (!out.reserve(std::max<size_t>(hint, 2880) + 1)) return out_of_memory(fail);
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, MAX_WBITS + 16) != Z_OK) return out_of_memory(fail);
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  int members = 0;
  size_t member_start = 0;  // out.size when the present member began
  for (;;) {
    if (z.avail_in == 0) {
      const auto p = in.next();
      if (in.err) return read_failure(fail, in.err);
      if (p.second == 0) {
        if (members > 0 && z.total_in == 0) return true;
        return corrupt(fail, "gzip: the compressed data end too soon");
      }
      z.next_in = const_cast<unsigned char*>(p.first);
      z.avail_in = static_cast<uInt>(p.second);
    }
    if (out.size == out.capacity && !out.grow()) return out_of_memory(fail);
    z.next_out = out.bytes() + out.size;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.capacity - out.size, UINT_MAX));
    const uInt out0 = z.avail_out;
    const int r = inflate(&z, Z_NO_FLUSH);
    out.size += out0 - z.avail_out;
    if (r == Z_STREAM_END) {
      ++members;
      inflateReset(&z);
      member_start = out.size;
      continue;
    }
    if (r == Z_OK || r == Z_BUF_ERROR) continue;
    if (r == Z_MEM_ERROR) return out_of_memory(fail);
    if (r == Z_DATA_ERROR && members > 0 && out.size == member_start) return true;
    return corrupt(fail, std::string("gzip: ") + (z.msg ? z.msg : "corrupt compressed data"));
  }
}

// One or more bzip2 streams; bytes after the last that begin no stream are ignored.
bool bunzip2(PackedInput& in, size_t hint, UnpackedFits& out, UnpackFailure& fail) {
  if (!out.reserve(std::max<size_t>(hint, 2880) + 1)) return out_of_memory(fail);
  bz_stream z;
  std::memset(&z, 0, sizeof z);
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return out_of_memory(fail);
  struct End {
    bz_stream* z;
    ~End() { BZ2_bzDecompressEnd(z); }
  } end{&z};
  int streams = 0;
  size_t stream_start = 0;
  for (;;) {
    if (z.avail_in == 0) {
      const auto p = in.next();
      if (in.err) return read_failure(fail, in.err);
      if (p.second == 0) {
        if (streams > 0 && z.total_in_lo32 == 0 && z.total_in_hi32 == 0) return true;
        return corrupt(fail, "bzip2: the compressed data end too soon");
      }
      z.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(p.first));
      z.avail_in = static_cast<unsigned>(p.second);
    }
    if (out.size == out.capacity && !out.grow()) return out_of_memory(fail);
    z.next_out = reinterpret_cast<char*>(out.bytes() + out.size);
    z.avail_out = static_cast<unsigned>(std::min<size_t>(out.capacity - out.size, UINT_MAX));
    const unsigned out0 = z.avail_out;
    const int r = BZ2_bzDecompress(&z);
    out.size += out0 - z.avail_out;
    if (r == BZ_STREAM_END) {
      ++streams;
      stream_start = out.size;
      char* next_in = z.next_in;
      const unsigned avail_in = z.avail_in;
      BZ2_bzDecompressEnd(&z);
      std::memset(&z, 0, sizeof z);
      if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return out_of_memory(fail);
      z.next_in = next_in;
      z.avail_in = avail_in;
      continue;
    }
    if (r == BZ_OK) continue;
    if (r == BZ_MEM_ERROR) return out_of_memory(fail);
    if ((r == BZ_DATA_ERROR_MAGIC || r == BZ_DATA_ERROR) && streams > 0 && out.size == stream_start) return true;
    return corrupt(fail, "bzip2: corrupt compressed data");
  }
}

// A compress (LZW) stream: two magic bytes, a byte of flags (the widest code and the block
// mode), then codes of 9 bits up to the widest, least significant bit first, written in
// groups of eight codes; a change of width and a clear code both end the group they fall in.
bool unlzw(const UnpackedFits& in, UnpackedFits& out, UnpackFailure& fail) {
  if (in.size < 3) return corrupt(fail, "compress: the file ends inside its header");
  const int flags = in.bytes()[2];
  const int maxbits = flags & 0x1f;
  const bool block_mode = (flags & 0x80) != 0;
  if (maxbits < 9 || maxbits > 16) return corrupt(fail, "compress: unsupported code width");
  const long maxmax = 1L << maxbits;
  constexpr long kClear = 256;
  std::vector<uint16_t> prefix(static_cast<size_t>(maxmax));
  std::vector<unsigned char> suffix(static_cast<size_t>(maxmax)), stack;
  for (int i = 0; i < 256; ++i) suffix[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  if (!out.reserve(std::max<size_t>(2880, in.size <= SIZE_MAX / 4 ? in.size * 4 : in.size))) return out_of_memory(fail);
  const unsigned char* data = in.bytes() + 3;
  const uint64_t nbytes = in.size - 3, total = nbytes * 8;
  int nbits = 9;
  long maxcode = (1L << nbits) - 1;
  long free_ent = block_mode ? 257 : 256;
  uint64_t pos = 0, group = 0;  // group: where the codes of the present width began
  long oldcode = -1;
  unsigned char finchar = 0;
  auto end_group = [&] {
    const uint64_t g = static_cast<uint64_t>(nbits) * 8;
    pos = group + (pos - group + g - 1) / g * g;
    group = pos;
  };
  for (;;) {
    if (free_ent > maxcode) {
      end_group();
      ++nbits;
      maxcode = nbits == maxbits ? maxmax : (1L << nbits) - 1;
    }
    if (pos + static_cast<uint64_t>(nbits) > total) break;
    const uint64_t byte = pos >> 3;
    uint32_t w = 0;
    for (uint64_t k = 0; k < 3 && byte + k < nbytes; ++k) w |= static_cast<uint32_t>(data[byte + k]) << (8 * k);
    long code = static_cast<long>((w >> (pos & 7)) & ((1u << nbits) - 1));
    pos += static_cast<uint64_t>(nbits);
    if (oldcode == -1) {
      if (code >= 256) return corrupt(fail, "compress: corrupt compressed data");
      oldcode = code;
      finchar = static_cast<unsigned char>(code);
      if (!out.append(&finchar, 1)) return out_of_memory(fail);
      continue;
    }
    if (code == kClear && block_mode) {
      free_ent = kClear;
      end_group();
      nbits = 9;
      maxcode = (1L << nbits) - 1;
      continue;
    }
    const long incode = code;
    stack.clear();
    if (code >= free_ent) {
      if (code > free_ent) return corrupt(fail, "compress: corrupt compressed data");
      stack.push_back(finchar);
      code = oldcode;
    }
    while (code >= 256) {
      if (static_cast<long>(stack.size()) >= maxmax) return corrupt(fail, "compress: corrupt compressed data");
      stack.push_back(suffix[static_cast<size_t>(code)]);
      code = prefix[static_cast<size_t>(code)];
    }
    finchar = suffix[static_cast<size_t>(code)];
    stack.push_back(finchar);
    std::reverse(stack.begin(), stack.end());
    if (!out.append(stack.data(), stack.size())) return out_of_memory(fail);
    if (free_ent < maxmax) {
      prefix[static_cast<size_t>(free_ent)] = static_cast<uint16_t>(oldcode);
      suffix[static_cast<size_t>(free_ent)] = finchar;
      ++free_ent;
    }
    oldcode = incode;
  }
  return true;
}

// Everything that can be read from fd into in; the system's reason on failure.
int read_whole(int fd, UnpackedFits& in) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      !in.reserve(static_cast<size_t>(st.st_size) + 1))
    return ENOMEM;
  for (;;) {
    if (in.size == in.capacity && !in.grow()) return ENOMEM;
    const ssize_t r = ::read(fd, in.bytes() + in.size, std::min<size_t>(in.capacity - in.size, 1u << 30));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return 0;
    in.size += static_cast<size_t>(r);
  }
}

// Unpacks the gzip or bzip2 bytes of in into unpacked, sized for size_hint bytes at first;
// a failure ends the program with the library's report.
void unpack(Packing p, PackedInput& in, size_t size_hint, UnpackedFits& unpacked, FitsGuard& g,
            const std::string& path) {
  UnpackFailure fail;
  bool ok = false;
  if (p == Packing::Gzip) ok = gunzip(in, size_hint, unpacked, fail);
  if (p == Packing::Bzip2) ok = bunzip2(in, size_hint, unpacked, fail);
  if (!ok) {
    ffpmsg(fail.why.c_str());
    fits_failure(fail.status, g, "reading", path);
  }
}

// Opens the FITS file path names for reading into g. A name that is an existing file is
// that file, whatever its characters: the library opens a plain file by its name taken as
// it is; a compressed one (gzip, bzip2, compress), recognised by its first bytes, is
// unpacked here and read by the library from memory, as is anything that is not a regular
// file (a pipe). A name that is no file is the library's extended syntax (an extension
// "k.fits[1]", "-" for standard input, ...).
void open_fits_input(const std::string& path, FitsGuard& g, UnpackedFits& unpacked) {
  int status = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (ffopen(&g.f, path.c_str(), READONLY, &status)) {
      g.f = nullptr;
      fits_failure(status, g, "opening", path);
    }
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ffpmsg(std::strerror(errno));
    fits_failure(FILE_NOT_OPENED, g, "opening", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto read_at = [&](void* buf, size_t n, off_t at) {
    ssize_t got;
    do got = ::pread(fd, buf, n, at);
    while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<size_t>(got) : 0;
  };
  if (S_ISREG(st.st_mode)) {
    unsigned char head[3] = {0, 0, 0};
    const Packing p = packing_of(head, read_at(head, sizeof head, 0));
    if (p == Packing::None) {
      if (ffdkopn(&g.f, path.c_str(), READONLY, &status)) {
        g.f = nullptr;
        fits_failure(status, g, "opening", path);
      }
      return;
    }
    if (p != Packing::Lzw) {
      // gzip: the last member's trailer holds its size (modulo 2^32), so the usual file is
      // unpacked into memory sized once; no deflate stream expands more than 1032 times.
      const size_t size = static_cast<size_t>(st.st_size);
      size_t hint = size <= SIZE_MAX / 4 ? size * 4 : size;
      unsigned char t[4];
      if (p == Packing::Gzip && size >= 4 && read_at(t, 4, static_cast<off_t>(size - 4)) == 4) {
        const size_t isize = t[0] | t[1] << 8 | t[2] << 16 | static_cast<size_t>(t[3]) << 24;
        hint = std::min(isize, size <= SIZE_MAX / 1032 ? size * 1032 : SIZE_MAX);
      }
      PackedInput in;
      in.fd = fd;
      unpack(p, in, hint, unpacked, g, path);
    }
  }
  if (!unpacked.data) {
    // A compress file, or anything that is not a regular file, is read whole first.
    UnpackedFits raw;
    const int err = read_whole(fd, raw);
    if (err) {
      ffpmsg(std::strerror(err));
      fits_failure(err == ENOMEM ? MEMORY_ALLOCATION : READ_ERROR, g, "reading", path);
    }
    const Packing p = packing_of(raw.bytes(), raw.size);
    if (p == Packing::None) {
      std::swap(raw.data, unpacked.data);
      std::swap(raw.size, unpacked.size);
      std::swap(raw.capacity, unpacked.capacity);
    } else if (p == Packing::Lzw) {
      UnpackFailure fail;
      if (!unlzw(raw, unpacked, fail)) {
        ffpmsg(fail.why.c_str());
        fits_failure(fail.status, g, "reading", path);
      }
    } else {
      PackedInput in;
      in.held = raw.bytes();
      in.held_size = raw.size;
      unpack(p, in, raw.size <= SIZE_MAX / 4 ? raw.size * 4 : raw.size, unpacked, g, path);
    }
  }
  if (ffomem(&g.f, "", READONLY, &unpacked.data, &unpacked.size, 0, nullptr, &status)) {
    g.f = nullptr;
    fits_failure(status, g, "opening", path);
  }
}

// The bytes of a FITS file on their way to its WholeFile: written as they are, or, for a
// name ending in ".gz", as one gzip stream compressed as the library compresses the files
// it writes under such a name.
class FitsSink {
 public:
  FitsSink(WholeFile& out, bool gzip) : out_(out), gzip_(gzip) {
    if (!gzip_) return;
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, 1, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fits_file_failure(out_.path(), ENOMEM, false);
    }
    open_ = true;
  }
  ~FitsSink() {
    if (open_) deflateEnd(&z_);
  }
  FitsSink(const FitsSink&) = delete;
  FitsSink& operator=(const FitsSink&) = delete;

  void write(const void* bytes, size_t size) {
    if (gzip_) deflate_some(static_cast<const unsigned char*>(bytes), size, Z_NO_FLUSH);
    else std::fwrite(bytes, 1, size, out_);
  }
  // Ends the gzip stream; the WholeFile's commit does the rest.
  void finish() {
    if (gzip_) deflate_some(nullptr, 0, Z_FINISH);
  }

 private:
  void deflate_some(const unsigned char* bytes, size_t size, int flush) {
    size_t left = size;
    do {
      const size_t piece = std::min<size_t>(left, 1u << 30);
      z_.next_in = const_cast<unsigned char*>(bytes + (size - left));
      z_.avail_in = static_cast<uInt>(piece);
      left -= piece;
      const int f = left == 0 ? flush : Z_NO_FLUSH;
      do {
        z_.next_out = chunk_;
        z_.avail_out = sizeof chunk_;
        deflate(&z_, f);
        std::fwrite(chunk_, 1, sizeof chunk_ - z_.avail_out, out_);
      } while (z_.avail_out == 0);
    } while (left > 0);
  }

  WholeFile& out_;
  bool gzip_;
  bool open_ = false;
  z_stream z_;
  unsigned char chunk_[1 << 16];
};

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The header of a FITS image as the library writes it: its cards, END, and blanks to the
// end of the last block.
std::string header_bytes(fitsfile* f, int& status) {
  int nkeys = 0, more = 0;
  if (ffghsp(f, &nkeys, &more, &status)) return std::string();
  std::string h;
  h.reserve(static_cast<size_t>(nkeys + 1) * 80 + 2880);
  char card[FLEN_CARD];
  for (int i = 1; i <= nkeys; ++i) {
    if (ffgrec(f, i, card, &status)) return std::string();
    const size_t len = std::min<size_t>(std::strlen(card), 80);
    h.append(card, len).append(80 - len, ' ');
  }
  h.append("END").append(77, ' ');
  h.append((2880 - h.size() % 2880) % 2880, ' ');
  return h;
}

}  // namespace

void fits_file_fatal(int status, int errnum, const char* what, const std::string& path) {
  if (errnum) ffpmsg(std::strerror(errnum));
  FitsGuard g;
  fits_failure(status, g, what, path);
}

BVec<float> FITSvector(long nl, long nh) {
  BVec<float> v;
  try {
    v.reset(nl, nh);
  } catch (const FatalError& e) {
    if (e.message.rfind("allocation failure", 0) != 0) throw;
    fatal("could not allocate FITS data array");
  }
  return v;
}

// ---------------------------------------------------------------------------------------
// Text files

void read_text(const std::string& path, int& nx, int& ny, Mat& a) {
  FileHandle f = open_input(path, "r");
  qprintf("Reading array from text file %s\n", path.c_str());
  std::string word;
  long long dims[2];
  for (int i = 0; i < 2; ++i) {
    if (!next_word(f, word)) fatal(strformat("text file %s ends before its array size", path.c_str()));
    if (!parse_whole_integer(word, dims[i])) {
      fatal(strformat("text file %s: array size \"%s\" is not an integer", path.c_str(), word.c_str()));
    }
  }
  const long n = check_declared_size(dims[0], dims[1], "text", path);
  // A value in text takes at least a digit and a blank: a file too short for its values ends
  // below, after reading what it has; one that may hold them is read only when they fit.
  const long long size = regular_file_size(f);
  if (size < 0 || size >= 2.0 * static_cast<double>(n) - 1) check_array_storage(dims[0], dims[1], path);
  // The values are gathered before the array is made, so a header that promises more than
  // the file holds is refused without a matching allocation.
  std::vector<float> v;
  v.reserve(static_cast<size_t>(std::min<long>(n, 1L << 20)));
  for (long i = 0; i < n; ++i) {
    if (!next_word(f, word)) {
      fatal(strformat("text file %s ends after %ld of its %ld values", path.c_str(), i, n));
    }
    float x;
    if (!parse_whole_float(word, x)) {
      fatal(strformat("text file %s: value %ld (\"%s\") is not a number", path.c_str(), i + 1, word.c_str()));
    }
    v.push_back(x);
  }
  f.close();
  nx = static_cast<int>(dims[0]);
  ny = static_cast<int>(dims[1]);
  allocate_array(a, nx, ny, path);
  fill_from_file_order(v.data(), nx, ny, a);
}

void write_text(const std::string& path, int nx, int ny, const Mat& a) {
  check_output_array(nx, ny, a, path);
  WholeFile f = open_output(path);
  qprintf("Writing array to text file %s\n", path.c_str());
  std::fprintf(f, "%d %d\n", nx, ny);
  for (int y = 1; y <= ny; ++y) {
    for (int x = 1; x <= nx; ++x) std::fprintf(f, "%e\n", static_cast<double>(to_float(a[x][y])));
  }
  f.commit();
}

// ---------------------------------------------------------------------------------------
// Binary files

void read_bin(const std::string& path, int& nx, int& ny, Mat& a) {
  FileHandle f = open_input(path, "rb");
  qprintf("Reading array from binary file %s\n", path.c_str());
  int32_t dims[2];
  if (std::fread(dims, sizeof(int32_t), 2, f) != 2) {
    fatal(strformat("binary file %s is too short to hold its array size", path.c_str()));
  }
  const long n = check_declared_size(dims[0], dims[1], "binary", path);
  // The values a regular file holds are known from its size: a short file ends here, as
  // reading it would, without reading it.
  const long long size = regular_file_size(f);
  if (size >= 0 && (size - 8) / static_cast<long long>(sizeof(float)) < n)
    fatal(strformat("binary file %s ends after %lld of its %ld values", path.c_str(),
                    (size - 8) / static_cast<long long>(sizeof(float)), n));
  check_array_storage(dims[0], dims[1], path);
  // Read in blocks into a buffer that grows with what the file really holds.
  std::vector<float> v;
  const long block = 1L << 16;
  long got = 0;
  while (got < n) {
    const long want = std::min(block, n - got);
    v.resize(static_cast<size_t>(got + want));
    const size_t r = std::fread(v.data() + got, sizeof(float), static_cast<size_t>(want), f);
    got += static_cast<long>(r);
    if (static_cast<long>(r) < want) {
      fatal(strformat("binary file %s ends after %ld of its %ld values", path.c_str(), got, n));
    }
  }
  f.close();
  nx = dims[0];
  ny = dims[1];
  allocate_array(a, nx, ny, path);
  fill_from_file_order(v.data(), nx, ny, a);
}

void write_bin(const std::string& path, int nx, int ny, const Mat& a) {
  const long n = check_output_array(nx, ny, a, path);
  WholeFile f = open_output(path);
  qprintf("Writing array to binary file %s\n", path.c_str());
  const int32_t dims[2] = {nx, ny};
  std::fwrite(dims, sizeof(int32_t), 2, f);
  std::vector<float> v(static_cast<size_t>(n));
  to_file_order(a, nx, ny, v.data());
  std::fwrite(v.data(), sizeof(float), v.size(), f);
  f.commit();
}

// ---------------------------------------------------------------------------------------
// FITS files

void read_fits(const std::string& path, int& nx, int& ny, Mat& a) {
  refuse_folder(path, "could not open input file");
  UnpackedFits unpacked;  // outlives the library's handle on it
  FitsGuard g;
  int status = 0;
  open_fits_input(path, g, unpacked);
  qprintf("Reading array from FITS file %s\n", path.c_str());
  long lnx = 0, lny = 0;
  if (ffgky(g.f, TLONG, "NAXIS1", &lnx, nullptr, &status)) fits_failure(status, g, "reading", path);
  if (ffgky(g.f, TLONG, "NAXIS2", &lny, nullptr, &status)) fits_failure(status, g, "reading", path);
  const long n = check_declared_size(lnx, lny, "FITS", path);
  // The last pixel first: a file cut short is found before any array is made for it.
  float last = 0;
  int anynul = 0;
  if (ffgpv(g.f, TFLOAT, n, 1, nullptr, &last, &anynul, &status)) {
    if (status == END_OF_FILE) {
      ffcmsg();
      fatal(strformat("FITS file %s is shorter than its header says", path.c_str()));
    }
    fits_failure(status, g, "reading", path);
  }
  check_array_storage(lnx, lny, path);
  // The pixels come a few rows at a time straight into the new array, which the caller
  // gets only once it is whole.
  Mat m;
  allocate_array(m, static_cast<int>(lnx), static_cast<int>(lny), path);
  const long rows = std::max(1L, std::min(lny, kRowBlockValues / lnx));
  BVec<float> block = FITSvector(0, rows * lnx - 1);
  for (long y0 = 1; y0 <= lny; y0 += rows) {
    const long k = std::min(rows, lny - y0 + 1);
    if (ffgpv(g.f, TFLOAT, (y0 - 1) * lnx + 1, k * lnx, nullptr, block.data(), &anynul, &status))
      fits_failure(status, g, "reading", path);
    for (long x = 1; x <= lnx; ++x) {
      BRow<double> row = m[x];
      const float* p = block.data() + (x - 1);
      for (long j = 0; j < k; ++j, p += lnx) row[y0 + j] = *p;
    }
  }
  fitsfile* fp = g.f;
  g.f = nullptr;
  if (ffclos(fp, &status)) fits_failure(status, g, "reading", path);
  unpacked.release();
  nx = static_cast<int>(lnx);
  ny = static_cast<int>(lny);
  a = std::move(m);
}

void write_fits(const std::string& name, int nx, int ny, const Mat& a) {
  // The name is the file's name as written, never the library's syntax; its "replace"
  // prefix means nothing more here, since the file is replaced anyway.
  const std::string path = !name.empty() && name[0] == '!' ? name.substr(1) : name;
  const long n = check_output_array(nx, ny, a, path);

  // Something other than a file (a folder, a device) in the target's place is never replaced.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    write_failure(path, S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP);
  }
  // The library makes the header, in memory: its cards are those of a 1 x 1 image given
  // the map's axes, read back before the library lays out any data. The pixels are then
  // streamed to the target a few rows at a time, so that no second copy of the map is
  // made; the target is replaced only when every byte is on disk, as any whole file's.
  WholeFile out(path, fits_file_failure);
  qprintf("Writing array to FITS file %s\n", path.c_str());
  void* mem = std::malloc(2 * 2880);
  size_t mem_size = mem ? 2 * 2880 : 0;
  FitsGuard g;
  int status = 0;
  auto fail = [&](const char* what) {
    g.close_quietly();
    std::free(mem);
    mem = nullptr;
    fits_failure(status, g, what, path);
  };
  if (ffimem(&g.f, &mem, &mem_size, 2880, std::realloc, &status)) {
    g.f = nullptr;
    fail("creating");
  }
  long unit[2] = {1, 1};
  if (ffcrim(g.f, FLOAT_IMG, 2, unit, &status)) fail("writing");

  if (WCSinfo.is_on()) {
    char ctype1[] = "RA---TAN", ctype2[] = "DEC--TAN";
    double crpix1 = WCSinfo.refx, crpix2 = WCSinfo.refy, crval1 = WCSinfo.ra, crval2 = WCSinfo.dec;
    double cd[4] = {WCSinfo.m11 / -3600.0, WCSinfo.m12 / -3600.0, WCSinfo.m21 / 3600.0, WCSinfo.m22 / 3600.0};
    for (double& c : cd) {
      if (std::fabs(c) < 1e-12) c = 0.0;
    }
    ffuky(g.f, TSTRING, "CTYPE1", ctype1, nullptr, &status);
    ffuky(g.f, TSTRING, "CTYPE2", ctype2, nullptr, &status);
    ffuky(g.f, TDOUBLE, "CRPIX1", &crpix1, "reference pixel ix", &status);
    ffuky(g.f, TDOUBLE, "CRPIX2", &crpix2, "reference pixel iy", &status);
    ffuky(g.f, TDOUBLE, "CRVAL1", &crval1, "reference RA  (decimal degrees)", &status);
    ffuky(g.f, TDOUBLE, "CRVAL2", &crval2, "reference Dec (decimal degrees)", &status);
    ffuky(g.f, TDOUBLE, "CD1_1", &cd[0], "scale*rotation matrix (deg/pix)", &status);
    ffuky(g.f, TDOUBLE, "CD1_2", &cd[1], nullptr, &status);
    ffuky(g.f, TDOUBLE, "CD2_1", &cd[2], nullptr, &status);
    ffuky(g.f, TDOUBLE, "CD2_2", &cd[3], nullptr, &status);
    if (status) fail("writing");
  }
  // The axes in the library's own words, then back to 1 x 1 before the library closes its copy.
  char keep[] = "&";
  if (ffmkyj(g.f, "NAXIS1", nx, keep, &status) || ffmkyj(g.f, "NAXIS2", ny, keep, &status)) fail("writing");
  const std::string header = header_bytes(g.f, status);
  if (status) fail("writing");
  if (ffmkyj(g.f, "NAXIS1", 1, keep, &status) || ffmkyj(g.f, "NAXIS2", 1, keep, &status)) fail("writing");
  fitsfile* fp = g.f;
  g.f = nullptr;
  if (ffclos(fp, &status)) fail("writing");
  std::free(mem);
  mem = nullptr;

  // The data: big-endian single precision, x fastest, zeros to the end of the last block.
  FitsSink sink(out, ends_with(path, ".gz"));
  sink.write(header.data(), header.size());
  const long rows = std::max(1L, std::min<long>(ny, kRowBlockValues / nx));
  std::vector<uint32_t> block(static_cast<size_t>(rows * nx));
  for (long y0 = 1; y0 <= ny; y0 += rows) {
    const long m = std::min<long>(rows, ny - y0 + 1);
    rows_to_fits_words(a, nx, static_cast<int>(y0), static_cast<int>(m), block.data());
    sink.write(block.data(), static_cast<size_t>(m * nx) * sizeof(uint32_t));
  }
  static const char zeros[2880] = {};
  const size_t data_size = static_cast<size_t>(n) * sizeof(float);
  sink.write(zeros, (2880 - data_size % 2880) % 2880);
  sink.finish();
  out.commit();
}

// ---------------------------------------------------------------------------------------
// HDF5 files: not compiled in.

void check_file_type(int type) {
  if (type == kHdf5File) fatal(kHdf5Message);
}

void read_hdf5(const std::string&, int&, int&, Mat&) { check_file_type(kHdf5File); }

void write_hdf5(const std::string&, int, int, const Mat&) { check_file_type(kHdf5File); }

// ---------------------------------------------------------------------------------------
// Dispatch by file-type code

bool read_array(const std::string& path, int type, int& nx, int& ny, Mat& a) {
  switch (type) {
    case kTextFile: read_text(path, nx, ny, a); return true;
    case kBinaryFile: read_bin(path, nx, ny, a); return true;
    case kFitsFile: read_fits(path, nx, ny, a); return true;
    case kHdf5File: read_hdf5(path, nx, ny, a); return false;  // not reached
    default: fatal("unknown filetype in read_array()");
  }
}

bool read_finite_array(const std::string& path, int type, int& nx, int& ny, Mat& a) {
  if (!read_array(path, type, nx, ny, a)) return false;
  for (int i = 1; i <= nx; ++i)
    for (int j = 1; j <= ny; ++j)
      if (!std::isfinite(a[i][j])) fatal(strformat("%s: pixel (%d, %d) is not a finite number", path.c_str(), i, j));
  return true;
}

bool write_array(const std::string& path, int type, int nx, int ny, const Mat& a) {
  switch (type) {
    case kTextFile: write_text(path, nx, ny, a); return true;
    case kBinaryFile: write_bin(path, nx, ny, a); return true;
    case kFitsFile: write_fits(path, nx, ny, a); return true;
    case kHdf5File: write_hdf5(path, nx, ny, a); return false;  // not reached
    default: fatal("unknown filetype in write_array()");
  }
}
