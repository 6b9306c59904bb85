// Checked output files: whole files written under a temporary name and renamed, and
// appended streams whose every write and flush is checked.
#include "io/outfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/fatal.h"

namespace {

WholeFileFault injected_step = WholeFileFault::None;
int injected_errno = 0;

// Consumes the injected fault when it is the given step: sets errno and returns true.
bool injected(WholeFileFault step) {
  if (injected_step != step) return false;
  injected_step = WholeFileFault::None;
  errno = injected_errno;
  return true;
}

// The signals that end the program after its temporaries are removed: an interrupt, a
// request to end, a closed terminal or a dropped login, a quit from the keyboard, the
// limits on CPU time and on the size of a file (a write past it raises SIGXFSZ), and a
// reader of the reports on standard output that has left (a write to a file a command names
// never raises SIGPIPE: see write_to_pipe).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, SIGPIPE};

// Temporaries not yet renamed or removed. Their names are kept in a fixed table of C
// strings, so that a handler of an ending signal can remove them before the program dies
// by the signal; the exit path removes them too.
constexpr int kTemporarySlots = 64;
struct TemporarySlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a live temporary
  char name[PATH_MAX];
};
TemporarySlot temporary_slots[kTemporarySlots];

// Temporaries beyond the table (a program holding that many at once): removed at exit only.
std::vector<std::string>& extra_temporaries() {
  static auto* extra = new std::vector<std::string>();
  return *extra;
}

// Files that an AppendLock made and holds: the descriptor held and the file itself (the
// one a link at the locked name leads to), so that a handler of an ending signal can remove
// such a file when it is still the empty file the lock made, as the lock's release does.
constexpr int kLockSlots = 8;
struct LockSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a file made by a lock held
  int fd = -1;
  char name[PATH_MAX];
};
LockSlot lock_slots[kLockSlots];

void remove_empty_lock_files() {
  for (LockSlot& s : lock_slots) {
    if (s.state.load() != 2) continue;
    struct stat held, named;
    if (::fstat(s.fd, &held) == 0 && held.st_size == 0 && ::stat(s.name, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      ::unlink(s.name);
  }
}

void remove_live_temporaries() {
  for (TemporarySlot& s : temporary_slots)
    if (s.state.load() == 2) ::unlink(s.name);
  remove_empty_lock_files();
}

extern "C" void remove_temporaries_and_die(int sig) {
  const int saved = errno;
  remove_live_temporaries();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, as the handler returns
  errno = saved;
}

// On the first temporary: the exit path and the ending signals remove the live ones. A
// signal the program was started to ignore (as under nohup) stays ignored.
void watch_temporaries() {
  static const bool watched = [] {
    std::atexit([] {
      remove_live_temporaries();
      for (const std::string& t : extra_temporaries()) ::unlink(t.c_str());
    });
    for (const int sig : kEndingSignals) {
      struct sigaction old;
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = remove_temporaries_and_die;
      sigemptyset(&sa.sa_mask);
      for (const int other : kEndingSignals) sigaddset(&sa.sa_mask, other);
      ::sigaction(sig, &sa, nullptr);
    }
    return true;
  }();
  (void)watched;
}

void remember_temporary(const std::string& tmp) {
  watch_temporaries();
  if (tmp.size() < PATH_MAX) {
    for (TemporarySlot& s : temporary_slots) {
      int expected = 0;
      if (!s.state.compare_exchange_strong(expected, 1)) continue;
      std::memcpy(s.name, tmp.c_str(), tmp.size() + 1);
      s.state.store(2);
      return;
    }
  }
  extra_temporaries().push_back(tmp);
}

// Records the file a lock made (file: the file itself) for the ending signals.
void remember_lock_file(int fd, const std::string& file) {
  watch_temporaries();
  if (file.size() >= PATH_MAX) return;
  for (LockSlot& s : lock_slots) {
    int expected = 0;
    if (!s.state.compare_exchange_strong(expected, 1)) continue;
    s.fd = fd;
    std::memcpy(s.name, file.c_str(), file.size() + 1);
    s.state.store(2);
    return;
  }
}

void forget_lock_file(int fd) {
  for (LockSlot& s : lock_slots)
    if (s.state.load() == 2 && s.fd == fd) {
      s.state.store(0);
      return;
    }
}

void forget_temporary(const std::string& tmp) {
  for (TemporarySlot& s : temporary_slots)
    if (s.state.load() == 2 && tmp == s.name) {
      s.state.store(0);
      return;
    }
  auto& extra = extra_temporaries();
  extra.erase(std::remove(extra.begin(), extra.end(), tmp), extra.end());
}

// Creates the temporary from its template and records it, with the ending signals held back
// meanwhile, so that no interruption leaves it unrecorded. -1 with errno set on failure.
int make_temporary(std::string& tmp) {
  watch_temporaries();
  sigset_t block, old;
  sigemptyset(&block);
  for (const int sig : kEndingSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const int fd = ::mkstemp(tmp.data());
  const int err = errno;
  if (fd >= 0) remember_temporary(tmp);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return fd;
}

// The hidden temporary for target: ".<name>.tmpXXXXXX" beside it, or ".tmpXXXXXX" when that
// name would pass the folder's limit on names or paths. Empty, with errno ENAMETOOLONG, when
// the target's own name passes them, so that such a name is refused before anything is written.
std::string temporary_template(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = "." + name + ".tmpXXXXXX";
  long name_max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && (static_cast<long>(name.size()) > name_max || target.size() >= PATH_MAX)) {
    errno = ENAMETOOLONG;
    return std::string();
  }
  if (name_max <= 0) name_max = NAME_MAX;
  if (static_cast<long>(tmp.size()) > name_max || dir.size() + tmp.size() >= PATH_MAX) tmp = ".tmpXXXXXX";
  return dir + tmp;
}

// The file that path leads to through symbolic links, also when the last link dangles (a
// relative link is read from the link's folder). False with errno set on a loop of links.
bool follow_links(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (hops == 40) {
      errno = ELOOP;
      return false;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
    if (n < 0) return true;
    const std::string link(buf, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
  }
}

}  // namespace

int named_descriptor(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0) continue;
    const std::string num = path.substr(n);
    if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos) break;
    return std::atoi(num.c_str());
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  for (const int fd : {1, 2}) {
    struct stat s;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &s) == 0 && s.st_dev == st.st_dev &&
        s.st_ino == st.st_ino)
      return fd;
  }
  return -1;
}

