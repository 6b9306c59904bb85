// Checked output files: a whole file replaces its target only when complete, and every
// failure ends the program with a message naming the file and the system's reason.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/outfile.h"
#include "shell/fatal.h"
#include "support/test_support.h"

namespace {

// The hidden names in a folder.
std::vector<std::string> hidden_entries(const std::string& dir) {
  std::vector<std::string> v;
  for (const std::string& n : dir_entries(dir))
    if (n[0] == '.') v.push_back(n);
  return v;
}

// Runs fn in a child process (as the given user when uid >= 0) and returns what it wrote
// into the string it was given; fn must not leave the child.
template <class F>
std::string in_child(uid_t uid, gid_t gid, bool as_user, F&& fn) {
  int p[2];
  if (pipe(p) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string said;
    if (as_user && (setgid(gid) != 0 || setuid(uid) != 0)) said = "(setuid failed)";
    else fn(said);
    if (write(p[1], said.data(), said.size()) < 0) {}
    _exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace

TEST(WholeFile, ReplacesTheTargetOnlyOnCommit) {
  ScratchDir dir;
  dir.write("r.dat", "old complete file\n");
  {
    WholeFile f(dir.file("r.dat"));
    std::fputs("new\n", f);
    // While it is written the target still holds the earlier file, beside one hidden temporary.
    EXPECT_EQ(dir.read("r.dat"), "old complete file\n");
    const auto e = dir_entries(dir.path());
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].rfind(".r.dat.tmp", 0), 0u) << e[0];
    f.commit();
  }
  EXPECT_EQ(dir.read("r.dat"), "new\n");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"r.dat"});
  struct stat st;
  ASSERT_EQ(stat(dir.file("r.dat").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u);  // the mode of a new file, not the temporary's 0600

  // Left without commit (an error path unwinding): the temporary goes, the target stays.
  {
    WholeFile f(dir.file("r.dat"));
    std::fputs("half", f);
  }
  EXPECT_EQ(dir.read("r.dat"), "new\n");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"r.dat"});
}

TEST(WholeFile, AFailedWriteCloseOrRenameKeepsTheEarlierFile) {
  ScratchDir dir;
  struct Case { WholeFileFault step; int err; const char* reason; };
  const Case cases[] = {
      {WholeFileFault::Write, ENOSPC, "No space left on device"},
      {WholeFileFault::Close, EIO, "Input/output error"},
      {WholeFileFault::Rename, EXDEV, "Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    dir.write("keep.dat", "1 2 3\n4 5 6\n");
    const FatalError e = fatal_of([&] {
      WholeFile f(dir.file("keep.dat"));
      std::fputs("7 8 9\n", f);
      inject_whole_file_fault(c.step, c.err);
      f.commit();
    });
    EXPECT_EQ(e.kind, FatalKind::Error);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.message, "could not write " + dir.file("keep.dat") + ": " + c.reason);
    EXPECT_EQ(dir.read("keep.dat"), "1 2 3\n4 5 6\n");
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"keep.dat"});
  }
}

TEST(WholeFile, OpenFailuresNameThePathAndTheReason) {
  ScratchDir dir;
  EXPECT_EQ(fatal_message([&] { WholeFile f(dir.file("no/x.dat")); }),
            "could not write " + dir.file("no/x.dat") + ": No such file or directory");
  EXPECT_EQ(fatal_message([&] { WholeFile f(dir.file("no/x.dat"), "could not open fit output file"); }),
            "could not open fit output file: " + dir.file("no/x.dat") + ": No such file or directory");
  // A folder in the target's place is refused, never replaced.
  mkdir(dir.file("sub").c_str(), 0755);
  EXPECT_EQ(fatal_message([&] { WholeFile f(dir.file("sub")); }),
            "could not write " + dir.file("sub") + ": Is a directory");
}

