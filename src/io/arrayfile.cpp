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
#include <map>
#include <memory>
#include <regex>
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

// "Writing array to <kind> file <path>" (on standard error when the command names standard
// output: the command loop points the reports there while it runs).
void announce_write(const char* kind, const std::string& path) {
  qprintf("Writing array to %s file %s\n", kind, path.c_str());
}

// The longest word a text array file may hold.
constexpr size_t kMaxWord = 1000;

// Next white-space separated word of the text stream of file path; false at the end of the
// stream. A longer word than any number is written with ends the program.
bool next_word(FILE* f, std::string& word, const std::string& path) {
  word.clear();
  int c;
  while ((c = getc_unlocked(f)) != EOF && std::isspace(c)) {}
  if (c == EOF) return false;
  do {
    if (word.size() == kMaxWord)
      fatal(strformat("text file %s holds a word of more than %zu characters", path.c_str(), kMaxWord));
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
// They are whole 2880-byte blocks, as the library reads them, and the unit it reads is
// checked to end within them (open_fits_input): its memory reader reads whatever it is
// asked for.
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
  // Room for n more bytes, growing by doubling but never beyond limit bytes in all.
  bool room_for(size_t n, size_t limit) {
    if (capacity - size >= n) return true;
    size_t want = std::max<size_t>(capacity < 4096 ? 4096 : capacity <= SIZE_MAX / 2 ? capacity * 2 : SIZE_MAX, size + n);
    return reserve(std::max(size + n, std::min(want, limit)));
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

bool read_failure(UnpackFailure& f, int err) {
  f.status = READ_ERROR;
  f.why = std::strerror(err);
  return false;
}

// The bytes of an input as they come from its descriptor, a piece at a time; the first few
// are read ahead to tell its packing, and handed out again first.
class RawInput {
 public:
  explicit RawInput(int fd) : fd_(fd) {}
  // Up to n bytes into p; 0 at the end of the input, or after a failed read (err() set).
  size_t read(unsigned char* p, size_t n) {
    if (ahead_pos_ < ahead_.size()) {
      const size_t k = std::min(n, ahead_.size() - ahead_pos_);
      std::memcpy(p, ahead_.data() + ahead_pos_, k);
      ahead_pos_ += k;
      return k;
    }
    return read_fd(p, n);
  }
  // The first n bytes, or all there are when the input is shorter.
  std::pair<const unsigned char*, size_t> first(size_t n) {
    ahead_.resize(n);
    size_t got = 0;
    while (got < n) {
      const size_t k = read_fd(ahead_.data() + got, n - got);
      if (k == 0) break;
      got += k;
    }
    ahead_.resize(got);
    return {ahead_.data(), got};
  }
  int err() const { return err_; }

 private:
  size_t read_fd(unsigned char* p, size_t n) {
    if (err_) return 0;
    for (;;) {
      const ssize_t r = ::read(fd_, p, std::min<size_t>(n, 1u << 30));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err_ = errno;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  int fd_;
  int err_ = 0;
  std::vector<unsigned char> ahead_;
  size_t ahead_pos_ = 0;
};

// The unpacked bytes of an input, as many as asked for at a time: only what is asked for is
// unpacked. A stream cut short simply ends; bytes that do not unpack are a failure.
class Unpacker {
 public:
  explicit Unpacker(RawInput& raw) : raw_(raw) {}
  virtual ~Unpacker() = default;
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  // Up to n bytes into p, fewer only at the end of the stream; false on a failure (fail set).
  virtual bool read(unsigned char* p, size_t n, size_t& got, UnpackFailure& fail) = 0;
  // Whether the packed bytes ended inside a stream (a file cut short), once read() has ended.
  bool cut() const { return cut_; }
  // Lets the stream reach its end and its check (gzip, bzip2) when they come within one
  // more block of unpacked bytes, which are dropped: false when the check fails (fail set).
  // A stream that goes on further is left as it is.
  virtual bool check_end(UnpackFailure& fail) { return true; }

 protected:
  // Packed bytes into in_ when it is empty; false on a failed read.
  bool refill(UnpackFailure& fail) {
    if (in_left_ > 0 || raw_end_) return true;
    if (in_.empty()) in_.resize(1 << 16);
    in_left_ = raw_.read(in_.data(), in_.size());
    in_next_ = in_.data();
    if (raw_.err()) return read_failure(fail, raw_.err());
    if (in_left_ == 0) raw_end_ = true;
    return true;
  }
  RawInput& raw_;
  bool cut_ = false;
  std::vector<unsigned char> in_;
  unsigned char* in_next_ = nullptr;
  size_t in_left_ = 0;
  bool raw_end_ = false;
};

class PlainBytes : public Unpacker {
 public:
  using Unpacker::Unpacker;
  bool read(unsigned char* p, size_t n, size_t& got, UnpackFailure& fail) override {
    got = 0;
    while (got < n) {
      const size_t k = raw_.read(p + got, n - got);
      if (raw_.err()) return read_failure(fail, raw_.err());
      if (k == 0) break;
      got += k;
    }
    return true;
  }
};

// One or more gzip members, as the writer makes them. Bytes after a member that begin no
// member end the stream, as gzip ignores them.
class GzipBytes : public Unpacker {
 public:
  explicit GzipBytes(RawInput& raw) : Unpacker(raw) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, MAX_WBITS + 16) == Z_OK;
  }
  ~GzipBytes() override {
    if (ok_) inflateEnd(&z_);
  }
  bool read(unsigned char* p, size_t n, size_t& got, UnpackFailure& fail) override {
    got = 0;
    if (!ok_) return out_of_memory(fail);
    while (got < n && !end_) {
      if (!refill(fail)) return false;
      z_.next_in = in_next_;
      z_.avail_in = static_cast<uInt>(in_left_);
      z_.next_out = p + got;
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n - got, UINT_MAX));
      const uInt out0 = z_.avail_out;
      const int r = inflate(&z_, Z_NO_FLUSH);
      const size_t made = out0 - z_.avail_out;
      in_next_ = z_.next_in;
      in_left_ = z_.avail_in;
      got += made;
      member_bytes_ += made;
      if (r == Z_STREAM_END) {
        ++members_;
        member_bytes_ = 0;
        inflateReset(&z_);
        continue;
      }
      if (r == Z_MEM_ERROR) return out_of_memory(fail);
      if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
        if (members_ > 0 && member_bytes_ == 0) {
          end_ = true;
          break;
        }
        return corrupt(fail, std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt compressed data"));
      }
      if (made == 0 && in_left_ == 0 && raw_end_) {  // the packed bytes end
        end_ = true;
        cut_ = members_ == 0 || z_.total_in > 0;
      }
    }
    return true;
  }
  bool check_end(UnpackFailure& fail) override {
    if (!ok_ || end_ || member_bytes_ == 0) return true;
    unsigned char dropped[2880];
    uInt room = sizeof dropped;
    for (;;) {
      if (!refill(fail)) return false;
      z_.next_in = in_next_;
      z_.avail_in = static_cast<uInt>(in_left_);
      z_.next_out = dropped + (sizeof dropped - room);
      z_.avail_out = room;
      const int r = inflate(&z_, Z_NO_FLUSH);
      const bool progress = z_.avail_in != in_left_ || z_.avail_out != room;
      room = z_.avail_out;
      in_next_ = z_.next_in;
      in_left_ = z_.avail_in;
      if (r == Z_STREAM_END) return true;
      if (r == Z_MEM_ERROR) return out_of_memory(fail);
      if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR)
        return corrupt(fail, std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt compressed data"));
      if (!progress) return true;  // more to unpack, or the packed bytes end
    }
  }

 private:
  z_stream z_;
  bool ok_ = false;
  bool end_ = false;
  int members_ = 0;
  size_t member_bytes_ = 0;  // unpacked since the present member began
};

// One or more bzip2 streams; bytes after a stream that begin no stream end it.
class Bzip2Bytes : public Unpacker {
 public:
  explicit Bzip2Bytes(RawInput& raw) : Unpacker(raw) { start(); }
  ~Bzip2Bytes() override {
    if (ok_) BZ2_bzDecompressEnd(&z_);
  }
  bool read(unsigned char* p, size_t n, size_t& got, UnpackFailure& fail) override {
    got = 0;
    if (!ok_) return out_of_memory(fail);
    while (got < n && !end_) {
      if (!refill(fail)) return false;
      z_.next_in = reinterpret_cast<char*>(in_next_);
      z_.avail_in = static_cast<unsigned>(in_left_);
      z_.next_out = reinterpret_cast<char*>(p + got);
      z_.avail_out = static_cast<unsigned>(std::min<size_t>(n - got, UINT_MAX));
      const unsigned out0 = z_.avail_out;
      const int r = BZ2_bzDecompress(&z_);
      const size_t made = out0 - z_.avail_out;
      in_next_ = reinterpret_cast<unsigned char*>(z_.next_in);
      in_left_ = z_.avail_in;
      got += made;
      stream_bytes_ += made;
      if (r == BZ_STREAM_END) {
        ++streams_;
        stream_bytes_ = 0;
        BZ2_bzDecompressEnd(&z_);
        start();
        if (!ok_) return out_of_memory(fail);
        continue;
      }
      if (r == BZ_MEM_ERROR) return out_of_memory(fail);
      if (r != BZ_OK) {
        if ((r == BZ_DATA_ERROR_MAGIC || r == BZ_DATA_ERROR) && streams_ > 0 && stream_bytes_ == 0) {
          end_ = true;
          break;
        }
        return corrupt(fail, "bzip2: corrupt compressed data");
      }
      if (made == 0 && in_left_ == 0 && raw_end_) {  // the packed bytes end
        end_ = true;
        cut_ = streams_ == 0 || z_.total_in_lo32 > 0 || z_.total_in_hi32 > 0;
      }
    }
    return true;
  }
  bool check_end(UnpackFailure& fail) override {
    if (!ok_ || end_ || stream_bytes_ == 0) return true;
    char dropped[2880];
    unsigned room = sizeof dropped;
    for (;;) {
      if (!refill(fail)) return false;
      z_.next_in = reinterpret_cast<char*>(in_next_);
      z_.avail_in = static_cast<unsigned>(in_left_);
      z_.next_out = dropped + (sizeof dropped - room);
      z_.avail_out = room;
      const int r = BZ2_bzDecompress(&z_);
      const bool progress = z_.avail_in != in_left_ || z_.avail_out != room;
      room = z_.avail_out;
      in_next_ = reinterpret_cast<unsigned char*>(z_.next_in);
      in_left_ = z_.avail_in;
      if (r == BZ_STREAM_END) return true;
      if (r == BZ_MEM_ERROR) return out_of_memory(fail);
      if (r != BZ_OK) return corrupt(fail, "bzip2: corrupt compressed data");
      if (!progress) return true;  // more to unpack, or the packed bytes end
    }
  }

 private:
  void start() {
    std::memset(&z_, 0, sizeof z_);
    ok_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
  }
  bz_stream z_;
  bool ok_ = false;
  bool end_ = false;
  int streams_ = 0;
  size_t stream_bytes_ = 0;
};

// A compress (LZW) stream: two magic bytes, a byte of flags (the widest code and the block
// mode), then codes of 9 bits up to the widest, least significant bit first, written in
// groups of eight codes; a change of width and a clear code both end the group they fall in.
// The format has no check: a code that decodes is taken as it is.
class LzwBytes : public Unpacker {
 public:
  using Unpacker::Unpacker;
  bool read(unsigned char* p, size_t n, size_t& got, UnpackFailure& fail) override {
    got = 0;
    while (got < n) {
      if (out_pos_ < out_.size()) {
        const size_t k = std::min(n - got, out_.size() - out_pos_);
        std::memcpy(p + got, out_.data() + out_pos_, k);
        out_pos_ += k;
        got += k;
        continue;
      }
      if (end_) break;
      out_.clear();
      out_pos_ = 0;
      if (!next_code(fail)) return false;
    }
    return true;
  }

 private:
  // Packed bytes up to (not including) absolute byte index want, when the input has them.
  bool fill(uint64_t want, UnpackFailure& fail) {
    while (base_ + buf_.size() < want && !raw_end_) {
      // Bytes before the present code are no longer needed.
      const uint64_t used = std::min<uint64_t>(pos_ >> 3, base_ + buf_.size());
      if (used > base_ + (1u << 16)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used - base_));
        base_ = used;
      }
      if (!refill(fail)) return false;
      buf_.insert(buf_.end(), in_next_, in_next_ + in_left_);
      in_left_ = 0;
    }
    return true;
  }
  void end_group() {
    const uint64_t g = static_cast<uint64_t>(nbits_) * 8;
    pos_ = group_ + (pos_ - group_ + g - 1) / g * g;
    group_ = pos_;
  }
  // Reads one code and adds what it stands for to out_; sets end_ at the end of the codes.
  bool next_code(UnpackFailure& fail) {
    if (!started_) {
      if (!fill(3, fail)) return false;
      if (buf_.size() < 3) {
        end_ = cut_ = true;
        return true;
      }
      const int flags = buf_[2];
      maxbits_ = flags & 0x1f;
      block_mode_ = (flags & 0x80) != 0;
      if (maxbits_ < 9 || maxbits_ > 16) return corrupt(fail, "compress: unsupported code width");
      maxmax_ = 1L << maxbits_;
      prefix_.assign(static_cast<size_t>(maxmax_), 0);
      suffix_.assign(static_cast<size_t>(maxmax_), 0);
      for (int i = 0; i < 256; ++i) suffix_[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
      free_ent_ = block_mode_ ? 257 : 256;
      pos_ = group_ = 24;  // the codes begin after the three bytes of the header
      started_ = true;
    }
    for (;;) {
      if (free_ent_ > maxcode_) {
        end_group();
        ++nbits_;
        maxcode_ = nbits_ == maxbits_ ? maxmax_ : (1L << nbits_) - 1;
      }
      if (!fill((pos_ + static_cast<uint64_t>(nbits_) + 7) / 8, fail)) return false;
      const uint64_t held_end = base_ + buf_.size();
      if (pos_ + static_cast<uint64_t>(nbits_) > held_end * 8) {
        end_ = true;
        return true;
      }
      const uint64_t byte = pos_ >> 3;
      uint32_t w = 0;
      for (uint64_t k = 0; k < 3 && byte + k < held_end; ++k)
        w |= static_cast<uint32_t>(buf_[static_cast<size_t>(byte + k - base_)]) << (8 * k);
      long code = static_cast<long>((w >> (pos_ & 7)) & ((1u << nbits_) - 1));
      pos_ += static_cast<uint64_t>(nbits_);
      if (oldcode_ == -1) {
        if (code >= 256) return corrupt(fail, "compress: corrupt compressed data");
        oldcode_ = code;
        finchar_ = static_cast<unsigned char>(code);
        out_.push_back(finchar_);
        return true;
      }
      if (code == kClear && block_mode_) {
        free_ent_ = kClear;
        end_group();
        nbits_ = 9;
        maxcode_ = (1L << nbits_) - 1;
        continue;
      }
      const long incode = code;
      if (code >= free_ent_) {
        if (code > free_ent_) return corrupt(fail, "compress: corrupt compressed data");
        out_.push_back(finchar_);
        code = oldcode_;
      }
      while (code >= 256) {
        if (static_cast<long>(out_.size()) >= maxmax_) return corrupt(fail, "compress: corrupt compressed data");
        out_.push_back(suffix_[static_cast<size_t>(code)]);
        code = prefix_[static_cast<size_t>(code)];
      }
      finchar_ = suffix_[static_cast<size_t>(code)];
      out_.push_back(finchar_);
      std::reverse(out_.begin(), out_.end());
      if (free_ent_ < maxmax_) {
        prefix_[static_cast<size_t>(free_ent_)] = static_cast<uint16_t>(oldcode_);
        suffix_[static_cast<size_t>(free_ent_)] = finchar_;
        ++free_ent_;
      }
      oldcode_ = incode;
      return true;
    }
  }

  static constexpr long kClear = 256;
  bool started_ = false, end_ = false, block_mode_ = false;
  int maxbits_ = 0, nbits_ = 9;
  long maxmax_ = 0, maxcode_ = 511, free_ent_ = 256, oldcode_ = -1;
  unsigned char finchar_ = 0;
  std::vector<uint16_t> prefix_;
  std::vector<unsigned char> suffix_;
  std::vector<unsigned char> buf_;  // packed bytes from absolute index base_ on
  uint64_t base_ = 0, pos_ = 0, group_ = 0;  // pos_, group_: bit positions from the first byte
  std::vector<unsigned char> out_;  // what the last code stands for, in order
  size_t out_pos_ = 0;
};