namespace {

// A duplicate of descriptor fd for writing, after the program's standard output has been
// flushed; -1 with errno EBADF when fd is closed or open for reading only.
int duplicate_for_writing(int fd) {
  std::fflush(QVMstdout);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

[[noreturn]] void open_failure(const std::string& path, const std::string& message, int errnum) {
  if (message.empty()) write_failure(path, errnum);
  const bool named = message.size() >= path.size() && message.compare(message.size() - path.size(), path.size(), path) == 0;
  if (named) fatal(strformat("%s: %s", message.c_str(), std::strerror(errnum)));
  fatal(strformat("%s: %s: %s", message.c_str(), path.c_str(), std::strerror(errnum)));
}

// The system side of a checked stream: every byte written reaches the file through here,
// so the reason for the first refused write is kept whoever flushed the stream.
struct StreamCookie {
  int fd;
  int failure = 0;            // errno of the first write the system refused
  ByteTally* tally = nullptr;  // counts what reached the file, when asked to
  bool shared = false;         // a descriptor the program's standard output may share
  bool truncate_first = false;  // a file written in place: emptied by the first write
  bool in_place = false;        // a file written over its old contents: a failure cuts it
  bool pipe = false;            // a pipe or a socket, whose reader may leave
  WholeFile::FailureReport report = nullptr;  // the writer's own report of a failure
};

// A pipe whose reader left while the C library wrote into it, kept for the failure raised
// outside the library (see defer_broken_pipe).
struct BrokenPipe {
  bool kept = false;
  std::string path;
  bool in_place = false;
  WholeFile::FailureReport report = nullptr;
};
BrokenPipe& broken_pipe() {
  static auto* b = new BrokenPipe();
  return *b;
}

// Ends the program on a failed write of the file at path: through the writer's own report
// when it has one, and saying so when the failure has cut a file written in place.
// A reader that has left a file the command names ends the run with its ERROR on standard
// error, after what was reported before it: the reports' own destination may be that reader.
void report_broken_pipe_aside(int errnum) {
  if (errnum != EPIPE || QVMstdout == stderr) return;
  std::fflush(QVMstdout);
  QVMstdout = stderr;
}

[[noreturn]] void fail_writing(const std::string& path, int errnum, bool cut, WholeFile::FailureReport report) {
  if (errnum == EPIPE) broken_pipe().kept = false;  // raised here, once
  report_broken_pipe_aside(errnum);
  if (report) report(path, errnum, false, cut);
  fatal(strformat("could not write %s: %s", path.c_str(), write_reason(errnum, cut).c_str()));
}

// Empties a file written in place before its new contents; false with the reason kept.
bool truncate_pending(StreamCookie* c) {
  if (!c->truncate_first) return true;
  c->truncate_first = false;
  if (::ftruncate(c->fd, 0) == 0) return true;
  c->failure = errno;
  return false;
}

// Writes to a pipe or a socket with SIGPIPE held back, so that a reader that has left fails
// the write with EPIPE, as any refused write of the file, instead of ending the program; the
// SIGPIPE the write raised is taken back (one already waiting stays).
size_t write_to_pipe(int fd, const char* buf, size_t n, int& failure) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const bool waiting = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  const size_t done = write_fully(fd, buf, n, err);
  if (err == EPIPE && !waiting) {
    const struct timespec now = {0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err && !failure) failure = err;
  if (err) errno = err;
  return done;
}

void defer_broken_pipe(const StreamCookie* c);

ssize_t cookie_write(void* cookie, const char* buf, size_t n) {
  auto* c = static_cast<StreamCookie*>(cookie);
  if (c->pipe && c->failure == EPIPE) {  // the reader has gone: nothing more is sent
    errno = EPIPE;
    return 0;
  }
  if (c->shared) std::fflush(QVMstdout);  // what the program printed before goes first
  if (!truncate_pending(c)) {
    errno = c->failure;
    return 0;
  }
  const size_t done = c->pipe ? write_to_pipe(c->fd, buf, n, c->failure) : write_fully(c->fd, buf, n, c->failure);
  if (c->tally) c->tally->add(buf, done);
  if (c->pipe && c->failure == EPIPE) defer_broken_pipe(c);
  return static_cast<ssize_t>(done);  // short (0 with errno set) on a failure
}

int cookie_close(void* cookie) {
  auto* c = static_cast<StreamCookie*>(cookie);
  const int r = ::close(c->fd);
  delete c;
  return r;
}

struct OpenStream {
  FILE* f;
  std::string path;
  StreamCookie* cookie;
};

// The open checked streams, for flush_record and for the reasons of failures.
std::vector<OpenStream>& open_streams() {
  // Never destroyed: files held by static objects close after the other statics have gone.
  static auto* streams = new std::vector<OpenStream>();
  return *streams;
}

// A checked stream over fd (which it owns from now on), known by path; null with errno set
// when the stream cannot be made.
FILE* open_stream(int fd, const std::string& path, ByteTally* tally, bool shared = false,
                  WholeFile::FailureReport report = nullptr) {
  auto* cookie = new StreamCookie{fd, 0, tally, shared};
  cookie->report = report;
  struct stat st;
  cookie->pipe = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  FILE* f = ::fopencookie(cookie, "w", cookie_io_functions_t{nullptr, cookie_write, nullptr, cookie_close});
  if (!f) {
    const int err = errno;
    ::close(fd);
    delete cookie;
    errno = err;
    return nullptr;
  }
  open_streams().push_back({f, path, cookie});
  return f;
}

const OpenStream* find_stream(FILE* f) {
  for (const OpenStream& s : open_streams())
    if (s.f == f) return &s;
  return nullptr;
}

// A reader that has left a pipe the command writes ends the run as the failed write of that
// file. The C library is inside its own writing of the stream here, so the run is not ended
// from here (no exit, no exception through the library): the failure is kept, and raised
// once, at the stream's next checked flush or close, or when the command ends, whichever
// comes first. The file is kept by name, since the stream may be gone by then.
void raise_broken_pipe() {
  BrokenPipe& b = broken_pipe();
  if (!b.kept) return;
  b.kept = false;
  fail_writing(b.path, EPIPE, b.in_place, b.report);
}

void defer_broken_pipe(const StreamCookie* c) {
  BrokenPipe& b = broken_pipe();
  if (b.kept) return;
  b.kept = true;
  b.path = "output file";
  for (const OpenStream& s : open_streams())
    if (s.cookie == c) b.path = s.path;
  b.in_place = c->in_place;
  b.report = c->report;
  defer_failure(raise_broken_pipe);
}

// The system's reason for a failure of f found as err.
int reason_of(FILE* f, int err) {
  const OpenStream* s = find_stream(f);
  return s && s->cookie->failure ? s->cookie->failure : err;
}

int close_stream(FILE* f) {
  auto& v = open_streams();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].f == f) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  return std::fclose(f);
}

