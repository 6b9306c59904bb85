// Simulation output files: the FITS table of mock lenses, the record files and their
// merge, and the two-step simulation over clump realisations.
#include "sim/omega.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/lens_model.h"
#include "imageplane/images.h"
#include "io/arrayfile.h"
#include "io/outfile.h"
#include "io/qvmfile.h"
#include "models/evaluator.h"
#include "numeric/constants.h"
#include "shell/commands.h"
#include "shell/fatal.h"
#include "shell/settings.h"
#include "sim/clumps.h"

OmegaWriteState TWomega;

namespace {
constexpr int kNameField = 132;

const char* const kCartesian[4] = {"E_C", "E_S", "G_C", "G_S"};
const char* const kPolar[4] = {"ELLIP", "POSANGLE", "SHEAR", "SHRANGLE"};

// Closes a FITS file on every path (the status of the close is not needed).
struct FitsFile {
  fitsfile* f = nullptr;
  ~FitsFile() {
    if (f) {
      int s = 0;
      ffclos(f, &s);
    }
  }
};

void say_line(const std::string& s) { qprintf("%s\n", s.c_str()); }

// Why an open table cannot take this run's rows (its number of lenses or coordinate word
// differ); empty when it can.
std::string table_mismatch(fitsfile* f, int N, int coord, const std::string& file) {
  int status = 0, nl = 0;
  char cw[FLEN_VALUE] = {};
  ffgky(f, TINT, "N_LENSES", &nl, nullptr, &status);
  ffgky(f, TSTRING, "COORD", cw, nullptr, &status);
  const char* want = coord == 1 ? "CARTESIAN" : "POLAR";
  if (status || nl != N || std::strcmp(cw, want) != 0)
    return strformat("FITS table of %s holds %d lenses in %s coordinates, not %d in %s: no rows written", file.c_str(),
                     nl, cw, N, want);
  return std::string();
}

// Opens the file, moves to the table and checks that it takes rows of N lenses in the given
// coordinates. A file that is no such table ends the run: with one line of report and the
// library's status, or with the ERROR of a table made for other lenses. The file is only
// read here (rows are written through a descriptor of their own): a handle open for writing
// would pad or rewrite the file's last block when it is closed, even for a table refused,
// and would hide a table cut during the run.
void open_table(FitsFile& ff, const std::string& file, const std::string& extname, int N, int coord) {
  int status = 0;
  if (ffdkopn(&ff.f, file.c_str(), READONLY, &status)) {
    ff.f = nullptr;
    say_line("Unable to open file");
    fits_file_fatal(status, 0, "opening", file);
  }
  if (ffmnhd(ff.f, BINARY_TBL, const_cast<char*>(extname.c_str()), 0, &status)) {
    say_line("Correct HDU does not exist");
    fits_file_fatal(status, 0, "opening", file);
  }
  const std::string why = table_mismatch(ff.f, N, coord, file);
  if (!why.empty()) fatal(why);
}

// A row that could not be added ends the run with the library's report naming the file and
// the status, with the system's reason when it is known.
[[noreturn]] void row_failure(const std::string& file, int status, int errnum) {
  fits_file_fatal(status ? status : WRITE_ERROR, errnum, "writing", file);
}

// The lock's report of a table file that can be neither created nor opened, as the library
// reports a table it cannot make or open.
[[noreturn]] void table_open_failure(const std::string& file, int errnum, bool creating) {
  say_line(creating ? "Unable to create FITS file" : "Unable to open file");
  fits_file_fatal(creating ? FILE_NOT_CREATED : FILE_NOT_OPENED, errnum, creating ? "creating" : "opening", file);
}

// Size of a file, -1 when it cannot be looked at.
long long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Reads n bytes at offset; false when the file holds fewer.
bool read_at(int fd, long long offset, std::string& bytes, long long n) {
  bytes.assign(static_cast<size_t>(std::max(0LL, n)), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r =
        ::pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(offset + static_cast<long long>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Writes bytes at offset; false with errno set when the system takes fewer.
bool write_at(int fd, long long offset, const std::string& bytes) {
  int failure = 0;
  return write_fully(fd, bytes.data(), bytes.size(), failure, offset) == bytes.size();
}

constexpr long long kFitsBlock = 2880;
constexpr size_t kCard = 80;

// Where a table lies in its file, read through the library without writing anything.
struct TableLayout {
  long long head = 0;        // first byte of the table's header
  long long data = 0;        // first byte of the rows
  long long end = 0;         // end of the table's last block, as its header counts the rows
  long long width = 0;       // bytes per row
  long rows = 0;             // rows the header counts
  long long count_card = 0;  // offset of the header card that holds the row count (NAXIS2)
  std::string header;        // the table's header, as in the file
  bool followed = false;     // other data follow the rows: a heap, or further extensions
};

// Reads the layout of the table of the open file f (at its HDU) from path: 0, or the
// library's status (READ_ERROR, with errnum the system's reason, for a file that cannot be
// read).
int read_layout(fitsfile* f, const std::string& path, TableLayout& t, int& errnum) {
  int status = 0;
  errnum = 0;
  LONGLONG head = 0, data = 0, end = 0, width = 0, pcount = 0;
  ffghadll(f, &head, &data, &end, &status);
  ffgnrw(f, &t.rows, &status);
  ffgkyjj(f, "NAXIS1", &width, nullptr, &status);
  ffgkyjj(f, "PCOUNT", &pcount, nullptr, &status);
  if (status) return status;
  t.head = head;
  t.data = data;
  t.end = end;
  t.width = width;
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  std::string after;
  const bool read = fd >= 0 && read_at(fd, head, t.header, data - head);
  if (read && file_size(path) > end) read_at(fd, end, after, 8);
  errnum = read ? 0 : (errno ? errno : EIO);
  if (fd >= 0) ::close(fd);
  if (!read) return READ_ERROR;
  t.followed = pcount != 0 || after == "XTENSION";
  // The row count is the fifth card of every table header; it is looked for all the same.
  t.count_card = -1;
  for (size_t k = 0; k + kCard <= t.header.size(); k += kCard)
    if (t.header.compare(k, 10, "NAXIS2  = ") == 0) {
      t.count_card = head + static_cast<long long>(k);
      break;
    }
  return t.count_card < 0 ? NO_NAXES : 0;
}

// The header card of the row count, rows in place of the count of card (its comment kept).
std::string count_card(const std::string& card, long rows, int& status) {
  char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {}, made[FLEN_CARD] = {};
  ffpsvc(const_cast<char*>(card.c_str()), value, comment, &status);
  std::snprintf(value, sizeof value, "%ld", rows);
  ffmkky("NAXIS2", value, comment, made, &status);
  std::string out(made);
  out.resize(kCard, ' ');
  return out;
}

// A table in memory with the columns of the file's table and no rows, so that a row is coded
// (byte order, widths, scaling, range checks) as the file's table declares it.
struct MemoryTable {
  void* p = nullptr;
  size_t size = 0;
  fitsfile* f = nullptr;
  ~MemoryTable() {
    if (f) {
      int s = 0;
      ffclos(f, &s);
    }
    std::free(p);
  }
  // 0 or the library's status.
  int make(const std::string& header) {
    int status = 0;
    size = static_cast<size_t>(kFitsBlock);
    p = std::malloc(size);
    if (!p) return MEMORY_ALLOCATION;
    if (ffimem(&f, &p, &size, static_cast<size_t>(kFitsBlock), std::realloc, &status)) {
      f = nullptr;
      return status;
    }
    ffcrim(f, 8, 0, nullptr, &status);
    ffcrhd(f, &status);
    for (size_t k = 0; k + kCard <= header.size() && !status; k += kCard) {
      std::string card = header.substr(k, kCard);
      if (card.compare(0, 8, "END     ") == 0) break;
      if (card.compare(0, 10, "NAXIS2  = ") == 0) card = count_card(card, 0, status);
      ffprec(f, card.c_str(), &status);
    }
    ffrdef(f, &status);
    return status;
  }
};

// What a table file held, before a row was added, where the row goes: its size, the card of
// the row count and the bytes from the end of the counted rows to the end of the block the
// new row ends in (the fill of the last block, or a row that a run left uncounted).
struct TableSnapshot {
  long long size = -1, count_card = 0, tail_start = 0;
  std::string card, tail;

  bool take(int fd, const TableLayout& t, long long new_end) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    size = static_cast<long long>(st.st_size);
    count_card = t.count_card;
    tail_start = t.data + t.rows * t.width;
    return read_at(fd, count_card, card, static_cast<long long>(kCard)) &&
           read_at(fd, tail_start, tail, std::min(size, new_end) - tail_start);
  }

  // Puts the file back as it was; false with errno set when it cannot.
  bool restore(int fd) const {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 && write_at(fd, count_card, card) &&
           write_at(fd, tail_start, tail);
  }
};

// Model header counts: components, varied parameters, clump populations of positive type.
void model_counts(int& ngal, int& nvar, int& nsub) {
  ngal = TWref.Ngal;
  nvar = nsub = 0;
  for (int i = 1; i <= ngal; ++i) {
    for (int j = 1; j <= 10; ++j)
      if (TWref.refv.nrows() >= i && TWref.refv[i][j] != 0) ++nvar;
    if (i <= TWclump.clumpdat.hi() && TWclump.clumpdat[i].type > 0) ++nsub;
  }
}
}  // namespace

int exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

// ---- FITS table ----

AppendLock lock_table(const std::string& file) { return AppendLock(file, table_open_failure); }

bool holds_no_table(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
}

void write_header_create_table(const std::string& file, const std::string& extname, int N, int M, int coord,
                               const double noise[4], double omega, double lambda, double h) {
  if (!holds_no_table(file)) {
    // A file already there that is no table of that name ends the run with the library's
    // status before any row, as a table that cannot be made does; so does a table made for
    // other lenses.
    // A table whose file holds less than its header declares (cut by a run that was killed,
    // or a header that lies) is not extended, since its missing rows would become rows of
    // zeros: it is looked at read-only first, as the library fills a file opened for writing
    // to the end its header declares when it closes it.
    {
      FitsFile look;
      int status = 0;
      LONGLONG head = 0, data = 0, end = 0;
      struct stat st;
      if (ffdkopn(&look.f, file.c_str(), READONLY, &status)) look.f = nullptr;  // reported below
      else if (ffmnhd(look.f, BINARY_TBL, const_cast<char*>(extname.c_str()), 0, &status) == 0 &&
               ffghadll(look.f, &head, &data, &end, &status) == 0 && ::stat(file.c_str(), &st) == 0 &&
               S_ISREG(st.st_mode) && static_cast<LONGLONG>(st.st_size) < end)
        fatal(strformat("FITS file %s is shorter than its header says", file.c_str()));
    }
    FitsFile ff;
    open_table(ff, file, extname, N, coord);
    // Rows are added at the end of the file, so a table followed by anything else takes none.
    TableLayout t;
    int errnum = 0;
    if (const int status = read_layout(ff.f, file, t, errnum)) {
      say_line("Unable to open file");
      fits_file_fatal(status, errnum, "opening", file);
    }
    if (t.followed) fatal(strformat("FITS table of %s is followed by other data: no rows written", file.c_str()));
    return;
  }
  // The table is made in memory and its bytes written into the file that is there (empty,
  // made by the lock, whose hold on it must stay with the name). A table that cannot be
  // made ends the run with the library's status and leaves the file empty.
  int status = 0;
  struct Memory {
    void* p = std::malloc(2880);
    size_t size = p ? 2880 : 0;
    ~Memory() { std::free(p); }
  } mem;
  FitsFile ff;  // closed before the memory it writes into goes
  if (ffimem(&ff.f, &mem.p, &mem.size, 2880, std::realloc, &status)) {
    ff.f = nullptr;
    say_line("Unable to create FITS file");
    fits_file_fatal(status, 0, "creating", file);
  }
  auto abandon = [&](const std::string& line) {
    int s = 0;
    ffclos(ff.f, &s);
    ff.f = nullptr;
    say_line(line);
    fits_file_fatal(status, 0, "creating", file);
  };
  std::vector<std::string> names, forms;
  auto col = [&](const std::string& n, const char* form) {
    names.push_back(n);
    forms.push_back(form);
  };
  col("Z_LENS", "1D");
  col("Z_SRC", "1D");
  for (int m = 1; m <= M; ++m) col(strformat("MOD_ID_%d", m), "1J");
  const char* const* suffix = coord == 1 ? kCartesian : kPolar;
  for (int i = 1; i <= N; ++i) {
    col(strformat("LENS%dNORM", i), "1D");
    col(strformat("LENS%dX", i), "1D");
    col(strformat("LENS%dY", i), "1D");
    for (int k = 0; k < 4; ++k) col(strformat("LENS%d%s", i, suffix[k]), "1D");
    col(strformat("LENS%dSRADIUS1", i), "1D");
    col(strformat("LENS%dSRADIUS2", i), "1D");
    col(strformat("LENS%dPROFILEINDEX", i), "1D");
    col(strformat("CLUMP%dID", i), "1J");
    col(strformat("CLUMP%dMASS", i), "1D");
    col(strformat("CLUMP%dDYNAMICRANGE", i), "1D");
    col(strformat("CLUMP%dPROFILEINDEX", i), "1D");
    for (int k = 1; k <= 5; ++k) col(strformat("CLUMP%dP%d", i, k), "1D");
  }
  col("SEED", "1J");
  for (int k = 1; k <= 11; ++k) col(strformat("NFWCL_%d", k), "1D");
  col("SRC_POS_X", "1D");
  col("SRC_POS_Y", "1D");
  col("DOUBLE_ID", "1J");
  col("QUAD_ID", "1J");
  for (int k = 1; k <= 4; ++k) {
    col(strformat("IMG%dX", k), "1D");
    col(strformat("IMG%dY", k), "1D");
    col(strformat("IMG%dFLUX", k), "1D");
    col(strformat("IMG%dTD", k), "1D");
  }
  std::vector<char*> tt, tf;
  for (auto& s : names) tt.push_back(&s[0]);
  for (auto& s : forms) tf.push_back(&s[0]);
  if (ffcrtb(ff.f, BINARY_TBL, 0, static_cast<int>(tt.size()), tt.data(), tf.data(), nullptr,
             const_cast<char*>(extname.c_str()), &status))
    abandon(strformat("Unable to create HDU_%d", status));
  if (ffmnhd(ff.f, BINARY_TBL, const_cast<char*>(extname.c_str()), 0, &status))
    abandon(strformat("Correct HDU does not exist_%d", status));
  double om = omega, la = lambda, hv = h, s0 = noise[0], s1 = noise[1], s2 = noise[2], s3 = noise[3];
  int nl = N;
  char cw[16];
  std::snprintf(cw, sizeof cw, "%s", coord == 1 ? "CARTESIAN" : "POLAR");
  ffpky(ff.f, TDOUBLE, "OMEGA_M", &om, "Matter density parameter", &status);
  ffpky(ff.f, TDOUBLE, "OMEGA_L", &la, "Cosmological constant", &status);
  ffuky(ff.f, TDOUBLE, "h_0", &hv, "Hubble (100) parameter today", &status);
  ffpky(ff.f, TINT, "N_LENSES", &nl, "Number of lenses", &status);
  ffpky(ff.f, TSTRING, "COORD", cw, "Coordinate system for lens parameters", &status);
  ffpky(ff.f, TDOUBLE, "SIG_LENS", &s0, "Variance in lens positions", &status);
  ffpky(ff.f, TDOUBLE, "SIG_SRC", &s1, "Variance in source positions", &status);
  ffpky(ff.f, TDOUBLE, "SIG_F", &s2, "Variance in flux", &status);
  ffpky(ff.f, TDOUBLE, "SIG_T", &s3, "Variance in time delay", &status);
  ffpdat(ff.f, &status);
  LONGLONG head = 0, data = 0, end = 0;
  ffflus(ff.f, &status);
  ffghadll(ff.f, &head, &data, &end, &status);
  if (!status && (end < 0 || static_cast<size_t>(end) > mem.size)) status = WRITE_ERROR;
  if (status) abandon("Cannot write header to HDU");
  const std::string bytes(static_cast<const char*>(mem.p), static_cast<size_t>(end));
  ffclos(ff.f, &status);
  ff.f = nullptr;
  if (status) {
    say_line("Cannot write header to HDU");
    fits_file_fatal(status, 0, "creating", file);
  }
  // The file the lock made (or, with no lock taken, a new one).
  const EndingSignalHold hold;
  bool made = false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    made = fd >= 0;
    if (fd < 0) table_open_failure(file, errno, true);
  }
  int errnum = fd < 0 ? errno : 0;
  if (fd >= 0) {
    errno = 0;
    if (!write_at(fd, 0, bytes)) errnum = errno ? errno : EIO;
    if (::close(fd) != 0 && errnum == 0) errnum = errno ? errno : EIO;
  }
  if (errnum) {
    // The file is left as it was found, empty, or removed when made here (a part that
    // cannot be taken back is no table: a later run ends on it with the library's status).
    const bool undone = fd < 0 || (made ? ::unlink(file.c_str()) : ::truncate(file.c_str(), 0)) == 0;
    (void)undone;
    say_line("Cannot write header to HDU");
    fits_file_fatal(WRITE_ERROR, errnum, "creating", file);
  }
}

void write_table(const std::string& file, const std::string& extname, int N, int coord, int model, const Mat& params,
                 const BVec<ClumpPop>& clumps, double zlens, double zsrc, double u, double v, int H, const Mat& images,
                 int ndouble, int nquad, long seed, const double nfw[11]) {
  // A row is committed whole or not at all: its bytes are written after the rows the header
  // counts, and only then does the header count it, so that a run stopped at any point (even
  // by SIGKILL) leaves a table whose every counted row is whole; at worst an uncounted row
  // after them, which the next row overwrites. The ending signals wait meanwhile.
  const EndingSignalHold hold;
  TableLayout t;
  int status = 0, errnum = 0;
  {
    FitsFile ff;
    open_table(ff, file, extname, N, coord);
    status = read_layout(ff.f, file, t, errnum);
  }
  if (status) {
    say_line(strformat("Unable to add a row to %s", file.c_str()));
    row_failure(file, status, errnum);
  }
  if (t.followed) fatal(strformat("FITS table of %s is followed by other data: no rows written", file.c_str()));
  const long row = t.rows + 1;
  MemoryTable mt;
  status = mt.make(t.header);
  if (!status) ffirow(mt.f, 0, 1, &status);
  int c = 0;
  auto putd = [&](double x) { ffpcl(mt.f, TDOUBLE, ++c, 1, 1, 1, &x, &status); };
  auto puti = [&](long x) { ffpcl(mt.f, TLONG, ++c, 1, 1, 1, &x, &status); };
  if (!status) {
    putd(zlens);
    putd(zsrc);
    puti(model);
    for (int i = 1; i <= N; ++i) {
      for (int j = 1; j <= 10; ++j) putd(params[i][j]);
      const bool has = i >= clumps.lo() && i <= clumps.hi();
      const ClumpPop* p = has ? &clumps[i] : nullptr;
      puti(p ? p->type : 0);
      putd(p ? p->m : 0);
      putd(p ? p->q : 0);
      putd(p ? p->beta : 0);
      for (int k = 0; k < 5; ++k) putd(p ? p->parms[k] : 0);
    }
    puti(seed);
    for (int k = 0; k < 11; ++k) putd(nfw[k]);
    putd(u);
    putd(v);
    puti(H <= 2 ? ndouble : 0);
    puti(H <= 2 ? 0 : nquad);
    // Image slots.
    int slot[5] = {0, 0, 0, 0, 0};
    int nslot = 0;
    const int nrows = static_cast<int>(std::min<long>(H, images.nrows()));
    if (nrows == 1) {
      slot[1] = 1, nslot = 1;
    } else if (nrows >= 2 && H <= 2) {
      const bool second = images[2][4] <= images[1][4];
      slot[1] = second ? 2 : 1;
      slot[2] = second ? 1 : 2;
      nslot = 2;
    } else if (nrows > 2) {
      const int n = std::min(nrows, 4);
      int ref = 0;
      for (int i = 1; i <= n; ++i)
        if (images[i][4] == 0) ref = i;
      if (ref == 0) {  // no image at delay 0: the earliest leads
        ref = 1;
        for (int i = 2; i <= n; ++i)
          if (images[i][4] < images[ref][4]) ref = i;
      }
      auto angle = [&](int i) {
        double a = std::atan2(images[i][2], images[i][1]);
        if (a < 0) a += 2 * kPi;
        return a;
      };
      std::vector<std::pair<double, int>> rest;
      for (int i = 1; i <= n; ++i) {
        if (i == ref) continue;
        double d = std::fmod(angle(i) - angle(ref), 2 * kPi);
        if (d < 0) d += 2 * kPi;
        rest.push_back({d, i});
      }
      std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      slot[1] = ref;
      nslot = 1;
      for (const auto& r : rest) slot[++nslot] = r.second;
    }
    for (int k = 1; k <= 4; ++k)
      for (int q = 1; q <= 4; ++q) putd(k <= nslot ? images[slot[k]][q] : kFitsMissing);
  }
  // The row's bytes, and the fill of the block it ends in.
  const long long start = t.data + t.rows * t.width;
  const long long new_end = t.data + (row * t.width + kFitsBlock - 1) / kFitsBlock * kFitsBlock;
  std::string bytes(static_cast<size_t>(new_end - start), '\0');
  if (!status) ffgtbb(mt.f, 1, 1, t.width, reinterpret_cast<unsigned char*>(&bytes[0]), &status);
  const std::string card =
      status ? std::string() : count_card(t.header.substr(static_cast<size_t>(t.count_card - t.head), kCard), row, status);
  if (status) {
    // Nothing was written: a value the table cannot hold, or a failure of the library.
    char text[FLEN_STATUS] = {};
    ffgerr(status, text);
    say_line(strformat("Unable to write row %ld of %s (%s): row removed", row, file.c_str(), text));
    row_failure(file, status, 0);
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;  // before anything is printed
    say_line("Unable to open file");
    fits_file_fatal(FILE_NOT_OPENED, err, "opening", file);
  }
  TableSnapshot before;
  if (!before.take(fd, t, new_end)) {
    errnum = errno ? errno : EIO;
    ::close(fd);
    say_line(strformat("Unable to add a row to %s", file.c_str()));
    row_failure(file, READ_ERROR, errnum);
  }
  if (before.size < t.end) {
    // Cut since the run looked at it: its counted rows (or their block) are not all there.
    ::close(fd);
    fatal(strformat("FITS file %s is shorter than its header says", file.c_str()));
  }
  errno = 0;
  const bool ok = write_at(fd, start, bytes) && write_at(fd, t.count_card, card);
  errnum = ok ? 0 : (errno ? errno : EIO);
  if (ok && before.size > new_end) {
    // Bytes after the table, which the library ignores (a row a stopped run left uncounted).
    const int ignored = ::ftruncate(fd, static_cast<off_t>(new_end));
    (void)ignored;
  }
  if (::close(fd) != 0 && errnum == 0) errnum = errno ? errno : EIO;
  if (errnum) {
    // The row is taken back, so that the table holds its earlier rows whole, and the run
    // ends: a later row would meet the same fault. A file that cannot be given back is no
    // longer a table of whole rows.
    const int back = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    const bool restored = back >= 0 && before.restore(back);
    const int why = errno ? errno : EIO;
    if (back >= 0 && ::close(back) != 0 && restored) write_failure(file, errno ? errno : EIO);
    if (!restored) write_failure(file, why);
    say_line(strformat("Unable to write row %ld of %s (%s): row removed", row, file.c_str(), std::strerror(errnum)));
    row_failure(file, WRITE_ERROR, errnum);
  }
}

// ---- record files ----

void OMEGAwrite_float(FILE* f, int bin, double x, int end) {
  if (bin == 1)
    std::fwrite(&x, sizeof x, 1, f);
  else if (bin == 2)
    std::fprintf(f, end ? " %e\n" : " %e", x);
  else
    std::fprintf(f, end ? "%f\n" : "%f,", x);
}

void OMEGAwrite_int(FILE* f, int bin, int x, int end) {
  if (bin == 1)
    std::fwrite(&x, sizeof x, 1, f);
  else if (bin == 2)
    std::fprintf(f, end ? " %d\n" : " %d", x);
  else
    std::fprintf(f, end ? "%d\n" : "%d,", x);
}

void OMEGAwrite_string(FILE* f, int bin, const std::string& s, int end) {
  if (bin == 1) {
    char buf[kNameField] = {};
    std::snprintf(buf, sizeof buf, "%s", s.c_str());
    std::fwrite(buf, 1, kNameField, f);
  } else if (bin == 2) {
    std::fprintf(f, end ? " %s\n" : " %s", s.c_str());
  } else {
    std::fprintf(f, end ? "%s\n" : "%s,", s.c_str());
  }
}

void OMEGAwrite_newline(FILE* f, int bin) {
  if (bin != 1) std::fputc('\n', f);
}

void OMEGAwrite_close() {
  OmegaWriteState& w = TWomega;
  w.OMEGAwrite_out.close();
  if (w.OMEGAwrite_fd >= 0) {
    // Every record was checked as it was written; a late report of the system still counts.
    const int fd = w.OMEGAwrite_fd;
    w.OMEGAwrite_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) write_failure(w.OMEGAwrite_name, errno);
  }
  w.OMEGAwrite_lock.release();
}