TEST(WholeFile, ADeviceIsWrittenInPlaceAndAFullOneFails) {
  // /dev/full is never replaced by a renamed temporary, and its refusal is reported.
  EXPECT_EQ(fatal_message([] {
              WholeFile f("/dev/full");
              std::fputs("x\n", f);
              f.commit();
            }),
            "could not write /dev/full: No space left on device");
  WholeFile n("/dev/null");
  std::fputs("x\n", n);
  n.commit();
}

// Files committed together are all written and checked before the first replaces its
// target: one that cannot be written leaves every target as it was, and no temporary.
TEST(WholeFile, FilesCommittedTogetherAreAllCheckedBeforeAnyIsReplaced) {
  ScratchDir dir;
  dir.write("a.dat", "earlier a\n");
  dir.write("b.dat", "earlier b\n");
  EXPECT_EQ(fatal_message([&] {
              WholeFile a(dir.file("a.dat")), b(dir.file("b.dat")), full("/dev/full");
              for (FILE* f : {a.get(), b.get(), full.get()}) std::fputs("new\n", f);
              WholeFile::commit_together({&a, &b, &full});
            }),
            "could not write /dev/full: No space left on device");
  EXPECT_EQ(dir.read("a.dat"), "earlier a\n");
  EXPECT_EQ(dir.read("b.dat"), "earlier b\n");
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"a.dat", "b.dat"}));

  WholeFile a(dir.file("a.dat")), b(dir.file("b.dat")), c(dir.file("c.dat")), unopened;
  for (FILE* f : {a.get(), b.get(), c.get()}) std::fputs("new\n", f);
  WholeFile::commit_together({&a, &unopened, &b, &c});
  for (const char* f : {"a.dat", "b.dat", "c.dat"}) EXPECT_EQ(dir.read(f), "new\n") << f;
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"a.dat", "b.dat", "c.dat"}));
}