// ---- the headers and data units of a FITS stream ----

constexpr size_t kBlock = 2880;
// Header blocks of all the units read: more (360,000 cards) are refused, so that a header
// without END, or endless units before the one asked for, end the reading.
constexpr long kMaxHeaderBlocks = 10000;

// What a header says about the data after it.
struct HduLayout {
  long long bitpix = 0, naxis = 0, pcount = 0, gcount = 1;
  long long axes[1000] = {};
  bool groups = false;
  // Bytes of the data, without the padding; a negative axis or size is left to the
  // library, which refuses the header (0 here).
  double data_bytes() const {
    if (naxis <= 0 || naxis > 999) return 0;
    double n = 1;
    for (long long i = groups ? 2 : 1; i <= naxis; ++i) {
      if (axes[i] < 0) return 0;
      n *= static_cast<double>(axes[i]);
    }
    if (pcount < 0 || gcount < 0) return 0;
    return static_cast<double>(std::llabs(bitpix) / 8) * static_cast<double>(gcount) *
           (static_cast<double>(pcount) + n);
  }
};

long long card_integer(const unsigned char* card) {
  char v[71];
  std::memcpy(v, card + 10, 70);
  v[70] = '\0';
  return std::strtoll(v, nullptr, 10);
}

bool card_logical(const unsigned char* card) {
  size_t i = 10;
  while (i < 80 && card[i] == ' ') ++i;
  return i < 80 && card[i] == 'T';
}