namespace {
std::string records_open_message(const OmegaWriteState& w) { return "OMEGAwrite: could not open " + w.OMEGAwrite_name; }

// A standard stream, a descriptor, a pipe or a device: what is written to it cannot be read
// back, so it is opened once for the run and takes a new record stream.
bool names_record_stream(const std::string& path) {
  if (named_descriptor(path) >= 0) return true;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// The record stream opened for appending (a standard stream, a pipe, a device).
OutFile open_record_stream(const OmegaWriteState& w) {
  const char* mode = w.OMEGAwrite_bin == 1 ? "ab" : "a";
  return OutFile(w.OMEGAwrite_name, mode, records_open_message(w));
}

// The record file opened for appending: a descriptor that takes each record with one write.
int open_record_file(const OmegaWriteState& w) {
  const int fd = ::open(w.OMEGAwrite_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) fatal(records_open_message(w) + ": " + std::strerror(errno));
  return fd;
}

// The record file's lock, refused while another run holds it. A file that can be neither
// opened nor made is reported as OMEGAwrite reports it: when it is set up (made or opened),
// or when a record opens it again (after a merge let it go).
void records_setup_failure(const std::string& path, int errnum, bool creating) {
  input_open_failure(path, (creating ? "OMEGAwrite: could not create " : "OMEGAwrite: could not open ") + path, errnum);
}
void records_reopen_failure(const std::string& path, int errnum, bool) {
  input_open_failure(path, "OMEGAwrite: could not open " + path, errnum);
}
AppendLock lock_records(const std::string& path, bool setup) {
  return AppendLock(path, setup ? records_setup_failure : records_reopen_failure);
}

// Appends bytes (a record, or the header of a file the lock made) to the record file through
// fd (closed after it when close_after). Bytes the system does not take whole (a full disk, a
// limit on the file's size) are taken back while the lock is held, so that the file ends at
// its last whole record, and the run ends with "could not write <path>: <reason>"; a
// SIGXFSZ that the limit raised is taken back with them, so that the ERROR ends the run.
// Without the lock (a file system that takes no locks) another run may have appended since,
// so nothing is cut back and the ERROR says that the file's last record is cut. The ending
// signals wait meanwhile.
void append_record(int fd, const std::string& path, const std::string& bytes, bool close_after, bool locked) {
  EndingSignalHold hold;
  int err = 0;
  const off_t start = ::lseek(fd, 0, SEEK_END);
  if (start < 0) err = errno;
  if (!err) write_fully(fd, bytes.data(), bytes.size(), err);
  if (err == EFBIG) hold.take_back_file_size_signal();
  bool back = err == 0 || (locked && start >= 0 && ::ftruncate(fd, start) == 0);
  if (close_after && ::close(fd) != 0 && !err && errno != EINTR) {
    err = errno;
    back = locked && ::truncate(path.c_str(), start) == 0;
  }
  if (!back) fatal(strformat("could not write %s: %s; its last record is cut", path.c_str(), std::strerror(err)));
  if (err) write_failure(path, err);
}

// What write puts into a stream, made in memory.
template <class Write>
std::string made_in_memory(const Write& write) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (!f) fatal("could not allocate an OMEGAwrite record");
  write(f);
  const bool made = std::ferror(f) == 0;
  const bool closed = std::fclose(f) == 0;
  std::string bytes = made && closed ? std::string(buf, len) : std::string();
  std::free(buf);
  if (!made || !closed) fatal("could not allocate an OMEGAwrite record");
  return bytes;
}

// The header of the model the records belong to.
void write_records_header(FILE* f, int b, int ngal, int nvar, int nsub) {
  OMEGAwrite_int(f, b, ngal, 0);
  OMEGAwrite_int(f, b, nvar, 0);
  OMEGAwrite_int(f, b, nsub, 0);
  OMEGAwrite_newline(f, b);
  const LensModel& m = TWref.ref[1];
  for (int i = 1; i <= ngal; ++i) {
    OMEGAwrite_string(f, b, m.names[i], 0);
    for (int j = 1; j <= 10; ++j) OMEGAwrite_float(f, b, m.p[i][j], 0);
    OMEGAwrite_newline(f, b);
  }
  for (int i = 1; i <= ngal; ++i) {
    for (int j = 1; j <= 10; ++j) OMEGAwrite_int(f, b, TWref.refv[i][j], 0);
    OMEGAwrite_newline(f, b);
  }
}

// The three counts at the head of an earlier record file, read through fd from its start;
// -1 in the first when it holds no such head.
void read_records_header(int fd, int bin, int h[3]) {
  h[0] = h[1] = h[2] = -1;
  std::string head;
  if (bin == 1) {
    if (read_at(fd, 0, head, 3 * sizeof(int))) std::memcpy(h, head.data(), 3 * sizeof(int));
    return;
  }
  char buf[512];
  ssize_t n;
  do n = ::pread(fd, buf, sizeof buf - 1, 0);
  while (n < 0 && errno == EINTR);
  buf[n > 0 ? n : 0] = '\0';
  if (std::sscanf(buf, "%d %d %d", &h[0], &h[1], &h[2]) != 3) h[0] = -1;
}

// The header of a text record file, read line by line and word by word: the three counts,
// then per component its class name and ten parameters, then per component ten vary flags. A
// line short of a word (or with one more), or a word that is not a number where one belongs,
// ends the program naming the file and the line (read value by value, a missing class name
// would shift every later value into the wrong place). fits refuses counts larger than what
// the rest of the file can hold.
template <class Fits>
void read_text_header(FILE* f, const std::string& path, const char* who, OmegaRecordFile& out, const Fits& fits) {
  int lineno = 0;
  auto line_words = [&](size_t want, const char* what) {
    ++lineno;
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, f);
    const std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    std::free(buf);
    if (n <= 0) fatal(strformat("%s: %s is not a complete record file", who, path.c_str()));
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(" \t\r\n"); at != std::string::npos;) {
      const size_t stop = line.find_first_of(" \t\r\n", at);
      words.push_back(line.substr(at, stop - at));
      at = stop == std::string::npos ? stop : line.find_first_not_of(" \t\r\n", stop);
    }
    if (words.size() != want)
      fatal(strformat("%s: line %d of %s holds %zu words, not the %zu of %s", who, lineno, path.c_str(), words.size(),
                      want, what));
    return words;
  };
  auto number = [&](const std::string& word, double& x) {
    char* stop = nullptr;
    errno = 0;
    x = std::strtod(word.c_str(), &stop);
    if (*stop != '\0' || !std::isfinite(x))
      fatal(strformat("%s: line %d of %s holds \"%s\" where a number belongs", who, lineno, path.c_str(), word.c_str()));
  };
  auto integer = [&](const std::string& word, int& k) {
    char* stop = nullptr;
    errno = 0;
    const long v = std::strtol(word.c_str(), &stop, 10);
    if (*stop != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
      fatal(strformat("%s: line %d of %s holds \"%s\" where a whole number belongs", who, lineno, path.c_str(),
                      word.c_str()));
    k = static_cast<int>(v);
  };
  const std::vector<std::string> counts = line_words(3, "the counts of components, varied parameters and clump populations");
  integer(counts[0], out.Ngal);
  integer(counts[1], out.nvar);
  integer(counts[2], out.nsub);
  if (out.Ngal < 0 || out.nvar < 0 || out.nsub < 0)
    fatal(strformat("%s: line 1 of %s holds a negative count", who, path.c_str()));
  fits(21.0 * out.Ngal + out.nvar + 8.0 * out.nsub);
  out.names.resize(static_cast<size_t>(out.Ngal));
  out.params.resize(static_cast<size_t>(out.Ngal) * 10);
  out.vary.resize(static_cast<size_t>(out.Ngal) * 10);
  for (int i = 0; i < out.Ngal; ++i) {
    const std::vector<std::string> w = line_words(11, "a component (its class name and ten parameters)");
    out.names[static_cast<size_t>(i)] = w[0];
    for (int j = 0; j < 10; ++j) number(w[static_cast<size_t>(j) + 1], out.params[static_cast<size_t>(i) * 10 + j]);
  }
  for (int i = 0; i < out.Ngal; ++i) {
    const std::vector<std::string> w = line_words(10, "a component's vary flags");
    for (int j = 0; j < 10; ++j) integer(w[static_cast<size_t>(j)], out.vary[static_cast<size_t>(i) * 10 + j]);
  }
}

