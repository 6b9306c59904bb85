// A reader that leaves: a pipe or FIFO that a command writes as a file it names (standard
// output by any name included) whose reader goes is a failed write of that file, ending the
// run with an ERROR and status 1 after the reports printed before it; the reports themselves
// going nowhere end the run by SIGPIPE, as for any program. Standard output sent to a file
// that fills up is a file written in place and cut, and says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const char* kSphere =
    "setlens 1 1\n"
    "alpha 1 0 0 0 0 0 0 0.05 0 1\n"
    "0 0 0 0 0 0 0 0 0 0\n";

// What calcRein reports for kSphere, the first line a run below prints.
const std::string kReinLine = "9.486833e-01  # Einstein radius\n";

// Writes commands into d's cmds.in and runs "tarnsolve -q cmds.in" in d with standard output
// into a pipe whose reader takes the first take bytes (out) and leaves; err is standard
// error, kept outside d; status is 128 + the signal when one ended the run. With sigpipe
// SIG_IGN the run starts with SIGPIPE ignored, as under a parent that ignores it.
RunResult run_into_reader(const ScratchDir& d, const std::string& commands, size_t take,
                          void (*sigpipe)(int) = SIG_DFL) {
  d.write("cmds.in", commands);
  const ScratchDir logs;
  const std::string err = logs.file("err.txt"), binary = tarnsolve_binary();
  int p[2];
  if (pipe(p) != 0) return RunResult();
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (e < 0 || in < 0 || dup2(in, 0) < 0 || dup2(p[1], 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (chdir(d.path().c_str()) != 0) _exit(127);
    signal(SIGPIPE, sigpipe);
    execl(binary.c_str(), binary.c_str(), "-q", "cmds.in", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  RunResult r;
  char buf[4096];
  while (r.out.size() < take) {
    const ssize_t n = read(p[0], buf, std::min(sizeof buf, take - r.out.size()));
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int rc = 0;
  waitpid(pid, &rc, 0);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : WIFSIGNALED(rc) ? 128 + WTERMSIG(rc) : -1;
  r.err = logs.read("err.txt");
  return r;
}

// The last line of text ("" when there is none).
std::string last_line(const std::string& text) {
  if (text.empty()) return "";
  const size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t at = text.rfind('\n', end - 1);
  return text.substr(at == std::string::npos ? 0 : at + 1, end - (at == std::string::npos ? 0 : at + 1));
}

}  // namespace

// Standard output, by any of its names, as the file a command writes, its reader leaving
// after the run's first report and a few bytes of the data (the data are far more than a pipe
// holds): the report reached the reader first, the run ends with the ERROR on standard error
// and status 1, and nothing is left in the folder.
TEST(BrokenPipeE2E, StandardOutputWhoseReaderLeavesIsAFailedWrite) {
  const char* names[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};
  const std::string commands[] = {"findimg2 -0.1 0.1 60 -0.1 0.1 60 <name>\n",
                                  "plotkappa <name> 1 -1 1 300 -1 1 300\n"};
  for (const char* name : names) {
    for (std::string c : commands) {
      c.replace(c.find("<name>"), 6, name);
      SCOPED_TRACE(c);
      ScratchDir d;
      const RunResult r = run_into_reader(d, std::string(kSphere) + "calcRein\n" + c, kReinLine.size() + 10);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out.substr(0, kReinLine.size()), kReinLine);
      EXPECT_EQ(last_line(r.err), "ERROR: could not write " + std::string(name) + ": Broken pipe") << r.err;
      EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{"cmds.in"});
    }
  }
}

// The reports alone going to a reader that has left (as "tarnsolve ... | head -1" leaves):
// the run dies by SIGPIPE, as any program does, and leaves only the files it completed.
TEST(BrokenPipeE2E, ReportsWhoseReaderLeftEndTheRunBySigpipe) {
  ScratchDir d;
  std::string commands = std::string(kSphere) + "plotkappa m.txt 1 -1 1 10 -1 1 10\n";
  for (int i = 0; i < 1000; ++i) commands += "findimg 0.2 0\n";  // far more than a pipe holds
  const RunResult r = run_into_reader(d, commands, 10);
  EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "m.txt"}));
  EXPECT_EQ(count_occurrences(d.read("m.txt"), "\n"), 101);  // the size line and 100 pixels
}