// Reads the cards of one header block into h; true when the block holds the END card.
bool read_cards(const unsigned char* block, HduLayout& h) {
  for (size_t c = 0; c < kBlock; c += 80) {
    const unsigned char* card = block + c;
    if (std::memcmp(card, "END     ", 8) == 0) return true;
    if (card[8] != '=' || card[9] != ' ') continue;
    std::string name(reinterpret_cast<const char*>(card), 8);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name == "BITPIX") h.bitpix = card_integer(card);
    else if (name == "NAXIS") h.naxis = card_integer(card);
    else if (name == "PCOUNT") h.pcount = card_integer(card);
    else if (name == "GCOUNT") h.gcount = card_integer(card);
    else if (name == "GROUPS") h.groups = card_logical(card);
    else if (name.size() > 5 && name.compare(0, 5, "NAXIS") == 0 &&
             name.find_first_not_of("0123456789", 5) == std::string::npos) {
      const int i = std::atoi(name.c_str() + 5);
      if (i >= 1 && i <= 999) h.axes[i] = card_integer(card);
    }
  }
  return false;
}

// How the reading of the units before and of the one asked for ended.
enum class Held {
  Whole,    // every byte up to the end of the unit asked for
  Short,    // the bytes end before the data a header declares
  Library,  // something no header (or no further unit) begins: the library judges the blocks held
};