// Reads the record file f (path, for the report; bin 1 binary, 2 text) from its start: the
// number of records. A file that does not end at a whole record ends the program with
// "<who>: <path> is not a complete record file".
int read_records(FILE* f, const std::string& path, int bin, bool store, OmegaRecordFile& out, const char* who) {
  out = OmegaRecordFile();
  auto rd = [&](double& x) {
    return bin == 1 ? std::fread(&x, sizeof x, 1, f) == 1 : std::fscanf(f, "%le", &x) == 1;
  };
  auto ri = [&](int& x) { return bin == 1 ? std::fread(&x, sizeof x, 1, f) == 1 : std::fscanf(f, "%d", &x) == 1; };
  auto bad = [&]() { fatal(strformat("%s: %s is not a complete record file", who, path.c_str())); };
  // Every value takes at least one byte in either format, so a count larger than the rest
  // of the file is a damaged header or record: refused before anything is sized by it.
  std::fseek(f, 0, SEEK_END);
  const long end = std::ftell(f);
  const double size = static_cast<double>(end);
  std::rewind(f);
  auto fits = [&](double items) {
    if (items > size - static_cast<double>(std::ftell(f))) bad();
  };
  // Text lines end in a newline: a file that does not may end inside its last value.
  if (bin != 1 && end > 0) {
    std::fseek(f, -1, SEEK_END);
    if (std::fgetc(f) != '\n') bad();
    std::rewind(f);
  }
  if (bin == 1) {
    if (!ri(out.Ngal) || !ri(out.nvar) || !ri(out.nsub) || out.Ngal < 0 || out.nvar < 0 || out.nsub < 0) bad();
    fits(21.0 * out.Ngal + out.nvar + 8.0 * out.nsub);
    out.names.resize(static_cast<size_t>(out.Ngal));
    out.params.resize(static_cast<size_t>(out.Ngal) * 10);
    out.vary.resize(static_cast<size_t>(out.Ngal) * 10);
    for (int i = 0; i < out.Ngal; ++i) {
      char buf[kNameField + 1] = {};
      if (std::fread(buf, 1, kNameField, f) != static_cast<size_t>(kNameField)) bad();
      out.names[static_cast<size_t>(i)] = buf;
      for (int j = 0; j < 10; ++j)
        if (!rd(out.params[static_cast<size_t>(i) * 10 + j])) bad();
    }
    for (size_t k = 0; k < out.vary.size(); ++k)
      if (!ri(out.vary[k])) bad();
  } else {
    read_text_header(f, path, who, out, fits);
  }
  // The records hold one value for each varied parameter that the header's flags mark.
  const long marked = std::count_if(out.vary.begin(), out.vary.end(), [](int v) { return v != 0; });
  if (marked != out.nvar)
    fatal(strformat("%s: the header of %s counts %d varied parameters, but its vary flags mark %ld", who, path.c_str(),
                    out.nvar, marked));
  const size_t nval = static_cast<size_t>(out.nvar + 8 * out.nsub + 3);
  int count = 0;
  for (;;) {
    OmegaRecordFile::Record r;
    r.values.resize(nval);
    // The file ends here, between records, or holds a whole record more.
    if (bin == 1) {
      const long at = std::ftell(f);
      if (std::fread(&r.values[0], sizeof(double), 1, f) != 1) {
        if (at != end) bad();
        break;
      }
    } else {
      const int got = std::fscanf(f, "%le", &r.values[0]);
      if (got == EOF) break;
      if (got != 1) bad();
    }
    for (size_t k = 1; k < nval; ++k)
      if (!rd(r.values[k])) bad();
    if (!ri(r.H) || r.H < 0) bad();
    fits(4.0 * r.H);
    r.images.resize(static_cast<size_t>(r.H) * 4);
    for (double& x : r.images)
      if (!rd(x)) bad();
    out.maxH = std::max(out.maxH, r.H);
    ++count;
    if (store) out.records.push_back(std::move(r));
  }
  return count;
}
}  // namespace