// Opens path for writing as fopen would with mode ("w..." or "a..."); -1 with errno set on
// failure.
int open_for_writing(const std::string& path, const char* mode) {
  const int how = mode[0] == 'a' ? O_APPEND : O_TRUNC;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0666);
}

// A checked stream on path opened with mode, or, when path names a descriptor, on a
// duplicate of it (never truncated; *named is set then). Null with errno set on failure.
FILE* open_record_stream(const std::string& path, const char* mode, ByteTally* tally, bool* named) {
  const int desc = named_descriptor(path);
  *named = desc >= 0;
  const int fd = desc >= 0 ? duplicate_for_writing(desc) : open_for_writing(path, mode);
  return fd >= 0 ? open_stream(fd, path, tally, desc >= 0) : nullptr;
}

// The permissions a new file gets from fopen: 0666 less the umask.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The stream's state after all its writes: 0, or the errno of the failure.
int flush_error(FILE* f) {
  errno = 0;
  if (std::fflush(f) != 0) return errno ? errno : EIO;
  return std::ferror(f) ? EIO : 0;
}

// Whether the folder would refuse to have target (whose status is st) replaced: another
// user's file in a folder with the sticky bit that this user does not own either.
bool rename_refused(const std::string& target, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (me == 0 || st.st_uid == me) return false;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat d;
  return ::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) != 0 && d.st_uid != me;
}

}  // namespace