// A pipe or a FIFO written as a named file whose reader has left: the write fails with
// "Broken pipe" and the run ends, status 1, with the ERROR on standard error (the program is
// not ended by SIGPIPE, which it keeps at its default here). The failure is raised by the
// file's checked flush or commit, as the program's entry reports it, never from inside the
// C library's writing; a second broken stream that the exit flushes does not end it again.
TEST(WholeFile, APipeWhoseReaderLeftEndsTheRunAsAFailedWrite) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("ff").c_str(), 0600), 0);
  // Runs write in a child whose standard error is kept; the status and what it said.
  auto ended_by = [](const std::function<void()>& write) {
    int e[2];
    if (pipe(e) != 0) return std::make_pair(-1, std::string("(no pipe)"));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(e[0]);
      dup2(e[1], 2);
      ::signal(SIGPIPE, SIG_DFL);
      try {
        write();
      } catch (const FatalError& e) {
        std::exit(report_fatal(e));  // as the program's entry ends it; the exit flushes every stream
      }
      _exit(99);  // the run was not ended
    }
    close(e[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(e[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(e[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err);
  };
  for (int kind = 0; kind < 5; ++kind) {
    SCOPED_TRACE(kind);
    std::string name;
    const auto [status, err] = ended_by([&] {
      int reader = -1;
      if (kind == 4) {  // two pipes whose readers are gone: the first flushed, the second left to the exit
        int p[2], q[2];
        if (pipe(p) != 0 || pipe(q) != 0) return;
        close(p[0]);
        close(q[0]);
        name = "/dev/fd/" + std::to_string(p[1]);
        static OutFile second;  // still open, its bytes unwritten, when the run ends
        second = OutFile("/dev/fd/" + std::to_string(q[1]), "w");
        std::fputs("second\n", second);
        OutFile first(name, "w");
        std::fputs("first\n", first);
        first.flush();
        return;
      }
      if (kind < 2) {  // a pipe named through its descriptor, its reader gone before the write
        int p[2];
        if (pipe(p) != 0) return;
        close(p[0]);
        name = "/dev/fd/" + std::to_string(p[1]);
      } else {  // a FIFO whose reader is there when it is opened and leaves before the write
        name = dir.file("ff");
        reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
      }
      if (kind % 2 == 0) {
        WholeFile w(name);
        if (reader >= 0) close(reader);
        std::fputs("data\n", w);
        w.commit();
      } else {
        OutFile o(name, "w");
        if (reader >= 0) close(reader);
        std::fputs("record\n", o);
        o.flush();
      }
    });
    EXPECT_EQ(status, 1) << err;
    const std::string said = "could not write " + (kind < 2 || kind == 4 ? std::string("/dev/fd/") : dir.file("ff"));
    EXPECT_EQ(err.rfind("ERROR: " + said, 0), 0u) << err;
    EXPECT_NE(err.find(": Broken pipe\n"), std::string::npos) << err;
    EXPECT_EQ(count_occurrences(err, "ERROR"), 1) << err;
  }
}

TEST(WholeFile, ALinkIsFollowedToItsTarget) {
  ScratchDir dir;
  dir.write("real.dat", "old\n");
  ASSERT_EQ(symlink(dir.file("real.dat").c_str(), dir.file("link.dat").c_str()), 0);
  WholeFile f(dir.file("link.dat"));
  std::fputs("new\n", f);
  f.commit();
  EXPECT_EQ(dir.read("real.dat"), "new\n");
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(OutFile, FlushAndCloseReportTheFailedWrite) {
  OutFile f("/dev/full", "w");
  std::fputs("a record\n", f);
  EXPECT_EQ(fatal_message([&] { f.flush(); }), "could not write /dev/full: No space left on device");
  OutFile g("/dev/full", "a");
  std::fputs("a record\n", g);
  EXPECT_EQ(fatal_message([&] { g.close(); }), "could not write /dev/full: No space left on device");
  ScratchDir dir;
  EXPECT_EQ(fatal_message([&] { OutFile h(dir.file("no/c.tmp"), "w", "could not open chain file"); }),
            "could not open chain file: " + dir.file("no/c.tmp") + ": No such file or directory");
}

TEST(OutFile, AFullFilesystemIsReportedWhereTheWriteFailedAndKeepsEarlierWholeFiles) {
  ScratchDir dir;
  const std::string mnt = dir.file("small");
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  {
    WholeFile k(mnt + "/keep.dat");
    std::fputs("complete\n", k);
    k.commit();
  }
  // A chain file, whose bytes are tallied as they go: the system's reason all the same.
  const std::string path = mnt + "/chain.tmp";
  ByteTally tally;
  OutFile f(path, tally);
  const std::string row(100, '1');
  long flushed = 0;
  const std::string m1 = fatal_message([&] {
    for (;;) {
      std::fprintf(f, "%s\n", row.c_str());
      f.flush();
      ++flushed;
    }
  });
  EXPECT_EQ(m1, "could not write " + path + ": No space left on device");
  EXPECT_GT(flushed, 100);
  const std::string m2 = fatal_message([&] {
    WholeFile k(mnt + "/keep.dat");
    for (int i = 0; i < 100; ++i) std::fprintf(k, "%s\n", row.c_str());
    k.commit();
  });
  EXPECT_EQ(m2, "could not write " + mnt + "/keep.dat: No space left on device");
  std::string kept;
  if (FILE* in = std::fopen((mnt + "/keep.dat").c_str(), "r")) {
    char buf[64] = "";
    kept = std::fgets(buf, sizeof buf, in) ? buf : "";
    std::fclose(in);
  }
  EXPECT_EQ(kept, "complete\n");
  EXPECT_EQ(dir_entries(mnt), (std::vector<std::string>{"chain.tmp", "keep.dat"}));
  f = OutFile();
  umount2(mnt.c_str(), MNT_DETACH);
}

// A file's tally tells the bytes written from any other content, also of the same length.
TEST(OutFile, TallySeesAFileReplacedByOneOfTheSameLength) {
  ScratchDir dir;
  ByteTally written;
  {
    OutFile f(dir.file("c-1.tmp"), written);
    std::fputs(" 1.000000e+00 2.000000e+00 -1\n", f);
    std::fputs(" 3.000000e+00 4.000000e+00 1\n", f);
    f.close();
  }
  auto tally = [&] {
    FILE* in = std::fopen(dir.file("c-1.tmp").c_str(), "r");
    const ByteTally t = tally_of(in);
    std::fclose(in);
    return t;
  };
  EXPECT_EQ(written.count, 59);
  EXPECT_TRUE(tally() == written);
  // Two rows of another chain, the same length.
  dir.write("c-1.tmp", " 3.000000e+00 4.000000e+00 1\n 1.000000e+00 2.000000e+00 -1\n");
  EXPECT_FALSE(tally() == written);
}

// A path naming a descriptor is written through it: appended where the descriptor stands,
// never truncated or replaced, and a descriptor that cannot take data fails as standard
// output does.
TEST(WholeFile, ADescriptorPathIsWrittenThroughTheDescriptor) {
  ScratchDir dir;
  dir.write("run.log", "line 1 of an earlier log\n");
  struct stat before;
  ASSERT_EQ(stat(dir.file("run.log").c_str(), &before), 0);
  const int fd = open(dir.file("run.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string names[] = {"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd)};
  for (const std::string& name : names) {
    WholeFile w(name);
    std::fputs("whole\n", w);
    w.commit();
    OutFile o(name, "w");
    std::fputs("record\n", o);
    o.close();
  }
  close(fd);
  EXPECT_EQ(dir.read("run.log"), "line 1 of an earlier log\nwhole\nrecord\nwhole\nrecord\n");
  struct stat after;
  ASSERT_EQ(stat(dir.file("run.log").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"run.log"});

  // Open for reading only, and closed.
  const int ro = open(dir.file("run.log").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  const std::string rname = "/dev/fd/" + std::to_string(ro);
  EXPECT_EQ(fatal_message([&] { WholeFile w(rname, "could not open critical curve output file"); }),
            "could not write " + rname + ": Bad file descriptor");
  EXPECT_EQ(fatal_message([&] { OutFile o(rname, "a", "could not open chain file"); }),
            "could not write " + rname + ": Bad file descriptor");
  close(ro);
  EXPECT_EQ(fatal_message([&] { WholeFile w(rname); }), "could not write " + rname + ": Bad file descriptor");
  EXPECT_EQ(dir.read("run.log"), "line 1 of an earlier log\nwhole\nrecord\nwhole\nrecord\n");
}

// Names up to the folder's limit are written: the temporary takes a shorter name then.
TEST(WholeFile, ANameAtTheFoldersLimitIsWritten) {
  ScratchDir dir;
  for (const size_t len : {244, 250, 255}) {
    const std::string name(len, 'L');
    WholeFile f(dir.file(name));
    std::fputs("x\n", f);
    EXPECT_EQ(hidden_entries(dir.path()).size(), 1u);
    f.commit();
    EXPECT_EQ(dir.read(name), "x\n");
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{name});
    std::remove(dir.file(name).c_str());
  }
  // One character more is refused when the file is opened, not after it has been written.
  const std::string over(256, 'L');
  EXPECT_EQ(fatal_message([&] { WholeFile f(dir.file(over), "could not open critical curve output file"); }),
            "could not open critical curve output file: " + dir.file(over) + ": File name too long");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
}

// A replaced file keeps its mode; a new one gets the mode of any new file.
TEST(WholeFile, AReplacedFileKeepsItsMode) {
  ScratchDir dir;
  auto mode_of = [&](const std::string& name) {
    struct stat st;
    return stat(dir.file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const mode_t m : {0600, 0755, 0640}) {
    dir.write("r.dat", "old\n");
    chmod(dir.file("r.dat").c_str(), m);
    WholeFile f(dir.file("r.dat"));
    std::fputs("new\n", f);
    f.commit();
    EXPECT_EQ(dir.read("r.dat"), "new\n");
    EXPECT_EQ(mode_of("r.dat"), m);
  }
  const mode_t mask = umask(022);
  WholeFile f(dir.file("n.dat"));
  f.commit();
  umask(mask);
  EXPECT_EQ(mode_of("n.dat"), 0644u);
}

// A dangling link gets its target created, a relative one beside the link; a target in a
// folder that does not exist is an open failure.
TEST(WholeFile, ADanglingLinkGetsItsTargetCreated) {
  ScratchDir dir;
  mkdir(dir.file("sub").c_str(), 0755);
  ASSERT_EQ(symlink("sub/t.dat", dir.file("rel").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("abs.dat").c_str(), dir.file("sub/abs").c_str()), 0);
  ASSERT_EQ(symlink("rel", dir.file("chain").c_str()), 0);
  for (const char* link : {"rel", "sub/abs", "chain"}) {
    WholeFile f(dir.file(link));
    std::fprintf(f, "through %s\n", link);
    f.commit();
    struct stat st;
    ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(dir.read("sub/t.dat"), "through chain\n");
  EXPECT_EQ(dir.read("abs.dat"), "through sub/abs\n");
  ASSERT_EQ(symlink("nowhere/x.dat", dir.file("lost").c_str()), 0);
  EXPECT_EQ(fatal_message([&] { WholeFile f(dir.file("lost"), "could not open critical curve output file"); }),
            "could not open critical curve output file: " + dir.file("lost") + ": No such file or directory");
  EXPECT_EQ(hidden_entries(dir.path()).size(), 0u);
}

// A file its user may not write is refused and kept; root writes it as before.
TEST(WholeFile, AFileTheUserMayNotWriteIsRefused) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 0777);
  dir.write("ro.dat", "kept\n");
  chmod(dir.file("ro.dat").c_str(), 0444);
  const bool root = geteuid() == 0;
  const struct passwd* pw = root ? getpwnam("tester") : nullptr;
  if (root && !pw) GTEST_SKIP() << "no ordinary user to run as";
  const std::string said = in_child(pw ? pw->pw_uid : 0, pw ? pw->pw_gid : 0, root, [&](std::string& out) {
    out = fatal_message([&] {
      WholeFile f(dir.file("ro.dat"), "could not open startup file");
      std::fputs("new\n", f);
      f.commit();
    });
  });
  EXPECT_EQ(said, "could not open startup file: " + dir.file("ro.dat") + ": Permission denied");
  EXPECT_EQ(dir.read("ro.dat"), "kept\n");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"ro.dat"});
  if (!root) return;
  WholeFile f(dir.file("ro.dat"));
  std::fputs("new\n", f);
  f.commit();
  EXPECT_EQ(dir.read("ro.dat"), "new\n");
  struct stat st;
  ASSERT_EQ(stat(dir.file("ro.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// SIGINT, SIGTERM, SIGHUP (a closed terminal or a dropped login), SIGQUIT, SIGXCPU and
// SIGXFSZ (limits on CPU time and on a file's size) remove the temporaries that are open,
// and the program dies by the signal.
TEST(WholeFile, AnInterruptRemovesTheOpenTemporaries) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ}) {
    ScratchDir dir;
    dir.write("a.dat", "earlier\n");
    const pid_t pid = fork();
    if (pid == 0) {
      const struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would leave a core file
      WholeFile a(dir.file("a.dat")), b(dir.file("b.dat"));
      struct sigaction now;
      if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) _exit(77);  // started ignoring it
      std::fputs("half", a);
      std::fflush(a);
      kill(getpid(), sig);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "the signal is ignored in this test run";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"a.dat"});
    EXPECT_EQ(dir.read("a.dat"), "earlier\n");
  }
}

// A signal the program was started to ignore (as under nohup) stays ignored: the run goes on
// and its files are written.
TEST(WholeFile, ASignalIgnoredAtStartStaysIgnored) {
  ScratchDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    WholeFile a(dir.file("a.dat"));
    std::fputs("whole\n", a);
    kill(getpid(), SIGHUP);
    a.commit();
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(dir.read("a.dat"), "whole\n");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"a.dat"});
}