void OMEGAwrite_setup() {
  OmegaWriteState& w = TWomega;
  int ngal, nvar, nsub;
  model_counts(ngal, nvar, nsub);
  const char* kind = w.OMEGAwrite_bin == 1 ? "binary" : "text";
  const std::string& name = w.OMEGAwrite_name;
  OMEGAwrite_close();
  refuse_folder(name, "OMEGAwrite: could not open the file to append to");
  w.OMEGAwrite_Ngal = ngal;
  w.OMEGAwrite_nvar = nvar;
  w.OMEGAwrite_nsub = nsub;
  const std::string header = made_in_memory([&](FILE* f) { write_records_header(f, w.OMEGAwrite_bin, ngal, nvar, nsub); });
  if (names_record_stream(name)) {
    // Records on standard output stand alone there: what the run reports goes aside.
    if (named_descriptor(name) == 1) reports_to_standard_error();
    w.OMEGAwrite_out = open_record_stream(w);
    std::fwrite(header.data(), 1, header.size(), w.OMEGAwrite_out);
    w.OMEGAwrite_out.flush();
    qprintf("OMEGAwrite: creating %s file %s\n", kind, name.c_str());
    return;
  }
  w.OMEGAwrite_lock = lock_records(name, true);
  if (w.OMEGAwrite_lock.created()) {
    // A new file, made empty by the lock, whose hold must stay with the name: the header is
    // written into it (taken back, and the file removed, when the disk does not take it).
    const int fd = open_record_file(w);
    append_record(fd, name, header, w.OMEGAwrite_mode != 2, true);
    qprintf("OMEGAwrite: creating %s file %s\n", kind, name.c_str());
    if (w.OMEGAwrite_mode == 2) w.OMEGAwrite_fd = fd;
    return;
  }
  // An existing file is appended to after its header and its records are checked, through
  // the one handle that then takes the records of a stream kept open.
  const int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) input_open_failure(name, records_open_message(w), errno);
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held{fd};
  int h[3];
  read_records_header(fd, w.OMEGAwrite_bin, h);
  if (h[0] < 0) fatal(strformat("OMEGAwrite: %s is not a complete record file", name.c_str()));  // no whole header
  if (h[0] != ngal) fatal("OMEGAwrite: number of galaxies has changed since setup");
  if (h[1] != nvar) fatal("OMEGAwrite: number of variable parameters has changed since setup");
  if (h[2] != nsub) fatal("OMEGAwrite: number of substructure components has changed since setup");
  // A file whose last record was cut (a full disk) would join the next record to the cut.
  const int copy = ::dup(fd);
  FileHandle in(copy >= 0 ? ::fdopen(copy, "rb") : nullptr);
  if (!in) {
    const int err = errno;
    if (copy >= 0) ::close(copy);
    input_open_failure(name, records_open_message(w), err);
  }
  OmegaRecordFile rf;
  read_records(in, name, w.OMEGAwrite_bin, false, rf, "OMEGAwrite");
  qprintf("OMEGAwrite: appending %s file %s\n", kind, name.c_str());
  if (w.OMEGAwrite_mode == 2) std::swap(w.OMEGAwrite_fd, held.fd);
}