ByteTally tally_of(FILE* f) {
  ByteTally t;
  std::rewind(f);
  char buf[1 << 15];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) t.add(buf, n);
  std::rewind(f);
  return t;
}

void flush_record(FILE* f) {
  if (f == QVMstdout) {
    flush_output();
    return;
  }
  if (const int err = flush_error(f)) {
    const OpenStream* s = find_stream(f);
    if (!s) write_failure("output file", err);
    fail_writing(s->path, reason_of(f, err), s->cookie->in_place, s->cookie->report);
  }
}

void write_failure(const std::string& path, int errnum) { fail_writing(path, errnum, false, nullptr); }

std::string write_reason(int errnum, bool cut) {
  std::string reason = std::strerror(errnum);
  if (cut) reason += "; it was written in place and is cut";
  return reason;
}

OutFile open_trace(const std::string& path, bool announce) {
  static std::vector<std::string> refused;
  bool named;
  FILE* f = open_record_stream(path, "w", nullptr, &named);
  if (!f) {
    if (std::find(refused.begin(), refused.end(), path) == refused.end()) {
      refused.push_back(path);
      warning(strformat("could not open %s: %s; going on without it", path.c_str(), std::strerror(errno)));
    }
    return OutFile();
  }
  if (announce) qprintf("Opened output file: %s\n", path.c_str());
  return OutFile(f, path);
}