// A folder that refuses the temporary (no write permission, a read-only mount) or the
// rename, while the file itself may be written: the file is written in place, whole, with
// no temporary left; its mode stays. A new file in such a folder is still refused.
TEST(WholeFile, AFileTheFolderWillNotReplaceIsWrittenInPlace) {
  ScratchDir dir;
  struct Case { WholeFileFault step; int err; };
  const Case cases[] = {{WholeFileFault::Temporary, EACCES},
                        {WholeFileFault::Temporary, EROFS},
                        {WholeFileFault::Rename, EPERM},
                        {WholeFileFault::Rename, EACCES}};
  for (const Case& c : cases) {
    dir.write("r.dat", "an earlier file, longer than the new one\n");
    chmod(dir.file("r.dat").c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(dir.file("r.dat").c_str(), &before), 0);
    if (c.step == WholeFileFault::Temporary) inject_whole_file_fault(c.step, c.err);
    WholeFile f(dir.file("r.dat"));
    std::fputs("new\n", f);
    if (c.step == WholeFileFault::Rename) inject_whole_file_fault(c.step, c.err);
    f.commit();
    EXPECT_EQ(dir.read("r.dat"), "new\n") << c.err;
    struct stat after;
    ASSERT_EQ(stat(dir.file("r.dat").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.err;
    EXPECT_EQ(after.st_mode & 0777, 0640u) << c.err;
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"r.dat"}) << c.err;
  }
  // In place, a file that appends keeps its contents; one that writes nothing is emptied.
  inject_whole_file_fault(WholeFileFault::Temporary, EACCES);
  WholeFile a(dir.file("r.dat"));
  a.copy_target();
  std::fputs("appended\n", a);
  a.commit();
  EXPECT_EQ(dir.read("r.dat"), "new\nappended\n");
  inject_whole_file_fault(WholeFileFault::Temporary, EACCES);
  WholeFile e(dir.file("r.dat"));
  e.commit();
  EXPECT_EQ(dir.read("r.dat"), "");
  inject_whole_file_fault(WholeFileFault::Temporary, EACCES);
  EXPECT_EQ(fatal_message([&] { WholeFile n(dir.file("n.dat"), "could not open fit output file"); }),
            "could not open fit output file: " + dir.file("n.dat") + ": Permission denied");
  inject_whole_file_fault(WholeFileFault::None, 0);
}

