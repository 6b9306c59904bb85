// Shared helpers of the unit and end-to-end tests.
#pragma once

#include <cstdio>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "shell/commands.h"
#include "shell/fatal.h"

// Captures everything written to QVMstdout while it lives (restores the stream after).
class CaptureOutput {
 public:
  CaptureOutput();
  ~CaptureOutput();
  // Text written so far.
  std::string text();

 private:
  FILE* saved_;
  FILE* file_;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// A fresh scratch folder, removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& contents) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status
};

// The binary the end-to-end tests run: the build's tarnsolve, or the one TW_E2E_BINARY
// names (scripts/compare-builds.sh runs every test's commands through two builds).
std::string tarnsolve_binary();

// Runs the real tarnsolve binary in folder dir with the given arguments (each quoted),
// feeding stdin_text on standard input.
RunResult run_tarnsolve(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& stdin_text = "");
// Writes the command file "cmds.in" into dir and runs "tarnsolve -q cmds.in".
RunResult run_commands(const ScratchDir& dir, const std::string& commands);
// Runs tarnsolve in dir with the given arguments at a pseudo-terminal, as a user typing:
// typed is fed line by line, then the end-of-input character. Standard output and
// standard error both reach the terminal, so out holds them merged (err stays empty);
// the terminal neither echoes the input nor rewrites newlines.
RunResult run_at_terminal(const std::string& dir, const std::vector<std::string>& args, const std::string& typed);

// Runs a command handler as the command loop runs it: the refresh and word check of its
// registered table row first (the first row with that handler). A handler that no row
// holds fails the test.
void run_handler(CommandHandler handler, const WordArray& words);

// Path of a file under the source tree (for examples and fixtures).
std::string source_path(const std::string& relative);

// Number of occurrences of needle in haystack.
int count_occurrences(const std::string& haystack, const std::string& needle);

// The FatalError that fn throws; one with the message "(no error)" when it throws none.
template <class F>
FatalError fatal_of(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const FatalError& e) {
    return e;
  }
  return FatalError(FatalKind::Error, "(no error)", 0);
}

// The message of the FatalError that fn throws, "(no error)" when it throws none.
template <class F>
std::string fatal_message(F&& fn) {
  return fatal_of(std::forward<F>(fn)).message;
}

// Points the command input (QVMstdin) at the given text while it lives.
class CommandInput {
 public:
  explicit CommandInput(const std::string& text);
  ~CommandInput();
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

 private:
  FILE* saved_;
  FILE* file_;
};

// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> dir_entries(const std::string& dir);

// n copies of the example quad lens (examples/quadoff.dat), as batch data.
std::string quad_lenses(int n);


// The image blocks of findimg-style output (a "  # source" line, the "# N images:" line,
// then N rows of x, y, magnification and, where printed, the time delay).
struct ListedImage {
  double x = 0, y = 0, mag = 0, tdel = 0;
};
struct ListedImageBlock {
  double u = 0, v = 0;
  std::vector<ListedImage> rows;
};
std::vector<ListedImageBlock> image_blocks_of(const std::string& text);

// How run_limited runs the binary: the size that every file it writes may reach (0: no
// limit); whether SIGXFSZ is ignored, so that a write past the limit fails with EFBIG ("File
// too large") as a write to a full disk fails, or left to end the run; and whether the run is
// an ordinary user's (user and group 65534 when the tests run as root).
struct RunLimits {
  long long file_size = 0;
  bool ignore_xfsz = true;
  bool ordinary_user = false;
};
// Writes commands into d's cmds.in and runs "tarnsolve -q cmds.in" in d under limits (no
// core file). status is the exit status, 128 + the signal that ended the run, or 127 when the
// binary could not be started (as the ordinary user: it may not be reachable for that user).
RunResult run_limited(const ScratchDir& d, const std::string& commands, const RunLimits& limits);

// One write of a run that goes wrong (see tests/support/write_fault.c): the at-th write to
// the file whose path ends in file meets the signal (raised before the write), or, with
// signal 0, fails with errnum after half of its bytes are written, as do all later writes
// to that file.
struct WriteFault {
  std::string file;
  long at = 1;
  int signal = 0;
  int errnum = 0;
};
// Writes commands into d's cmds.in and runs "tarnsolve -q cmds.in" in d with the fault. The
// status is as run_limited gives it; -2 when the test build has no fault library.
RunResult run_with_write_fault(const ScratchDir& d, const std::string& commands, const WriteFault& fault);

// Runs "tarnsolve -q <command_file>" in d, its output (both streams) going to
// <command_file>.out; the run stops itself just before the at-th write to the file that
// stop_at names (its signal is not used), act is called, and the run goes on. The point is
// the same on every run, however loaded the machine. caught is false when the run made no
// such write (or the test build has no fault library).
struct StoppedRun {
  RunResult r;
  bool caught = false;
};
StoppedRun run_stopped(const ScratchDir& d, const std::string& command_file, const WriteFault& stop_at,
                       const std::function<void()>& act);
