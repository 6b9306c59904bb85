// Output files whose every write is checked.
//
// WholeFile: a file a command writes whole (results, tables, maps). It is built under a
// hidden temporary ".<name>.tmpXXXXXX" in the target's folder (".tmpXXXXXX" when that name
// would be too long for the folder) and renamed over the target by commit() only when
// complete and closed without error. On any failure, and when the object goes without
// commit(), the temporary is removed and an earlier file of that name is left as it was.
// Temporaries still alive when the program exits, or when SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGXCPU or SIGXFSZ (a limit on CPU time or file size) ends it, or SIGPIPE (a reader of the
// program's reports that has left), are removed then, and the program dies by that signal (a
// signal ignored at start stays ignored). An existing
// target the user may not write is refused; a replaced file keeps its mode. A symbolic
// link is followed to its target, which a dangling link gets created. A target that exists
// and is not a regular file (a device, a pipe) is written in place. So is an existing file
// whose folder refuses the temporary (EACCES, EROFS) or the rename (EPERM, EACCES, or
// another user's file in a sticky folder, known before anything is written): emptied by
// its first write, or filled from the temporary at commit; a failure then ends the program
// with "could not write <path>: <reason>; it was written in place and is cut", whoever
// finds it (commit, flush_record, the writer's own report).
//
// OutFile: a file written record by record (chains, scan rows, logs), flushed by the
// caller after each record. flush() and close() check the stream.
//
// A path that names a descriptor (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
// or the very file that standard output or standard error is) is written, by both, through
// a duplicate of that descriptor, after the program's standard output: never truncated,
// reopened or replaced; a regular file there (standard output sent to a file) is written in
// place, and a WholeFile's failure says that it is cut. A descriptor that is closed or open
// only for reading ends the program with "could not write <path>: Bad file descriptor".
//
// A pipe or a socket that both write to (a FIFO, standard output into a pipe) whose reader has
// left is a failed write, "could not write <path>: Broken pipe": it never raises SIGPIPE.
//
// Every byte of both goes to the system through one writer, which keeps the reason of the
// first refused write whoever flushed the stream.
//
// A failed write, flush, close or rename ends the program with
// "ERROR: could not write <path>: <reason>"; a failed open with
// "<open message>: <path>: <reason>" ("could not write <path>: <reason>" without one; a
// message that already ends with the path gets only ": <reason>").
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

// A count and a 64-bit FNV-1a digest of bytes, to tell whether a file still holds what the
// program wrote into it.
struct ByteTally {
  long long count = 0;
  uint64_t digest = 14695981039346656037ull;
  void add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) digest = (digest ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    count += static_cast<long long>(n);
  }
  bool operator==(const ByteTally& o) const { return count == o.count && digest == o.digest; }
};

// What both kinds of file offer the code that writes into them.
class CheckedStream {
 public:
  FILE* get() const { return f_; }
  operator FILE*() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }

 protected:
  FILE* f_ = nullptr;
  std::string path_;  // the file as the user named it
};

class OutFile : public CheckedStream {
 public:
  OutFile() = default;
  // Opens path with mode ("w", "a", "wb", ...). With announce, reports
  // "Opened output file: <path>" as the program's file opener does.
  OutFile(const std::string& path, const char* mode, const std::string& open_message = "", bool announce = false);
  // Opens path for writing ("w") and tallies every byte that reaches the file into tally,
  // which must outlive the file.
  OutFile(const std::string& path, ByteTally& tally, const std::string& open_message = "");
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  OutFile(OutFile&& o) noexcept;
  OutFile& operator=(OutFile&& o) noexcept;
  // A checked stream over fd, open for writing, which it owns from now on; known by path.
  static OutFile adopt(int fd, const std::string& path);
  // Closes without checking (the program is already ending on an error, or nothing was opened).
  ~OutFile();

  // Pushes what was written to the system; a failure ends the program.
  void flush();
  // Flushes and closes; a failure ends the program. Nothing to do when not open.
  void close();

 private:
  friend OutFile open_trace(const std::string& path, bool announce);
  OutFile(FILE* f, const std::string& path);
};

class WholeFile : public CheckedStream {
 public:
  // Reports a failure of the file in the writer's own terms and ends the program; opening
  // tells a failure to create the file from one to write it, cut a failed write that has
  // cut a file written in place (write_reason words it).
  using FailureReport = void (*)(const std::string& path, int errnum, bool opening, bool cut);

  WholeFile() = default;
  // Text and binary files are the same byte stream here.
  explicit WholeFile(const std::string& path, const std::string& open_message = "", bool announce = false);
  // Failures go to report instead of the ERROR lines.
  WholeFile(const std::string& path, FailureReport report);
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  WholeFile(WholeFile&& o) noexcept;
  WholeFile& operator=(WholeFile&& o) noexcept;
  // Without commit(): closes and removes the temporary; the target is untouched.
  ~WholeFile();