// A file written in place whose writes then fail is cut, and the ERROR says so: written in
// place from the start, or copied in after the rename was refused (the copy needs the room
// that the temporary still holds).
TEST(WholeFile, AFailedWriteInPlaceSaysTheFileIsCut) {
  ScratchDir dir;
  const std::string mnt = dir.file("small");
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string path = mnt + "/r.dat", cut = "could not write " + path + ": No space left on device; it was written in place and is cut";
  const std::string row(99, '1');
  struct Case { WholeFileFault step; int err; int rows; };
  const Case cases[] = {{WholeFileFault::Temporary, EROFS, 1000}, {WholeFileFault::Rename, EPERM, 400}};
  for (const Case& c : cases) {
    dir.write("small/r.dat", "earlier\n");
    const std::string m = fatal_message([&] {
      if (c.step == WholeFileFault::Temporary) inject_whole_file_fault(c.step, c.err);
      WholeFile f(path);
      for (int i = 0; i < c.rows; ++i) std::fprintf(f, "%s\n", row.c_str());
      if (c.step == WholeFileFault::Rename) inject_whole_file_fault(c.step, c.err);
      f.commit();
    });
    EXPECT_EQ(m, cut) << c.err;
    EXPECT_EQ(dir_entries(mnt), std::vector<std::string>{"r.dat"}) << c.err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 100L * c.rows) << c.err;
  }
  inject_whole_file_fault(WholeFileFault::None, 0);
}