void OMEGAwrite_mock(int H, const Mat& images, double u, double v, double flux) {
  OmegaWriteState& w = TWomega;
  if (w.OMEGAwrite_mode <= 0) return;
  // The record is made whole in memory and written at once.
  const int b = w.OMEGAwrite_bin;
  const LensModel& m = TWref.ref[1];
  const int ngal = TWref.Ngal;
  const std::string record = made_in_memory([&](FILE* f) {
    if (w.OMEGAwrite_nvar > 0)
      for (int i = 1; i <= ngal; ++i) {
        for (int j = 1; j <= 10; ++j)
          if (TWref.refv[i][j] != 0) OMEGAwrite_float(f, b, m.p[i][j], 0);
        OMEGAwrite_newline(f, b);
      }
    for (int i = 1; i <= ngal && i <= TWclump.clumpdat.hi(); ++i) {
      const ClumpPop& p = TWclump.clumpdat[i];
      if (p.type <= 0) continue;
      OMEGAwrite_float(f, b, p.m, 0);
      OMEGAwrite_float(f, b, p.q, 0);
      OMEGAwrite_float(f, b, p.beta, 0);
      for (double x : p.parms) OMEGAwrite_float(f, b, x, 0);
      OMEGAwrite_newline(f, b);
    }
    OMEGAwrite_float(f, b, u, 0);
    OMEGAwrite_float(f, b, v, 0);
    OMEGAwrite_float(f, b, flux, 0);
    OMEGAwrite_int(f, b, H, 0);
    OMEGAwrite_newline(f, b);
    for (int k = 1; k <= H; ++k) {
      for (int q = 1; q <= 4; ++q) OMEGAwrite_float(f, b, images[k][q], 0);
      OMEGAwrite_newline(f, b);
    }
  });
  // A stream (standard output, a pipe, a device) stays open for the run; a mode-2 stream that
  // a merge has closed is opened again, its lock taken again; in mode 1 the file is opened
  // only around the record.
  if (w.OMEGAwrite_out || names_record_stream(w.OMEGAwrite_name)) {
    if (!w.OMEGAwrite_out) w.OMEGAwrite_out = open_record_stream(w);
    std::fwrite(record.data(), 1, record.size(), w.OMEGAwrite_out);
    w.OMEGAwrite_out.flush();
    return;
  }
  if (!w.OMEGAwrite_lock.held()) w.OMEGAwrite_lock = lock_records(w.OMEGAwrite_name, false);
  const bool locked = w.OMEGAwrite_lock.locked();
  if (w.OMEGAwrite_mode == 2) {
    if (w.OMEGAwrite_fd < 0) w.OMEGAwrite_fd = open_record_file(w);
    append_record(w.OMEGAwrite_fd, w.OMEGAwrite_name, record, false, locked);
  } else {
    append_record(open_record_file(w), w.OMEGAwrite_name, record, true, locked);
  }
}