  // Starts the new file with the target's present contents (for a command that appends to
  // its result files): the target changes only when the whole is complete.
  void copy_target();
  // Checks, closes and renames the temporary over the target. Nothing to do when not open.
  void commit();
  // Commits files that belong together (results read side by side): every one is checked
  // and closed first, so that a failed write leaves all the targets as they were; then the
  // temporaries are renamed with the ending signals held from the first rename to the last,
  // so that an interruption never leaves some targets replaced and the others not.
  static void commit_together(std::initializer_list<WholeFile*> files);

 private:
  void open(const std::string& path, const std::string& open_message);
  bool open_in_place(const std::string& target);
  // Copies the temporary into the target after the rename was refused with rename_error;
  // 0, or the reason of the failure.
  int copy_in_place(int rename_error);
  void set_in_place();
  // The two halves of commit(): 0, or the reason of the failure.
  int close_checked();
  int replace_target();
  [[noreturn]] void fail_open(const std::string& open_message, int errnum);
  [[noreturn]] void fail_write(int errnum);
  void discard();
  std::string dest_;  // what the temporary is renamed to (a link's target)
  std::string tmp_;   // the temporary; empty when writing in place
  bool in_place_ = false;  // an existing file written in place: a failure leaves it cut
  bool named_ = false;     // a descriptor (standard output by any name), written where it stands
  FailureReport report_ = nullptr;
};

// A lock on a result file that a run appends to, taken before the run looks for or reads the
// earlier contents and held until its results are in place (its last row), so that two runs
// appending to one file at once cannot both copy the same earlier file and have the later
// rename drop the other's block, nor add rows to one table each over the other's. The second
// run is refused: "<path> is being appended to by another run". The file is created (empty)
// when missing (a link to no file gets the file it names); a file created so and still empty
// when the lock is released is removed (a link to it stays). A file system that takes no
// locks lets the run go on unlocked.
class AppendLock {
 public:
  // Reports a file that can be neither opened nor created (creating tells which) in the
  // caller's own terms and ends the program.
  using OpenFailure = void (*)(const std::string& path, int errnum, bool creating);

  AppendLock() = default;
  // Without open_failure, such a file ends the program with "could not open <path>: <reason>".
  explicit AppendLock(const std::string& path, OpenFailure open_failure = nullptr);
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  AppendLock(AppendLock&& o) noexcept;
  AppendLock& operator=(AppendLock&& o) noexcept;
  ~AppendLock() { release(); }
  void release();
  // Whether a lock is held (or the file is open where locks are not taken).
  bool held() const { return fd_ >= 0; }
  // Whether the file was made (empty) by this lock.
  bool created() const { return created_; }
  // Whether the lock itself is held (false where the file system takes no locks).
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool created_ = false;
  bool locked_ = false;
};

// Opens a diagnostic trace that nothing reads back ("w"; with announce, reported as an
// output file). When it cannot be created the work goes on without it: the first refusal
// of each path gives "WARNING: could not open <path>: <reason>; going on without it" and
// the returned file is not open. Its writes are checked like any other once it is open.
OutFile open_trace(const std::string& path, bool announce);

// Flushes a stream opened as an OutFile or a WholeFile (for code that holds only the FILE*);
// a failure ends the program naming the file.
void flush_record(FILE* f);

// The tally of what f holds from its start to its end (read through f, which is rewound).
ByteTally tally_of(FILE* f);

// The descriptor that path names, or -1: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N, or any path to the very file that the program's standard output or
// standard error is (while that is open for writing).
int named_descriptor(const std::string& path);

// Ends the program with "could not write <path>: <reason of errnum>".
[[noreturn]] void write_failure(const std::string& path, int errnum);

// The system's reason for a failed write, followed by "; it was written in place and is cut"
// when the failure has cut a file written in place.
std::string write_reason(int errnum, bool cut);

// For tests: makes the next WholeFile commit fail at the given step with errnum.
// Temporary: the folder refuses the temporary.
enum class WholeFileFault { None, Write, Close, Rename, Temporary };
void inject_whole_file_fault(WholeFileFault step, int errnum);

// Holds back the signals that end the program after its temporaries are removed while it
// lives; one that arrives meanwhile ends the program when the hold is let go.
class EndingSignalHold {
 public:
  EndingSignalHold();
  ~EndingSignalHold();
  EndingSignalHold(const EndingSignalHold&) = delete;
  EndingSignalHold& operator=(const EndingSignalHold&) = delete;
  // Takes back the SIGXFSZ that a write past the limit on a file's size raised meanwhile
  // (none was waiting when the hold began), for a writer that reports that write's failure
  // (EFBIG) itself and ends the run with its ERROR rather than by the signal.
  void take_back_file_size_signal();

 private:
  sigset_t old_;
  bool xfsz_waiting_ = false;  // a SIGXFSZ was waiting when the hold began
};