// A failed write that cuts a file written in place is reported so by whoever finds it: the
// flush of a record (flush_record) and a writer's own report (told that the file is cut).
// The writes fail past a limit on the file's size, as on a full disk, in a child process.
TEST(WholeFile, AFailedWriteInPlaceIsReportedCutWhoeverFindsIt) {
  ScratchDir dir;
  static int reported_errnum = 0;
  static bool reported_cut = false;
  const WholeFile::FailureReport report = [](const std::string& path, int errnum, bool opening, bool cut) {
    reported_errnum = errnum;
    reported_cut = cut && !opening;
    throw FatalError(FatalKind::Error, "reported " + path, 1);
  };
  const std::string path = dir.file("r.dat");
  const std::string cut = "could not write " + path + ": File too large; it was written in place and is cut";
  const std::string row(99, '1');
  for (const bool own_report : {false, true}) {
    SCOPED_TRACE(own_report);
    dir.write("r.dat", "earlier\n");
    const pid_t pid = fork();
    if (pid == 0) {
      const struct rlimit size = {1000, 1000};
      if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(2);
      ::signal(SIGXFSZ, SIG_IGN);
      const std::string m = fatal_message([&] {
        inject_whole_file_fault(WholeFileFault::Temporary, EACCES);
        WholeFile f = own_report ? WholeFile(path, report) : WholeFile(path);
        for (int i = 0; i < 100; ++i) {
          std::fprintf(f, "%s\n", row.c_str());
          flush_record(f);
        }
        f.commit();
      });
      const bool ok = own_report ? m == "reported " + path && reported_errnum == EFBIG && reported_cut : m == cut;
      if (!ok) std::fprintf(stderr, "%s\n", m.c_str());
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"r.dat"});
    EXPECT_LE(dir.read("r.dat").size(), 1000u);
  }
}