// Reads the header and data units 0..ext of the stream in into held, whole blocks, and not a
// byte past the end of unit ext. The data a header declares is checked against the
// machine's memory before it is held; a failure to unpack ends the program with the
// library's report.
Held hold_units(Unpacker& in, long ext, const std::string& path, FitsGuard& g, UnpackedFits& held) {
  UnpackFailure fail;
  auto read = [&](unsigned char* p, size_t n) {
    size_t got = 0;
    if (!in.read(p, n, got, fail)) {
      ffpmsg(fail.why.c_str());
      fits_failure(fail.status, g, "reading", path);
    }
    return got;
  };
  auto keep = [&](const unsigned char* p, size_t n) {
    if (!held.room_for(n, SIZE_MAX)) {
      ffpmsg("could not allocate memory for the file");
      fits_failure(MEMORY_ALLOCATION, g, "reading", path);
    }
    std::memcpy(held.bytes() + held.size, p, n);
    held.size += n;
  };
  unsigned char block[kBlock];
  size_t got = read(block, kBlock);
  const char* opening = "SIMPLE  =";
  long header_blocks = 0;  // of every unit read
  for (long unit = 0;; ++unit) {
    // A packed stream cut before its first header is whole is a file cut short too.
    if (got < kBlock && in.cut() && std::memcmp(block, opening, std::min<size_t>(got, 9)) == 0) return Held::Short;
    if (got < 9 || std::memcmp(block, opening, 9) != 0) {
      if (unit > 0 && got == 0) return Held::Library;  // no further unit
      std::memset(block + got, 0, kBlock - got);
      keep(block, kBlock);
      return Held::Library;
    }
    opening = "XTENSION=";
    HduLayout h;
    for (;;) {
      if (got < kBlock) return Held::Short;
      if (++header_blocks > kMaxHeaderBlocks)
        fatal(strformat("FITS file %s has headers of more than %ld cards", path.c_str(), kMaxHeaderBlocks * 36));
      keep(block, kBlock);
      if (read_cards(block, h)) break;
      got = read(block, kBlock);
    }
    // The data held, and the array of doubles its values become.
    const double data = h.data_bytes();
    const double padded = std::ceil(data / kBlock) * kBlock;
    const double values = data / static_cast<double>(std::max(1LL, std::llabs(h.bitpix) / 8));
    check_storage(current_command().empty() ? "reading" : current_command(),
                  strformat("the data of FITS file %s", path.c_str()),
                  static_cast<double>(held.size) + padded + values * sizeof(double));
    if (!(static_cast<double>(held.size) + padded < static_cast<double>(SIZE_MAX) / 2)) return Held::Short;
    const size_t want = static_cast<size_t>(padded), need = static_cast<size_t>(data);
    const size_t end = held.size + want;
    // The data and its padding, grown as they arrive: a file that promises more than it
    // holds is never given the room it promises.
    size_t have = 0;
    while (have < want) {
      const size_t piece = std::min<size_t>(want - have, 1u << 20);
      if (!held.room_for(piece, end)) {
        ffpmsg("could not allocate memory for the file");
        fits_failure(MEMORY_ALLOCATION, g, "reading", path);
      }
      const size_t k = read(held.bytes() + held.size, piece);
      held.size += k;
      have += k;
      if (k < piece) break;
    }
    if (have < need) return Held::Short;
    if (!held.room_for(want - have, end)) {
      ffpmsg("could not allocate memory for the file");
      fits_failure(MEMORY_ALLOCATION, g, "reading", path);
    }
    std::memset(held.bytes() + held.size, 0, want - have);  // padding the file left out
    held.size = end;
    if (unit == ext) {
      // A stream that ends with the unit is checked as its format allows.
      if (!in.check_end(fail)) {
        ffpmsg(fail.why.c_str());
        fits_failure(fail.status, g, "reading", path);
      }
      return Held::Whole;
    }
    got = read(block, kBlock);
  }
}

// A name in the library's syntax that asks only for a unit by its number, of a file
// ("k.fits[1]", "k.fits+1") or of standard input ("-[1]"): the file (empty for standard
// input) and the number. False for any other name.
bool numbered_unit(const std::string& name, std::string& file, long& ext, bool& from_stdin) {
  char type[FLEN_FILENAME], infile[FLEN_FILENAME], outfile[FLEN_FILENAME], extspec[FLEN_FILENAME],
      rowfilter[FLEN_FILENAME], binspec[FLEN_FILENAME], colspec[FLEN_FILENAME];
  int status = 0;
  if (name.size() >= FLEN_FILENAME) return false;
  std::vector<char> url(name.begin(), name.end());
  url.push_back('\0');
  if (ffiurl(url.data(), type, infile, outfile, extspec, rowfilter, binspec, colspec, &status)) {
    ffcmsg();
    return false;
  }
  if (*outfile || *rowfilter || *binspec || *colspec) return false;
  from_stdin = std::strcmp(type, "stdin://") == 0;
  if (!from_stdin && (std::strcmp(type, "file://") != 0 || !*infile)) return false;
  std::string e = extspec;
  e.erase(0, e.find_first_not_of(' '));
  e.erase(e.find_last_not_of(' ') + 1);
  if (e.empty()) {
    if (!from_stdin) return false;
    e = "0";
  }
  if (e.size() > 5 || e.find_first_not_of("0123456789") != std::string::npos) return false;
  file = infile;
  ext = std::atol(e.c_str());
  return true;
}