AppendLock::AppendLock(const std::string& path, OpenFailure open_failure) : path_(path) {
  // An ending signal waits until a file made here is recorded for its removal.
  const EndingSignalHold hold;
  // The file made here, recorded so that an ending signal removes it while it is empty.
  auto record = [&] {
    if (!created_) return;
    struct stat link;
    char real[PATH_MAX];
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) remember_lock_file(fd_, path);
    else if (::realpath(path.c_str(), real)) remember_lock_file(fd_, real);
  };
  for (;;) {
    created_ = false;
    bool creating = false;
    // Never waits: a FIFO, or a device whose open would wait, is opened at once (and a
    // FIFO then refused below).
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0 && errno == ENOENT) {
      creating = true;
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ < 0 && errno == EEXIST) {
        struct stat link;
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) continue;  // made meanwhile: open that
        // A link to no file: the file it names is made, as a written file's is.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
      }
      created_ = fd_ >= 0;
    }
    if (fd_ < 0) {
      const int err = errno;
      struct stat st;
      if (!creating) creating = ::stat(path.c_str(), &st) != 0;  // a name too long, a closed folder
      if (open_failure) open_failure(path, err, creating);
      fatal(strformat("could not open %s: %s", path.c_str(), std::strerror(err)));
    }
    // What is appended to is read back and added to where it stands: a FIFO holds nothing
    // to read back (its reading would take another program's data) and cannot be added to.
    struct stat kind;
    if (::fstat(fd_, &kind) == 0 && S_ISFIFO(kind.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      created_ = false;
      fatal(strformat("%s is a FIFO, which cannot be appended to", path.c_str()));
    }
    locked_ = false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        ::close(fd_);
        fd_ = -1;
        created_ = false;
        fatal(strformat("%s is being appended to by another run", path.c_str()));
      }
      record();
      return;  // no locks here: the run goes on as it would have
    }
    // The name may have been given to a new file (another run's results) before the lock
    // was taken: the lock must be on the file the name now names.
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      locked_ = true;
      record();
      return;
    }
    release();
  }
}

AppendLock::AppendLock(AppendLock&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), created_(o.created_), locked_(o.locked_) {
  o.fd_ = -1;
  o.created_ = false;
  o.locked_ = false;
}

AppendLock& AppendLock::operator=(AppendLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    created_ = o.created_;
    locked_ = o.locked_;
    o.fd_ = -1;
    o.created_ = false;
    o.locked_ = false;
  }
  return *this;
}

