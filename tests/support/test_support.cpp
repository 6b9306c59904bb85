// The shared test helpers: captured output, scratch folders, runs of the real binary on
// command files, and command input.

#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "shell/fatal.h"

// Keeps the current QVMstdout so the destructor can put it back. open_memstream fills buf_ and
// len_ itself, and updates them only on fflush or fclose.
CaptureOutput::CaptureOutput() : saved_(QVMstdout) {
  file_ = open_memstream(&buf_, &len_);
  QVMstdout = file_;
}

// The stream is restored before the capture file is closed, so nothing can write to a closed FILE.
// fclose finishes the buffer, which open_memstream allocated and which must then be freed.
CaptureOutput::~CaptureOutput() {
  QVMstdout = saved_;
  std::fclose(file_);
  std::free(buf_);
}

std::string CaptureOutput::text() {
  // Without this flush, buf_ and len_ may not yet hold the latest writes.
  std::fflush(file_);
  return std::string(buf_, len_);
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X's in place, so the template must be a writable array and not a
  // literal pointer.
  char templ[] = "/tmp/tarntest.XXXXXX";
  const char* p = mkdtemp(templ);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

ScratchDir::~ScratchDir() {
  // The path is wrapped in single quotes for the shell, and a failing removal is ignored.
  const std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) { /* best effort */ }
}

void ScratchDir::write(const std::string& name, const std::string& contents) const {
  // Binary mode keeps the bytes exactly as given; an existing file is overwritten.
  std::ofstream f(file(name), std::ios::binary);
  f << contents;
}

std::string ScratchDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool ScratchDir::exists(const std::string& name) const {
  struct stat st;
  // True for any kind of entry, folders included, not only regular files.
  return stat(file(name).c_str(), &st) == 0;
}

static std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string tarnsolve_binary() {
  // An empty TW_E2E_BINARY counts as unset.
  const char* other = std::getenv("TW_E2E_BINARY");
  return other && *other ? other : TARNSOLVE_BIN;
}