// As an ordinary user: a file open to all in a folder the user may not write, and another
// user's file open to all in a sticky folder open to all, are written in place; the user's
// own new file in the closed folder is refused at the open, before any work.
TEST(WholeFile, AnOrdinaryUserWritesAFileTheFolderWillNotReplace) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  const bool root = geteuid() == 0;
  const struct passwd* pw = root ? getpwnam("tester") : nullptr;
  if (root && !pw) GTEST_SKIP() << "no ordinary user to run as (make one named tester)";
  mkdir(dir.file("closed").c_str(), 0755);
  dir.write("closed/r.dat", "earlier\n");
  chmod(dir.file("closed/r.dat").c_str(), 0666);
  chmod(dir.file("closed").c_str(), 0555);
  if (root) {
    mkdir(dir.file("shared").c_str(), 0755);
    chmod(dir.file("shared").c_str(), 01777);
    dir.write("shared/s.dat", "earlier\n");  // root's file
    chmod(dir.file("shared/s.dat").c_str(), 0666);
  }
  const std::string said = in_child(pw ? pw->pw_uid : 0, pw ? pw->pw_gid : 0, root, [&](std::string& out) {
    std::vector<std::string> names = {"closed/r.dat"};
    if (root) names.push_back("shared/s.dat");
    for (const std::string& n : names) {
      out += fatal_message([&] {
        WholeFile f(dir.file(n));
        std::fputs("new\n", f);
        f.commit();
      }) + "\n";
    }
    out += fatal_message([&] { WholeFile f(dir.file("closed/n.dat"), "could not open fit output file"); });
  });
  const std::string ok = root ? "(no error)\n(no error)\n" : "(no error)\n";
  EXPECT_EQ(said, ok + "could not open fit output file: " + dir.file("closed/n.dat") + ": Permission denied");
  EXPECT_EQ(dir.read("closed/r.dat"), "new\n");
  EXPECT_EQ(dir_entries(dir.file("closed")), std::vector<std::string>{"r.dat"});
  if (root) {
    EXPECT_EQ(dir.read("shared/s.dat"), "new\n");
    EXPECT_EQ(dir_entries(dir.file("shared")), std::vector<std::string>{"s.dat"});
  }
  chmod(dir.file("closed").c_str(), 0755);
}