void OMEGAwrite(const WordArray& words) {
  const int nw = words.own_count();
  require_model();
  int bin = 1, mode = 1;
  if (nw > 2) {
    if (words[2] == "binary")
      bin = 1;
    else if (words[2] == "text")
      bin = 2;
    else
      fatal("unknown format in OMEGAwrite");
  }
  if (nw > 3) {
    mode = words.finite_int(3, words[0]);
    if (mode != 1 && mode != 2) fatal("invalid mode in OMEGAwrite");
  }
  OMEGAwrite_close();
  TWomega.OMEGAwrite_name = words[1];  // kept whole: a name the system refuses ends the run
  TWomega.OMEGAwrite_bin = bin;
  TWomega.OMEGAwrite_mode = mode;
  OMEGAwrite_setup();
}

// ---- merging ----

int OMEGAmerge_read(const std::string& path, int bin, bool store, OmegaRecordFile& out) {
  FILE* f = open_input_file(path, bin == 1 ? "rb" : "r", "OMEGAmerge: could not open file to read");
  if (!f) input_open_failure(path, "OMEGAmerge: file to read does not exist", errno);
  FileHandle guard(f);
  return read_records(f, path, bin, store, out, "OMEGAmerge");
}

void OMEGAmerge(const WordArray& words) {
  const int nw = words.own_count();
  const std::string listname = words[1], outname = words[2], outtype = words[3];
  const int Nmin = nw > 4 ? words.signed_count(4, "minimum number of images") : 0;
  int Nmax = nw > 5 ? words.signed_count(5, "maximum number of images") : 0;
  std::vector<std::string> files;
  int inbin = 0;
  {
    FileHandle fl(QVMfopen(listname, "r", "could not open filelist in OMEGAmerge"));
    WordArray w;
    if (myread(fl, w) == 0) fatal("unknown format for input files in OMEGAmerge");
    const long nfiles = w.integer(0);
    if (w[1] == "binary")
      inbin = 1;
    else if (w[1] == "text")
      inbin = 2;
    else
      fatal("unknown format for input files in OMEGAmerge");
    for (long k = 0; k < nfiles; ++k) {
      if (myread(fl, w) == 0) fatal(strformat("OMEGAmerge: %s names fewer files than it says", listname.c_str()));
      files.push_back(w[0]);
    }
  }
  qprintf("OMEGAmerge: scanning input files:\n");
  int maxH = 0;
  OmegaRecordFile first;
  for (size_t k = 0; k < files.size(); ++k) {
    OmegaRecordFile rf;
    const int n = OMEGAmerge_read(files[k], inbin, false, rf);
    qprintf("file %s lenses %d\n", files[k].c_str(), n);
    if (k == 0)
      first = rf;
    else if (rf.Ngal != first.Ngal || rf.nvar != first.nvar || rf.nsub != first.nsub)
      fatal(strformat("OMEGAmerge: header of %s differs from that of %s", files[k].c_str(), files[0].c_str()));
    maxH = std::max(maxH, rf.maxH);
  }
  if (Nmax == 0) Nmax = maxH;
  if (TWomega.OMEGAwrite_out || TWomega.OMEGAwrite_fd >= 0) {
    qprintf("OMEGAmerge note: closing OMEGAwrite file before writing to %s\n", outname.c_str());
    OMEGAwrite_close();
  }
  int ob;
  if (outtype == "binary")
    ob = 1;
  else if (outtype == "text")
    ob = 2;
  else if (outtype == "csv")
    ob = 3;
  else
    fatal("unknown format for output file in OMEGAmerge");
  WholeFile fo(outname, "could not open output file", true);
  for (const std::string& file : files) {
    OmegaRecordFile rf;
    OMEGAmerge_read(file, inbin, true, rf);
    for (const auto& r : rf.records) {
      if (r.H < Nmin || r.H > Nmax) continue;
      for (double x : r.values) OMEGAwrite_float(fo, ob, x, 0);
      OMEGAwrite_int(fo, ob, r.H, 0);
      for (int j = 0; j < Nmax; ++j)
        for (int q = 0; q < 4; ++q)
          OMEGAwrite_float(fo, ob, j < r.H ? r.images[static_cast<size_t>(j) * 4 + q] : 0.0, 0);
      OMEGAwrite_newline(fo, ob);
    }
  }
  fo.commit();
  qprintf("OMEGAmerge header information:\n");
  int c = 0;
  for (int i = 0; i < first.Ngal; ++i)
    for (int j = 0; j < 10; ++j)
      if (first.vary[static_cast<size_t>(i) * 10 + j] != 0) qprintf("Column %2d: gal%dp%d\n", ++c, i + 1, j + 1);
  for (int i = 1; i <= first.nsub; ++i) {
    qprintf("Column %2d: sub%dmbar\n", ++c, i);
    qprintf("Column %2d: sub%dq\n", ++c, i);
    qprintf("Column %2d: sub%dbeta\n", ++c, i);
    for (int k = 0; k < 5; ++k) qprintf("Column %2d: sub%dp%d\n", ++c, i, k);
  }
  qprintf("Column %2d: usrc\n", ++c);
  qprintf("Column %2d: vsrc\n", ++c);
  qprintf("Column %2d: fsrc\n", ++c);
  qprintf("Column %2d: Nimg\n", ++c);
  for (int j = 1; j <= Nmax; ++j) {
    qprintf("Column %2d: img%dx\n", ++c, j);
    qprintf("Column %2d: img%dy\n", ++c, j);
    qprintf("Column %2d: img%df\n", ++c, j);
    qprintf("Column %2d: img%dtd\n", ++c, j);
  }
}