// The library opens the name in its own syntax.
void library_open(const std::string& path, FitsGuard& g) {
  int status = 0;
  if (ffopen(&g.f, path.c_str(), READONLY, &status)) {
    g.f = nullptr;
    fits_failure(status, g, "opening", path);
  }
}

// Opens the FITS file path names for reading into g; false when it is shorter than its
// header says (nothing is open then). A name that is an existing file is that file,
// whatever its characters: the library opens a plain file by its name taken as it is and
// reads it where it lies. Anything else, a compressed file (gzip, bzip2, compress, known by
// its first bytes), a pipe or a device, is read here into memory as far as its headers say,
// up to the end of the unit to be read, and the library reads it there. A name that is no
// file is the library's extended syntax ("-" for standard input, ...); its plain units by
// number ("k.fits[1]", "-[1]") are read as above.
bool open_fits_input(const std::string& path, FitsGuard& g, UnpackedFits& held) {
  int status = 0;
  std::string file = path;
  long ext = 0;
  bool from_stdin = false, own_name = true;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (!numbered_unit(path, file, ext, from_stdin) || (!from_stdin && ::stat(file.c_str(), &st) != 0)) {
      library_open(path, g);
      return true;
    }
    own_name = false;
  }
  int fd = 0;
  if (!from_stdin) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ffpmsg(std::strerror(errno));
      fits_failure(FILE_NOT_OPENED, g, "opening", path);
    }
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{from_stdin ? -1 : fd};
  RawInput raw(fd);
  if (!from_stdin && S_ISREG(st.st_mode)) {
    unsigned char head[3] = {0, 0, 0};
    ssize_t got;
    do got = ::pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (packing_of(head, got > 0 ? static_cast<size_t>(got) : 0) == Packing::None) {
      // A plain file is read where it lies (read_fits checks that it holds its unit).
      if (!(own_name ? ffdkopn(&g.f, file.c_str(), READONLY, &status)
                     : ffopen(&g.f, path.c_str(), READONLY, &status)))
        return true;
      g.f = nullptr;
      // The library refuses a file cut inside a block without saying where; it is read as
      // far as its headers say below, which tells a cut file from a damaged one.
      if (status != READ_ERROR) fits_failure(status, g, "opening", path);
      ffcmsg();
      status = 0;
    }
  }
  const auto first = raw.first(3);
  if (raw.err()) {
    ffpmsg(std::strerror(raw.err()));
    fits_failure(READ_ERROR, g, "reading", path);
  }
  std::unique_ptr<Unpacker> in;
  switch (packing_of(first.first, first.second)) {
    case Packing::None: in = std::make_unique<PlainBytes>(raw); break;
    case Packing::Gzip: in = std::make_unique<GzipBytes>(raw); break;
    case Packing::Bzip2: in = std::make_unique<Bzip2Bytes>(raw); break;
    case Packing::Lzw: in = std::make_unique<LzwBytes>(raw); break;
  }
  if (hold_units(*in, ext, path, g, held) == Held::Short) return false;
  if (ffomem(&g.f, "", READONLY, &held.data, &held.size, 0, nullptr, &status)) {
    g.f = nullptr;
    fits_failure(status, g, "opening", path);
  }
  if (ext > 0 && ffmahd(g.f, static_cast<int>(ext) + 1, nullptr, &status)) fits_failure(status, g, "opening", path);
  // The library's memory reader reads whatever its reading of the header says: a header it
  // takes to declare data beyond the bytes held (one not read here as a header, or read
  // otherwise) is a file shorter than its header says.
  LONGLONG header_start = 0, data_start = 0, data_end = 0;
  if (ffghadll(g.f, &header_start, &data_start, &data_end, &status)) fits_failure(status, g, "opening", path);
  if (data_end < 0 || static_cast<unsigned long long>(data_end) > held.size) {
    g.close_quietly();
    return false;
  }
  return true;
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

// ---- The world-coordinate cards of a map read (MapSky) ----

// A keyword of the families of world-coordinate cards that a map without a grid of its own
// inherits: those of the celestial axes 1 and 2, primary and alternate (A-Z) descriptions.
bool is_sky_keyword(const std::string& k) {
  static const std::regex kSky(
      "(CTYPE|CUNIT|CNAME|CRPIX|CRVAL|CDELT|CRDER|CSYER)[12][A-Z]?|CROTA[12]|(CD|PC)[12]_[12][A-Z]?|"
      "(CD|PC)00[12]00[12]|(PV|PS)[12]_[0-9]{1,2}[A-Z]?|PROJP[0-9]|"
      "(LONPOLE|LATPOLE|EQUINOX|RADESYS|WCSNAME)[A-Z]?|EPOCH|RADECSYS|"
      "(A|B|AP|BP)_ORDER|(A|B|AP|BP)_[0-9]+_[0-9]+|(A|B|AP|BP)_DMAX");
  return std::regex_match(k, kSky);
}

// A keyword that moves pixels on the sky but cannot travel with a map's cards: distortion
// tables kept in other units of the file (CPDIS, CQDIS, DP, DQ, D2IM) and the WAT cards of
// IRAF's polynomial projections.
bool is_untransferable_keyword(const std::string& k) {
  static const std::regex kTable("(CPDIS|CQDIS|CPERR|CQERR)[0-9][A-Z]?|(DP|DQ)[0-9][A-Z]?|D2IM(DIS|EXT|ERR)[0-9]?|"
                                 "WAT[0-9]_[0-9]{3}");
  return std::regex_match(k, kTable);
}