// Two runs appending to one file: the second is refused while the first holds it, and
// takes it once the first is done; a file made only for the lock does not outlive it, one
// that the results replaced does.
TEST(AppendLock, ASecondRunIsRefusedWhileTheFirstAppends) {
  ScratchDir dir;
  const std::string p = dir.file("m-p.dat");
  {
    AppendLock first(p);
    EXPECT_TRUE(dir.exists("m-p.dat"));
    EXPECT_EQ(fatal_message([&] { AppendLock second(p); }), p + " is being appended to by another run");
    EXPECT_TRUE(dir.exists("m-p.dat"));
  }
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
  {
    AppendLock first(p);
    WholeFile f(p);
    f.copy_target();
    std::fputs("# new lens\n", f);
    f.commit();
  }
  EXPECT_EQ(dir.read("m-p.dat"), "# new lens\n");
  {
    AppendLock again(p);  // an earlier file: kept whatever happens
  }
  EXPECT_EQ(dir.read("m-p.dat"), "# new lens\n");
  // The lock follows the name: a file put in its place in another process is locked anew.
  // The child says when its lock is whole (the name checked); it never leaves this block, so
  // no refusal runs the rest of the test, and its folder's removal, in the child.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    try {
      AppendLock held(p);
      if (write(ready[1], "l", 1) == 1)
        for (;;) pause();
    } catch (...) {
    }
    _exit(1);
  }
  close(ready[1]);
  char said = 0;
  const bool held = read(ready[0], &said, 1) == 1;
  close(ready[0]);
  ASSERT_TRUE(held) << "the child could not take the lock";
  EXPECT_EQ(fatal_message([&] { AppendLock second(p); }), p + " is being appended to by another run");
  dir.write("new.dat", "another file\n");
  std::rename(dir.file("new.dat").c_str(), p.c_str());
  EXPECT_EQ(fatal_message([&] { AppendLock second(p); }), "(no error)");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A FIFO at the name holds nothing to read back and cannot be added to where it stands: the
// lock refuses it at once, with no writer at its other end to wait for, and leaves it there.
TEST(AppendLock, AFifoIsRefusedWithoutWaiting) {
  ScratchDir dir;
  const std::string p = dir.file("m-p.dat");
  ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
  EXPECT_EQ(fatal_message([&] { AppendLock lock(p); }), p + " is a FIFO, which cannot be appended to");
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A link to no file at the locked name: the lock makes the file the link names (it never
// waits on the link as on a file another run is making), and removes it again when the
// run leaves it empty; the link stays. A file that can be neither opened nor made goes to
// the caller's report, which is told that the file was to be made.
TEST(AppendLock, ALinkToNoFileGetsTheFileItNames) {
  ScratchDir dir;
  const std::string p = dir.file("t.fits");
  ASSERT_EQ(symlink("target.fits", p.c_str()), 0);
  {
    AppendLock lock(p);
    EXPECT_TRUE(dir.exists("target.fits"));
    EXPECT_EQ(fatal_message([&] { AppendLock second(p); }), p + " is being appended to by another run");
  }
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"t.fits"});
  {
    AppendLock lock(p);
    dir.write("target.fits", "a table\n");
  }
  EXPECT_EQ(dir.read("t.fits"), "a table\n");

  static bool told_creating = false;
  const AppendLock::OpenFailure report = [](const std::string& path, int, bool creating) {
    told_creating = creating;
    throw FatalError(FatalKind::Error, "reported " + path, 1);
  };
  const std::string missing = dir.file("none/t.fits");
  EXPECT_EQ(fatal_message([&] { AppendLock lock(missing, report); }), "reported " + missing);
  EXPECT_TRUE(told_creating);
}