// ---- two-step simulation ----

void OMEGAstep1(const WordArray& words) {
  const int nw = words.own_count();
  require_model();
  const double u = words.finite(1, words[0]), v = words.finite(2, words[0]);
  const long N = words.signed_count(3, "number of realisations");
  const std::string base = words[4];
  const double Rcut = nw > 5 ? words.finite(5, words[0]) : 0.0;
  const double gridsize = nw > 6 ? words.finite(6, words[0]) : 0.0;
  const long ngrid = nw > 7 ? words.signed_count(7, "number of grid points") : 0;
  RandomStream Nseed(settings.seed), rseed(settings.seed), gseed(settings.seed);
  OutFile fimg(base + "-img.dat", "w", "could not open OMEGAstep1 output file", true);
  ClumpState& cs = TWclump;
  struct Clear {
    ~Clear() {
      TWclump.OMEGAarr[0] = 0;
      TWclump.OMEGAout = nullptr;
    }
  } clear;
  int n = 0;
  Mat list;
  for (long s = 1; s <= N; ++s) {
    qprintf("Step %ld/%ld\n", s, N);
    do_drawclumps(Nseed, rseed, gseed);
    find_img(n, list, u, v);
    pot2tdel(n, list, settings.tshift == 1, u, v);
    std::fprintf(fimg, "\n%ld # iran\n%d # number of images\n", s, n);
    for (int k = 1; k <= n; ++k)
      std::fprintf(fimg, "%13.6e %13.6e %13.6e %13.6e\n", list[k][1], list[k][2], list[k][3], list[k][4]);
    fimg.flush();
    for (int k = 1; k <= n; ++k) {
      const double x = list[k][1], y = list[k][2];
      WholeFile fm(strformat("%s-ran%ld-mod%d.dat", base.c_str(), s, k), "could not open OMEGAstep1 model file", true);
      std::fprintf(fm, "set shrcoords = 1\n");
      std::fprintf(fm, "# ptimg %e %e\n", x, y);
      if (gridsize > 0 && ngrid > 0)
        std::fprintf(fm, "maingrid 1 %e %e %ld %e %e %ld\n", x - gridsize / 2, x + gridsize / 2, ngrid,
                     y - gridsize / 2, y + gridsize / 2, ngrid);
      // The clump lines are held until their number, which the setlens line needs, is known.
      FileHandle held(std::tmpfile());
      if (!held) fatal("could not open OMEGAstep1 scratch file");
      cs.OMEGAarr[0] = Rcut + 1;
      cs.OMEGAarr[4] = 0;
      cs.OMEGAout = held;
      double phi, px, py, pxx, pyy, pxy, pyx;
      potdefmag(x, y, phi, px, py, pxx, pyy, pxy, pyx);
      cs.OMEGAout = nullptr;
      cs.OMEGAarr[0] = 0;
      const int count = static_cast<int>(cs.OMEGAarr[4] + 0.5);
      std::fprintf(fm, "setlens %.0f 1\n", static_cast<double>(count + 1));
      // Clump lines lost on the way to the scratch file would leave the model short of them.
      errno = 0;
      if (std::fflush(held) != 0 || std::ferror(held)) write_failure("OMEGAstep1 scratch file", errno ? errno : EIO);
      std::rewind(held);
      char buf[4096];
      size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, held)) > 0) std::fwrite(buf, 1, got, fm);
      std::fprintf(fm, "convrg %e %e %e 0 0 %e %e 0 0 0\n", 0.5 * (pxx + pyy), x, y, 0.5 * (pxx - pyy), pxy);
      for (int i = 0; i <= count; ++i) std::fprintf(fm, "  0 0 0 0 0 0 0 0 0 0\n");
      std::fprintf(fm, "# shifted source %e %e\n", u + px, v + py);
      std::fprintf(fm, "# potential reference %e\n", phi);
      std::fprintf(fm, "OMEGAstep2 %e %e %e %e %e\n", u, v, u + px, v + py, phi);
      fm.commit();
    }
  }
  fimg.close();
}