void AppendLock::release() {
  if (fd_ < 0) return;
  forget_lock_file(fd_);
  // A file this run created for the lock and never filled goes, unless the name is now
  // another file's.
  struct stat held, named;
  if (created_ && ::fstat(fd_, &held) == 0 && held.st_size == 0 && ::stat(path_.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    // The file itself goes; a link that led to it stays, as it was.
    struct stat link;
    char real[PATH_MAX];
    if (::lstat(path_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) ::unlink(path_.c_str());
    else if (::realpath(path_.c_str(), real)) ::unlink(real);
  }
  ::close(fd_);  // and the lock with it
  fd_ = -1;
  created_ = false;
  locked_ = false;
}

void inject_whole_file_fault(WholeFileFault step, int errnum) {
  injected_step = step;
  injected_errno = errnum;
}

// ---------------------------------------------------------------------------------------

OutFile::OutFile(const std::string& path, const char* mode, const std::string& open_message, bool announce) {
  path_ = path;
  bool named;
  if (!(f_ = open_record_stream(path, mode, nullptr, &named))) {
    if (named) write_failure(path, errno);
    open_failure(path, open_message, errno);
  }
  if (announce) qprintf("Opened output file: %s\n", path.c_str());
}

OutFile::OutFile(const std::string& path, ByteTally& tally, const std::string& open_message) {
  path_ = path;
  tally = ByteTally();
  bool named;
  if (!(f_ = open_record_stream(path, "w", &tally, &named))) {
    if (named) write_failure(path, errno);
    open_failure(path, open_message, errno);
  }
}

OutFile OutFile::adopt(int fd, const std::string& path) {
  FILE* f = open_stream(fd, path, nullptr);
  if (!f) write_failure(path, errno);
  return OutFile(f, path);
}

OutFile::OutFile(FILE* f, const std::string& path) {
  f_ = f;
  path_ = path;
}

OutFile::OutFile(OutFile&& o) noexcept {
  f_ = o.f_;
  path_ = std::move(o.path_);
  o.f_ = nullptr;
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    if (f_) close_stream(f_);
    f_ = o.f_;
    path_ = std::move(o.path_);
    o.f_ = nullptr;
  }
  return *this;
}

OutFile::~OutFile() {
  if (f_) close_stream(f_);
}

void OutFile::flush() {
  if (!f_) return;
  if (const int err = flush_error(f_)) write_failure(path_, reason_of(f_, err));
}

void OutFile::close() {
  if (!f_) return;
  FILE* f = f_;
  f_ = nullptr;
  int err = flush_error(f);
  if (err) err = reason_of(f, err);
  if (close_stream(f) != 0 && err == 0) err = errno ? errno : EIO;
  if (err) write_failure(path_, err);
}

// ---------------------------------------------------------------------------------------

WholeFile::WholeFile(const std::string& path, const std::string& open_message, bool announce) {
  open(path, open_message);
  if (announce) qprintf("Opened output file: %s\n", path.c_str());
}

WholeFile::WholeFile(const std::string& path, FailureReport report) : report_(report) { open(path, ""); }

void WholeFile::fail_open(const std::string& open_message, int errnum) {
  if (report_) report_(path_, errnum, true, false);
  open_failure(path_, open_message, errnum);
}

void WholeFile::fail_write(int errnum) { fail_writing(path_, errnum, in_place_, report_); }

// From here on a failed write leaves the file cut, and says so whoever finds it.
void WholeFile::set_in_place() {
  in_place_ = true;
  if (f_) find_stream(f_)->cookie->in_place = true;
}

bool WholeFile::open_in_place(const std::string& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  if (!(f_ = open_stream(fd, path_, nullptr, false, report_))) return false;
  find_stream(f_)->cookie->truncate_first = true;  // the old contents stay until the first write
  set_in_place();
  return true;
}

void WholeFile::open(const std::string& path, const std::string& open_message) {
  path_ = path;
  // A standard stream or an open descriptor is written through that descriptor itself.
  const int desc = named_descriptor(path);
  if (desc >= 0) {
    const int fd = duplicate_for_writing(desc);
    if (fd < 0 || !(f_ = open_stream(fd, path, nullptr, true, report_))) fail_write(errno);
    named_ = true;
    // A regular file there (standard output sent to a file) is written where it stands.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) set_in_place();
    return;
  }
  // Where the file goes: through links to their target (created when a link dangles); a
  // device or pipe is written in place.
  std::string target;
  if (!follow_links(path, target)) fail_open(open_message, errno);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = open_for_writing(target, "w");
    if (fd < 0 || !(f_ = open_stream(fd, path, nullptr, false, report_))) fail_open(open_message, errno);
    return;
  }
  // A file the user may not write is refused, as opening it would be (access lists count);
  // the new file keeps the mode of the one it replaces.
  mode_t mode = new_file_mode();
  if (exists) {
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) fail_open(open_message, errno);
    ::close(probe);
    mode = st.st_mode & 0777;
  }
  // A file the folder would not let the rename replace (another user's file in a sticky
  // folder) is written in place from the start, rather than refused after the work.
  if (exists && rename_refused(target, st) && open_in_place(target)) return;
  std::string tmp = temporary_template(target);
  if (tmp.empty()) fail_open(open_message, errno);
  const int fd = injected(WholeFileFault::Temporary) ? -1 : make_temporary(tmp);
  if (fd < 0) {
    // A folder that takes no new file still lets a file it holds be written in place.
    const int err = errno;
    if (exists && (err == EACCES || err == EROFS) && open_in_place(target)) return;
    fail_open(open_message, err);
  }
  ::fchmod(fd, mode);
  tmp_ = tmp;
  dest_ = target;
  if (!(f_ = open_stream(fd, path, nullptr, false, report_))) {
    const int err = errno;
    discard();
    fail_open(open_message, err);
  }
}

WholeFile::WholeFile(WholeFile&& o) noexcept
    : dest_(std::move(o.dest_)),
      tmp_(std::move(o.tmp_)),
      in_place_(o.in_place_),
      named_(o.named_),
      report_(o.report_) {
  f_ = o.f_;
  path_ = std::move(o.path_);
  o.f_ = nullptr;
  o.tmp_.clear();
}

WholeFile& WholeFile::operator=(WholeFile&& o) noexcept {
  if (this != &o) {
    discard();
    f_ = o.f_;
    path_ = std::move(o.path_);
    dest_ = std::move(o.dest_);
    tmp_ = std::move(o.tmp_);
    in_place_ = o.in_place_;
    named_ = o.named_;
    report_ = o.report_;
    o.f_ = nullptr;
    o.tmp_.clear();
  }
  return *this;
}