// The axes i and j of a pixel-matrix card (PCi_j, CDi_j, PC00i00j, CD00i00j, any
// description); false for other keywords.
bool matrix_axes(const std::string& k, int& i, int& j) {
  static const std::regex kMatrix("(?:CD|PC)(?:([0-9]{1,2})_([0-9]{1,2})[A-Z]?|([0-9]{3})([0-9]{3}))");
  std::smatch m;
  if (!std::regex_match(k, m, kMatrix)) return false;
  i = std::atoi((m[1].matched ? m[1] : m[3]).str().c_str());
  j = std::atoi((m[2].matched ? m[2] : m[4]).str().c_str());
  return true;
}

// The projections whose terms are cards of the families above (their parameters are PV
// cards): those of the FITS standard and TPV.
bool known_projection(const std::string& code) {
  static const char* const kCodes[] = {"AZP", "SZP", "TAN", "STG", "SIN", "ARC", "ZPN", "ZEA", "AIR", "CYP",
                                       "CEA", "CAR", "MER", "COP", "COE", "COD", "COO", "SFL", "GLS", "PAR",
                                       "MOL", "AIT", "BON", "PCO", "TSC", "CSC", "QSC", "HPX", "XPH", "TPV"};
  for (const char* c : kCodes)
    if (code == c) return true;
  return false;
}

// Whether CTYPE1 and CTYPE2 name a celestial pair, in either order: right ascension and
// declination, or a longitude and a latitude of one system ("GLON"/"GLAT",
// "HPLN"/"HPLT"), with one projection ("-TAN"), and one distortion code after it if any
// ("-SIP").
bool celestial_pair(std::string a, std::string b) {
  if ((a.size() != 8 && (a.size() != 12 || a[8] != '-')) || a[4] != '-' || b.size() != a.size() ||
      a.compare(4, std::string::npos, b, 4) != 0)
    return false;
  a.resize(4);
  b.resize(4);
  if (a > b) std::swap(a, b);
  if (a == "DEC-" && b == "RA--") return true;
  if (a[0] == b[0] && a.compare(1, 3, "LAT") == 0 && b.compare(1, 3, "LON") == 0) return true;
  return a.compare(0, 2, b, 0, 2) == 0 && a.compare(2, 2, "LN") == 0 && b.compare(2, 2, "LT") == 0;
}

// Why the unit that the name reads does not have the pixels of its file, or "" when it has
// them or a cut of them. A name that is a file, or a unit of one, is read as it stands; a
// name in the FITS library's syntax may ask the library for a section ("k.fits[3:10,2:8]"),
// whose reference pixels the library shifts with the cut; a section that bins, skips or
// reverses pixels changes the pixel scale or orientation, and the library's adaptation of
// the cards to it is not right for every form (a rotated PC matrix, SIP terms), so such a
// unit carries none. A pixel filter keeps the pixels where they are.
std::string pixels_of_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || path.size() >= FLEN_FILENAME) return std::string();
  char type[FLEN_FILENAME], infile[FLEN_FILENAME], outfile[FLEN_FILENAME], extspec[FLEN_FILENAME],
      rowfilter[FLEN_FILENAME], binspec[FLEN_FILENAME], colspec[FLEN_FILENAME], pixfilter[FLEN_FILENAME],
      compspec[FLEN_FILENAME];
  int status = 0;
  std::vector<char> url(path.begin(), path.end());
  url.push_back('\0');
  if (ffifile2(url.data(), type, infile, outfile, extspec, rowfilter, binspec, colspec, pixfilter, compspec,
               &status)) {
    ffcmsg();
    return strformat("%s is not a plain unit of a file", path.c_str());
  }
  if (*binspec || *colspec || *compspec)
    return strformat("%s is an image that the FITS library made from a table", path.c_str());
  // The section: one range per axis, of which axes 1 and 2 must step by 1 upward.
  std::string section = rowfilter;
  for (int axis = 1; axis <= 2 && !section.empty(); ++axis) {
    const size_t comma = section.find(',');
    std::string range = section.substr(0, comma);
    section = comma == std::string::npos ? std::string() : section.substr(comma + 1);
    range.erase(std::remove(range.begin(), range.end(), ' '), range.end());
    static const std::regex kRange("(\\*|([0-9]{1,18}):([0-9]{1,18}))(:([0-9]{1,18}))?");
    std::smatch m;
    auto number = [&m](int k) { return std::strtoll(m[k].str().c_str(), nullptr, 10); };
    const bool upward = std::regex_match(range, m, kRange) && (!m[2].matched || number(2) <= number(3)) &&
                        (!m[5].matched || number(5) == 1);
    if (!upward)
      return strformat("the section %s bins, skips or reverses the pixels of its file", path.c_str());
  }
  return std::string();
}