void OMEGAstep2(const WordArray& words) {
  const int nw = words.own_count();
  require_model();
  const double u = words.finite(1, words[0]), v = words.finite(2, words[0]), us = words.finite(3, words[0]), vs = words.finite(4, words[0]), phiref = words.finite(5, words[0]);
  WholeFile fown;
  FILE* f = QVMstdout;
  if (nw > 6) {
    fown = WholeFile(words[6], "could not open OMEGAstep2 output file", true);
    f = fown;
  } else {
    qprintf("OMEGAstep2 results:\n");
  }
  int n = 0;
  Mat list;
  find_img(n, list, us, vs);
  const double g = std::fabs(settings.tscale - 1.0) > 0.001 ? settings.tscale / settings.hval : 1.0;
  std::fprintf(f, "%13.6e %13.6e  %13.6e %13.6e # source\n", u, v, us, vs);
  if (settings.plotmode == 2) std::fprintf(f, "\n\n");
  std::fprintf(f, "# %d images:  x  y  mag  tdel\n", n);
  for (int k = 1; k <= n; ++k) {
    const double dx = list[k][1] - u, dy = list[k][2] - v;
    const double t = (0.5 * (dx * dx + dy * dy) - (phiref + list[k][4])) * g;
    std::fprintf(f, "%13.6e %13.6e %13.6e %13.6e\n", list[k][1], list[k][2], list[k][3], t);
  }
  flush_record(f);
  fown.commit();
}