// The same with SIGPIPE ignored: the refused write of the reports ends the run with the ERROR
// and status 1 when that command ends, so the commands after it (here the map) never run.
TEST(BrokenPipeE2E, ReportsWhoseReaderLeftWithSigpipeIgnoredEndTheRunAtTheCommand) {
  ScratchDir d;
  std::string commands = kSphere;
  for (int i = 0; i < 1000; ++i) commands += "findimg 0.2 0\n";  // far more than a pipe holds
  commands += "plotkappa m.txt 1 -1 1 10 -1 1 10\n";
  const RunResult r = run_into_reader(d, commands, 10, SIG_IGN);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "ERROR: could not write standard output: Broken pipe\n");
  EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{"cmds.in"});
}

// A FIFO whose reader takes 10 bytes and leaves: a text map ends the run with the ERROR on
// standard error after the reports printed before it, status 1; a FITS map with the library's
// report of the failed write and its status. The FIFO stays; nothing else is left.
TEST(BrokenPipeE2E, AFifoWhoseReaderLeavesIsAFailedWrite) {
  struct Case {
    int kind;
    int status;
    const char* said;
  } cases[] = {{1, 1, "ERROR: could not write ff: Broken pipe\n"},
               {3, 106, "Broken pipe\n(while writing FITS file ff)\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchDir d, logs;
    ASSERT_EQ(mkfifo(d.file("ff").c_str(), 0600), 0);
    d.write("cmds.in", std::string(kSphere) + "calcRein\nplotkappa ff " + std::to_string(c.kind) +
                           " -1 1 300 -1 1 300\n");
    const std::string cmd = "cd '" + d.path() + "' && { timeout 60 head -c 10 ff > /dev/null & '" + tarnsolve_binary() +
                            "' -q cmds.in > '" + logs.file("out.txt") + "' 2> '" + logs.file("err.txt") + "'; echo $? > '" +
                            logs.file("rc.txt") + "'; wait; }";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string out = logs.read("out.txt"), err = logs.read("err.txt");
    EXPECT_EQ(logs.read("rc.txt"), std::to_string(c.status) + "\n") << out << err;
    EXPECT_EQ(out.rfind(kReinLine, 0), 0u) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), std::string(c.said).size())), c.said) << out << err;
    EXPECT_EQ(dir_entries(d.path()), (std::vector<std::string>{"cmds.in", "ff"}));
    struct stat st;
    ASSERT_EQ(lstat(d.file("ff").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// Standard output sent to a file that cannot take all of it (past the limit on a file's
// size, which fails as a full disk does): the file is written in place and cut, and the
// ERROR, or the library's report for a FITS map, says so.
TEST(BrokenPipeE2E, StandardOutputToAFileThatFillsUpIsCut) {
  struct Case {
    const char* command;
    int status;
    const char* said;
  } cases[] = {
      {"plotcrit /dev/stdout\n", 1, "ERROR: could not write /dev/stdout: File too large; it was written in place and is cut\n"},
      {"plotkappa /dev/stdout 1 -1 1 41 -1 1 41\n", 1,
       "ERROR: could not write /dev/stdout: File too large; it was written in place and is cut\n"},
      {"plotkappa /dev/stdout 3 -1 1 41 -1 1 41\n", 106,
       "File too large; it was written in place and is cut\n(while writing FITS file /dev/stdout)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScratchDir d;
    RunLimits limits;
    limits.file_size = 2000;
    const RunResult r = run_limited(d, std::string(kSphere) + c.command, limits);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out.size(), 2000u);
    EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{"cmds.in"});
  }
}