RunResult run_tarnsolve(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& stdin_text) {
  // The redirection files live in dir itself and are removed after the run, so a test that lists
  // dir afterwards does not see them.
  const std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
  {
    std::ofstream f(in, std::ios::binary);
    f << stdin_text;
  }
  // The shell first enters dir, so relative paths in args resolve there; each argument is
  // single-quoted so that one with spaces stays one word.
  std::string cmd = "cd '" + dir + "' && '" + tarnsolve_binary() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + in + "' > '" + out + "' 2> '" + err + "'";
  const int rc = std::system(cmd.c_str());
  RunResult r;
  // std::system returns a wait status; a run ended by a signal gives -1 here.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

RunResult run_commands(const ScratchDir& dir, const std::string& commands) {
  // cmds.in is left in dir after the run.
  dir.write("cmds.in", commands);
  return run_tarnsolve(dir.path(), {"-q", "cmds.in"});
}

RunResult run_at_terminal(const std::string& dir, const std::vector<std::string>& args, const std::string& typed) {
  int master = -1, slave = -1;
  // The slave side becomes the child's terminal, and the parent talks to it through master.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios t;
  tcgetattr(slave, &t);
  // Without ECHO the typed input is not copied back into out, and without OPOST a printed "\n"
  // does not become "\r\n".
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &t);
  // argv points into the strings of argv_s, which must outlive the execv call; execv does not
  // search PATH, so the binary must be given as a path.
  std::vector<std::string> argv_s = {tarnsolve_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(master);
    // login_tty makes the slave the child's standard input, output, error and controlling
    // terminal; any failure exits with 127.
    if (login_tty(slave) != 0 || chdir(dir.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  // The terminal's own end-of-input character is appended; it is sent on a line of its own, so the
  // program's read returns nothing and it sees end of input.
  const std::string input = typed + std::string(1, static_cast<char>(t.c_cc[VEOF]));
  size_t sent = 0;
  RunResult r;
  char buf[4096];
  for (;;) {
    // POLLOUT is asked for only while input is left to send; a full minute with nothing ready ends
    // the loop.
    pollfd p{master, static_cast<short>(POLLIN | (sent < input.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 60000) <= 0) break;
    // Reading is checked before writing, so output is drained first whenever both are ready.
    if (p.revents & POLLIN) {
      const ssize_t n = read(master, buf, sizeof buf);
      // Once the child has ended, a read on master returns 0 or an error, and either ends the
      // loop.
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      // One line at a time, as typed: the end-of-input character must open a line.
      size_t end = input.find('\n', sent);
      // For input "a\nb\n" plus the end-of-input character, the writes are "a\n", then "b\n", then
      // that character alone.
      end = end == std::string::npos ? input.size() : end + 1;
      const ssize_t n = write(master, input.data() + sent, end - sent);
      // A partial write only advances sent, and the remainder goes on the next round.
      if (n > 0) sent += static_cast<size_t>(n);
    } else {
      break;  // hang-up: the program has ended
    }
  }
  close(master);
  int rc = 0;
  waitpid(pid, &rc, 0);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

void run_handler(CommandHandler handler, const WordArray& words) {
  // The first matching row wins.
  for (const CommandSpec* c : cmdlist())
    if (c->handler == handler) {
      run_command(*c, words);
      return;
    }
  throw std::logic_error("run_handler: no registered command has this handler");
}

std::string source_path(const std::string& relative) { return std::string(TW_SOURCE_DIR) + "/" + relative; }

int count_occurrences(const std::string& haystack, const std::string& needle) {
  // An empty needle would match everywhere without advancing, so it counts as zero.
  if (needle.empty()) return 0;
  int n = 0;
  // Matches do not overlap: "aa" in "aaaa" counts 2.
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size())) ++n;
  return n;
}

// The text goes into an anonymous temporary file, which is rewound so that reads start at its
// beginning; fputs stops at the first NUL byte.
CommandInput::CommandInput(const std::string& text) : saved_(QVMstdin), file_(std::tmpfile()) {
  std::fputs(text.c_str(), file_);
  std::rewind(file_);
  QVMstdin = file_;
}

CommandInput::~CommandInput() {
  // Restored before closing, as in CaptureOutput.
  QVMstdin = saved_;
  std::fclose(file_);
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> v;
  // A folder that cannot be opened gives an empty list.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::string quad_lenses(int n) {
  std::ifstream in(source_path("examples/quadoff.dat"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all;
  // The whole file text is repeated n times; n of zero or less gives an empty string.
  for (int i = 0; i < n; ++i) all += ss.str();
  return all;
}

namespace {
// Writes commands into d's cmds.in and runs "tarnsolve -q cmds.in" in d, its standard input
// empty and no core file, after prepare has set up the child (limits, environment). The run
// starts as from a shell, whatever this program was started with: the signals a user or a
// pipe sends at their defaults and none held back.
RunResult run_quiet_in(const ScratchDir& d, const std::string& commands, const std::function<void()>& prepare) {
  d.write("cmds.in", commands);
  // Readable by all, so that the command file can still be opened after run_limited drops to an
  // ordinary user.
  chmod(d.file("cmds.in").c_str(), 0644);
  const std::string out = d.file(".stdout"), err = d.file(".stderr"), binary = tarnsolve_binary();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Each failure in the child exits with 127, which the parent reads as "could not start".
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (chdir(d.path().c_str()) != 0) _exit(127);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Ignored signals and the signal mask carry over through exec, so both are reset here.
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // prepare runs last, after the files are opened and the folder entered, so a user switch
    // inside it cannot block those steps.
    prepare();
    execl(binary.c_str(), binary.c_str(), "-q", "cmds.in", static_cast<char*>(nullptr));
    _exit(127);
  }
  int rc = 0;
  // The wait is retried when a signal interrupts it.
  while (waitpid(pid, &rc, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  // A run ended by a signal reads as 128 plus its number: SIGKILL (9) gives 137.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}
}  // namespace

#ifdef TW_WRITE_FAULT_LIB
namespace {
// In a child about to start the binary: the fault library preloaded with the fault.
void preload_fault(const WriteFault& fault) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Any existing ASAN_OPTIONS are kept, and the new option is joined with a colon. Turning off
  // ASan's link-order check lets an ASan-built binary start with another library preloaded ahead
  // of it.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  setenv("LD_PRELOAD", TW_WRITE_FAULT_LIB, 1);
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  setenv("TW_FAULT_FILE", fault.file.c_str(), 1);
  setenv("TW_FAULT_AT", std::to_string(fault.at).c_str(), 1);
  // A zero signal or errnum leaves its variable unset, so the library treats it as absent.
  if (fault.signal) setenv("TW_FAULT_SIGNAL", std::to_string(fault.signal).c_str(), 1);
  if (fault.errnum) setenv("TW_FAULT_ERRNO", std::to_string(fault.errnum).c_str(), 1);
}
}  // namespace
#endif

RunResult run_with_write_fault(const ScratchDir& d, const std::string& commands, const WriteFault& fault) {
#ifdef TW_WRITE_FAULT_LIB
  return run_quiet_in(d, commands, [&] { preload_fault(fault); });
#else
  (void)d, (void)commands, (void)fault;
  RunResult r;
  // -2 marks a build without the fault library.
  r.status = -2;
  return r;
#endif
}

StoppedRun run_stopped(const ScratchDir& d, const std::string& command_file, const WriteFault& stop_at,
                       const std::function<void()>& act) {
  StoppedRun t;
#ifdef TW_WRITE_FAULT_LIB
  const std::string binary = tarnsolve_binary();
  // This path is relative to d, because the child enters d before opening it.
  const std::string out = command_file + ".out";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(d.path().c_str()) != 0) _exit(127);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // With SIGSTOP as the fault, the child stops itself just before the chosen write.
    preload_fault(WriteFault{stop_at.file, stop_at.at, SIGSTOP, 0});
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) signal(s, SIG_DFL);
    execl(binary.c_str(), binary.c_str(), "-q", command_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  // WUNTRACED makes waitpid return when the child stops, not only when it ends.
  while (waitpid(pid, &wstatus, WUNTRACED) < 0 && errno == EINTR) {
  }
  // A run that ends without stopping skips act and leaves caught false.
  if (WIFSTOPPED(wstatus)) {
    t.caught = true;
    act();
    // The child resumes, and the loop below waits for its real end.
    kill(pid, SIGCONT);
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // Unlike run_quiet_in, a run ended by a signal gives -1 here.
  t.r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  t.r.out = d.read(out);
#else
  (void)d, (void)command_file, (void)stop_at, (void)act;
  t.r.status = -2;
#endif
  return t;
}

RunResult run_limited(const ScratchDir& d, const std::string& commands, const RunLimits& limits) {
  return run_quiet_in(d, commands, [&] {
    // A file_size of zero or less leaves the inherited limit as it is.
    if (limits.file_size > 0) {
      const struct rlimit size = {static_cast<rlim_t>(limits.file_size), static_cast<rlim_t>(limits.file_size)};
      if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(127);
    }
    // An ignored signal stays ignored through exec, so a write past the limit fails with EFBIG
    // instead of being ended by SIGXFSZ.
    signal(SIGXFSZ, limits.ignore_xfsz ? SIG_IGN : SIG_DFL);
    // Groups and group id are dropped before the user id, since without root they can no longer be
    // changed. The switch is made only when running as root.
    if (limits.ordinary_user && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(127);
  });
}

std::vector<ListedImageBlock> image_blocks_of(const std::string& text) {
  std::vector<ListedImageBlock> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    // A block starts at the line holding "  # source", and u and v are read from its first two
    // numbers.
    if (l.find("  # source") == std::string::npos) continue;
    ListedImageBlock b;
    std::sscanf(l.c_str(), "%lf %lf", &b.u, &b.v);
    // Lines are skipped up to the next one starting with "# ".
    while (std::getline(in, l) && l.rfind("# ", 0) != 0) {
    }
    int n = 0;
    // When that line does not match, n stays 0 and the block gets no rows.
    std::sscanf(l.c_str(), "# %d images:", &n);
    for (int i = 0; i < n && std::getline(in, l); ++i) {
      ListedImage r;
      // A row with only three numbers leaves tdel at 0.
      std::sscanf(l.c_str(), "%lf %lf %lf %lf", &r.x, &r.y, &r.mag, &r.tdel);
      b.rows.push_back(r);
    }
    out.push_back(b);
  }
  return out;
}