WholeFile::~WholeFile() { discard(); }

void WholeFile::discard() {
  if (f_) close_stream(f_);
  f_ = nullptr;
  if (!tmp_.empty()) {
    ::unlink(tmp_.c_str());
    forget_temporary(tmp_);
    tmp_.clear();
  }
}

void WholeFile::copy_target() {
  if (named_) return;  // a descriptor is written where it stands
  if (in_place_) {
    // The file keeps its contents and the new ones follow them.
    StreamCookie* c = find_stream(f_)->cookie;
    c->truncate_first = false;
    if (::lseek(c->fd, 0, SEEK_END) < 0) fatal(strformat("could not read %s: %s", path_.c_str(), std::strerror(errno)));
    return;
  }
  if (!f_ || tmp_.empty()) return;  // a device or pipe is written in place
  FILE* in = std::fopen(path_.c_str(), "rb");
  if (!in) {
    if (errno == ENOENT) return;
    fatal(strformat("could not read %s: %s", path_.c_str(), std::strerror(errno)));
  }
  char buf[1 << 15];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, f_);
  const bool bad = std::ferror(in) != 0;
  const int err = errno;
  std::fclose(in);
  if (bad) fatal(strformat("could not read %s: %s", path_.c_str(), std::strerror(err)));
}

int WholeFile::close_checked() {
  int err = injected(WholeFileFault::Write) ? errno : flush_error(f_);
  if (err) err = reason_of(f_, err);
  if (err == 0 && in_place_ && !truncate_pending(find_stream(f_)->cookie)) err = reason_of(f_, EIO);
  FILE* f = f_;
  f_ = nullptr;
  if ((close_stream(f) != 0 || injected(WholeFileFault::Close)) && err == 0) err = errno ? errno : EIO;
  return err;
}

int WholeFile::replace_target() {
  if (tmp_.empty()) return 0;
  int err = 0;
  if (injected(WholeFileFault::Rename) || std::rename(tmp_.c_str(), dest_.c_str()) != 0) {
    err = errno;
    // A folder that lets the file be written but not replaced: its contents are copied in.
    if (err == EPERM || err == EACCES) err = copy_in_place(err);
  }
  if (err == 0) {
    forget_temporary(tmp_);
    tmp_.clear();
  }
  return err;
}

void WholeFile::commit() {
  if (!f_) return;
  int err = close_checked();
  if (err == 0) err = replace_target();
  if (err) {
    discard();
    fail_write(err);
  }
}

void WholeFile::commit_together(std::initializer_list<WholeFile*> files) {
  std::vector<WholeFile*> open;
  for (WholeFile* w : files)
    if (w->f_) open.push_back(w);
  for (WholeFile* w : open)
    if (const int err = w->close_checked()) {
      w->discard();
      w->fail_write(err);
    }
  const EndingSignalHold hold;
  for (WholeFile* w : open)
    if (const int err = w->replace_target()) {
      w->discard();
      w->fail_write(err);
    }
}

int WholeFile::copy_in_place(int rename_error) {
  const int out = ::open(dest_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return rename_error;  // the file itself may not be written either
  const int in = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    ::close(out);
    return err;
  }
  set_in_place();
  int err = ::ftruncate(out, 0) == 0 ? 0 : errno;
  char buf[1 << 15];
  while (err == 0) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (write_fully(out, buf, static_cast<size_t>(n), err) != static_cast<size_t>(n) && err == 0) err = EIO;
  }
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err == 0) ::unlink(tmp_.c_str());
  return err;
}

EndingSignalHold::EndingSignalHold() {
  sigset_t block, pending;
  sigemptyset(&block);
  for (const int sig : kEndingSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old_);
  xfsz_waiting_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

void EndingSignalHold::take_back_file_size_signal() {
  if (xfsz_waiting_ || sigismember(&old_, SIGXFSZ) == 1) return;  // not this hold's to take
  sigset_t xfsz_only;
  sigemptyset(&xfsz_only);
  sigaddset(&xfsz_only, SIGXFSZ);
  const struct timespec now = {0, 0};
  while (::sigtimedwait(&xfsz_only, nullptr, &now) < 0 && errno == EINTR) {
  }
}

EndingSignalHold::~EndingSignalHold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