// The world-coordinate cards of the open unit f, read from path (MapSky).
MapSky sky_of(fitsfile* f, const std::string& path) {
  MapSky sky;
  auto refuse_sky = [&sky](const std::string& why) {
    sky.cards.clear();
    sky.refused = why;
    return sky;
  };
  int status = 0, nkeys = 0, more = 0;
  if (ffghsp(f, &nkeys, &more, &status)) {
    ffcmsg();
    return refuse_sky(strformat("the header of %s could not be read", path.c_str()));
  }
  std::map<std::string, std::string> value;  // the keywords taken, with their values as written
  std::string twice;  // a keyword given again with another value
  std::string untransferable, coupled;
  bool continued = false;  // the card before was taken and its string goes on
  char card[FLEN_CARD], name[FLEN_KEYWORD];
  for (int i = 1; i <= nkeys; ++i) {
    int len = 0;
    if (ffgrec(f, i, card, &status) || ffgknm(card, name, &len, &status)) {
      ffcmsg();
      return refuse_sky(strformat("the header of %s could not be read", path.c_str()));
    }
    // Keywords are upper case; one written in lower case is the same keyword to a lenient
    // reader, and is judged as that keyword here.
    std::string k = name;
    for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A long string goes on in CONTINUE cards after its own.
    if (k == "CONTINUE") {
      if (continued) sky.cards.emplace_back(card);
      continue;
    }
    continued = false;
    // Every keyword of the families begins with one of these letters; the rest of a long
    // header (HISTORY, COMMENT, instrument cards) is passed over without a pattern match.
    if (k.empty() || std::strchr("ABCDELPRW", k[0]) == nullptr) continue;
    if (is_untransferable_keyword(k) && untransferable.empty()) untransferable = k;
    int a = 0, b = 0;
    if (matrix_axes(k, a, b) && (a > 2 || b > 2) && (a <= 2 || b <= 2) && coupled.empty()) {
      double v = 0;
      int st = 0;
      if (ffgky(f, TDOUBLE, name, &v, nullptr, &st) || v != 0.0) coupled = k;
      ffcmsg();
    }
    if (!is_sky_keyword(k)) continue;
    // A keyword given twice is read differently by different readers (the first or the
    // last); with two values the map's sky is not one place.
    char written[FLEN_VALUE] = "", comment[FLEN_COMMENT];
    int vs = 0;
    bool readable = ffpsvc(card, written, comment, &vs) == 0;
    ffcmsg();
    const auto taken = value.emplace(k, written);
    if (!taken.second) {
      if (taken.first->second != written && twice.empty()) twice = k;
      continue;
    }
    // A card goes over as it stands only in the form a header must hold: its keyword in
    // columns 1 to 8, blank-padded, and "= " after it (a reader may take others leniently),
    // printable ASCII throughout, and a value that can be read (a string closed by its quote).
    const std::string c = card;
    const bool printable =
        std::all_of(c.begin(), c.end(), [](char ch) { return ch >= ' ' && ch <= '~'; });
    // (The library reads a string without its closing quote as if it had one.)
    const size_t open = c.find_first_not_of(' ', 10);
    if (open != std::string::npos && c[open] == '\'') {
      size_t q = open + 1;
      while (q < c.size() && !(c[q] == '\'' && (q + 1 >= c.size() || c[q + 1] != '\''))) q += c[q] == '\'' ? 2 : 1;
      readable = readable && q < c.size();
    }
    if (c.size() < 10 || c.compare(0, 8, (k + "        ").substr(0, 8)) != 0 || c.compare(8, 2, "= ") != 0 ||
        !printable || !readable)
      return refuse_sky(strformat("the %s card of %s is not in the form of a FITS header", k.c_str(), path.c_str()));
    sky.cards.emplace_back(card);
    continued = c.size() > 10 && c.find("&'") != std::string::npos;
  }
  // A map with none of the cards that place its axes has no world coordinates to carry.
  static const std::regex kPlacing("(CTYPE|CRPIX|CRVAL|CDELT)[12][A-Z]?|CROTA[12]|(CD|PC)[12]_[12][A-Z]?|"
                                   "(CD|PC)00[12]00[12]|(A|B)_ORDER");
  bool placed = !untransferable.empty() || !coupled.empty();
  for (const auto& kv : value) placed = placed || std::regex_match(kv.first, kPlacing);
  if (!placed) return MapSky();
  if (!untransferable.empty())
    return refuse_sky(strformat("%s places its pixels with %s, which a map cannot carry", path.c_str(),
                                untransferable.c_str()));
  if (!twice.empty())
    return refuse_sky(strformat("%s gives %s twice, with different values", path.c_str(), twice.c_str()));
  if (!coupled.empty())
    return refuse_sky(strformat("the sky axes of %s depend on a third axis (%s)", path.c_str(), coupled.c_str()));
  auto text = [&](const char* k, std::string& out) {
    char t[FLEN_VALUE];
    int st = 0;
    if (!value.count(k) || ffgky(f, TSTRING, k, t, nullptr, &st)) {
      ffcmsg();
      return false;
    }
    out = t;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return true;
  };
  auto number = [&](const char* k, double& out) {
    int st = 0;
    if (!value.count(k) || ffgky(f, TDOUBLE, k, &out, nullptr, &st)) {
      ffcmsg();
      return false;
    }
    return std::isfinite(out);
  };
  auto incomplete = [&](const char* k) {
    return refuse_sky(strformat("the world coordinates of %s are incomplete (no usable %s)", path.c_str(), k));
  };
  std::string c1, c2;
  if (!text("CTYPE1", c1)) return incomplete("CTYPE1");
  if (!text("CTYPE2", c2)) return incomplete("CTYPE2");
  if (!celestial_pair(c1, c2))
    return refuse_sky(strformat("the axes of %s are not a celestial pair (CTYPE1 '%s', CTYPE2 '%s')", path.c_str(),
                                c1.c_str(), c2.c_str()));
  const std::string projection = c1.substr(5, 3);
  if (!known_projection(projection) || (c1.size() == 12 && c1.compare(9, 3, "SIP") != 0))
    return refuse_sky(strformat("%s uses the projection %s, whose terms a map cannot carry", path.c_str(),
                                c1.substr(5).c_str()));
  double v;
  for (const char* k : {"CRPIX1", "CRPIX2", "CRVAL1", "CRVAL2"})
    if (!number(k, v)) return incomplete(k);
  // The pixel matrix: CD (entries absent are 0), or CDELT times PC (absent: the unit
  // matrix) or a rotation by CROTA2; each in either form of its keywords.
  double m[4] = {0, 0, 0, 0};
  const char* const kCd[2][4] = {{"CD1_1", "CD1_2", "CD2_1", "CD2_2"}, {"CD001001", "CD001002", "CD002001", "CD002002"}};
  const char* const kPc[2][4] = {{"PC1_1", "PC1_2", "PC2_1", "PC2_2"}, {"PC001001", "PC001002", "PC002001", "PC002002"}};
  bool cd = false, pc = false;
  for (int form = 0; form < 2 && !cd; ++form)
    for (int k = 0; k < 4; ++k) {
      if (!value.count(kCd[form][k])) continue;
      if (!number(kCd[form][k], m[k])) return incomplete(kCd[form][k]);
      cd = true;
    }
  if (!cd) {
    double d1, d2;
    if (!number("CDELT1", d1)) return incomplete("CDELT1");
    if (!number("CDELT2", d2)) return incomplete("CDELT2");
    double p[4] = {1, 0, 0, 1};
    for (int form = 0; form < 2 && !pc; ++form)
      for (int k = 0; k < 4; ++k) {
        if (!value.count(kPc[form][k])) continue;
        if (!number(kPc[form][k], p[k])) return incomplete(kPc[form][k]);
        pc = true;
      }
    m[0] = d1 * p[0];
    m[1] = d1 * p[1];
    m[2] = d2 * p[2];
    m[3] = d2 * p[3];
  }
  const double det = m[0] * m[3] - m[1] * m[2];
  if (!std::isfinite(det) || det == 0.0)
    return refuse_sky(strformat("the pixel matrix of %s is singular", path.c_str()));
  const std::string cut = pixels_of_file(path);
  if (!cut.empty()) return refuse_sky(cut);
  return sky;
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
    if (!next_word(f, word, path)) fatal(strformat("text file %s ends before its array size", path.c_str()));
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
    if (!next_word(f, word, path)) {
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
  announce_write("text", path);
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
  announce_write("binary", path);
  const int32_t dims[2] = {nx, ny};
  std::fwrite(dims, sizeof(int32_t), 2, f);
  std::vector<float> v(static_cast<size_t>(n));
  to_file_order(a, nx, ny, v.data());
  std::fwrite(v.data(), sizeof(float), v.size(), f);
  f.commit();
}

// ---------------------------------------------------------------------------------------
// FITS files

void read_fits(const std::string& path, int& nx, int& ny, Mat& a, MapSky* sky) {
  refuse_folder(path, "could not open input file");
  UnpackedFits unpacked;  // outlives the library's handle on it
  FitsGuard g;
  int status = 0;
  const bool whole = open_fits_input(path, g, unpacked);
  qprintf("Reading array from FITS file %s\n", path.c_str());
  if (!whole) fatal(strformat("FITS file %s is shorter than its header says", path.c_str()));
  long lnx = 0, lny = 0;
  if (ffgky(g.f, TLONG, "NAXIS1", &lnx, nullptr, &status)) fits_failure(status, g, "reading", path);
  if (ffgky(g.f, TLONG, "NAXIS2", &lny, nullptr, &status)) fits_failure(status, g, "reading", path);
  const long n = check_declared_size(lnx, lny, "FITS", path);
  // The whole unit, not only the plane read, lies within the file (a plain file is opened
  // where it lies, unchecked).
  LONGLONG header_start = 0, data_start = 0, data_end = 0;
  if (ffghadll(g.f, &header_start, &data_start, &data_end, &status)) fits_failure(status, g, "reading", path);
  if (data_end < 0 || data_end > g.f->Fptr->filesize)
    fatal(strformat("FITS file %s is shorter than its header says", path.c_str()));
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
  MapSky cards;
  if (sky) cards = sky_of(g.f, path);
  fitsfile* fp = g.f;
  g.f = nullptr;
  if (ffclos(fp, &status)) fits_failure(status, g, "reading", path);
  unpacked.release();
  if (sky) *sky = std::move(cards);
  nx = static_cast<int>(lnx);
  ny = static_cast<int>(lny);
  a = std::move(m);
}

void write_fits(const std::string& path, int nx, int ny, const Mat& a, const MapSky* sky) {
  // The name is the file's name as written, never the library's syntax (a leading "!" too).
  const long n = check_output_array(nx, ny, a, path);

  // A folder in the target's place is never replaced; a device or a pipe is written where
  // it stands.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) write_failure(path, EISDIR);
  // The library makes the header, in memory: its cards are those of a 1 x 1 image given
  // the map's axes, read back before the library lays out any data. The pixels are then
  // streamed to the target a few rows at a time, so that no second copy of the map is
  // made; the target is replaced only when every byte is on disk, as any whole file's.
  WholeFile out(path, fits_file_failure);
  announce_write("FITS", path);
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

  if (WCSinfo.is_on() && WCSadapted()) {
    char ctype1[] = "RA---TAN", ctype2[] = "DEC--TAN";
    double crpix1 = WCSinfo.refx, crpix2 = WCSinfo.refy, crval1 = WCSinfo.ra, crval2 = WCSinfo.dec;
    double cd[4] = {WCSinfo.m11 / -3600.0, WCSinfo.m12 / -3600.0, WCSinfo.m21 / 3600.0, WCSinfo.m22 / 3600.0};
    for (double& c : cd) c += 0.0;  // a zero entry is written as 0, never -0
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
  } else if (WCSinfo.is_on() && sky) {
    // A map without a grid of its own: the sky of the map it was made from, card by card,
    // or none, said with the reason.
    if (sky->cards.empty() && !sky->refused.empty())
      warning(strformat("%s carries no world coordinates: %s", path.c_str(), sky->refused.c_str()));
    for (const std::string& card : sky->cards) ffprec(g.f, card.c_str(), &status);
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

bool read_array(const std::string& path, int type, int& nx, int& ny, Mat& a, MapSky* sky) {
  if (sky) sky->cards.clear();
  switch (type) {
    case kTextFile: read_text(path, nx, ny, a); return true;
    case kBinaryFile: read_bin(path, nx, ny, a); return true;
    case kFitsFile: read_fits(path, nx, ny, a, sky); return true;
    case kHdf5File: read_hdf5(path, nx, ny, a); return false;  // not reached
    default: fatal("unknown filetype in read_array()");
  }
}

bool read_finite_array(const std::string& path, int type, int& nx, int& ny, Mat& a, MapSky* sky) {
  if (!read_array(path, type, nx, ny, a, sky)) return false;
  for (int i = 1; i <= nx; ++i)
    for (int j = 1; j <= ny; ++j)
      if (!std::isfinite(a[i][j])) fatal(strformat("%s: pixel (%d, %d) is not a finite number", path.c_str(), i, j));
  return true;
}

bool write_array(const std::string& path, int type, int nx, int ny, const Mat& a, const MapSky* sky) {
  switch (type) {
    case kTextFile: write_text(path, nx, ny, a); return true;
    case kBinaryFile: write_bin(path, nx, ny, a); return true;
    case kFitsFile: write_fits(path, nx, ny, a, sky); return true;
    case kHdf5File: write_hdf5(path, nx, ny, a); return false;  // not reached
    default: fatal("unknown filetype in write_array()");
  }
}
