// Message lines printed without ending the program: ERROR, WARNING and Note.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/fatal.h"
#include "support/test_support.h"

// The message lines that do not end the program: their prefixes, and the stream each goes to.
TEST(Messages, PrefixedLinesGoOnAndKeepTheirStream) {
  {
    CaptureOutput out;
    EXPECT_NO_THROW(print_error(" No quote character(s) defined."));
    warning("ellip = 0.95 out of bounds");
    note("two\n      lines");
    EXPECT_EQ(out.text(),
              "ERROR:  No quote character(s) defined.\n"
              "WARNING: ellip = 0.95 out of bounds\n"
              "Note: two\n      lines\n");
  }
  CaptureOutput out;
  FILE* other = std::tmpfile();
  ASSERT_NE(other, nullptr);
  warning("unknown command frob (line ignored)", other);
  note("scaling to zsrc=2.000000", other);
  std::rewind(other);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, other);
  std::fclose(other);
  EXPECT_EQ(std::string(buf, n), "WARNING: unknown command frob (line ignored)\nNote: scaling to zsrc=2.000000\n");
  EXPECT_EQ(out.text(), "");
}

namespace {
// What the system answers the next writes to the descriptor kScripted (one answer a call:
// bytes taken, or -errno); every other write goes to the system unchanged.
constexpr int kScripted = 1000;
std::vector<long> scripted_answers;
long scripted_call(size_t n) {
  if (scripted_answers.empty()) return static_cast<long>(n);
  const long a = scripted_answers.front();
  scripted_answers.erase(scripted_answers.begin());
  if (a < 0) {
    errno = static_cast<int>(-a);
    return -1;
  }
  return std::min(a, static_cast<long>(n));
}
}  // namespace

// The program's write and pwrite, as this test binary links them: scripted for kScripted.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == kScripted) return scripted_call(n);
  return syscall(SYS_write, fd, buf, n);
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (fd == kScripted) return scripted_call(n);
  return syscall(SYS_pwrite64, fd, buf, n, offset);
}

// The one write loop: it goes on after an interrupted write and after a short one, and stops
// at a refused write or at a write that takes nothing (a full disk: ENOSPC, never a loop
// without end), with the reason in errno and in failure (an earlier failure kept there).
TEST(WriteFully, StopsAtARefusedOrEmptyWriteWithItsReason) {
  struct Case {
    std::vector<long> answers;
    long long offset;
    size_t done;
    int failure;
  } cases[] = {
      {{3, 7}, -1, 10, 0},          {{-EINTR, 10}, 5, 10, 0},  {{4, 0}, -1, 4, ENOSPC},
      {{0}, 40, 0, ENOSPC},         {{6, -EIO}, -1, 6, EIO},   {{-EFBIG}, 7, 0, EFBIG},
  };
  const char bytes[10] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.size());
    scripted_answers = c.answers;
    int failure = 0;
    errno = 0;
    EXPECT_EQ(write_fully(kScripted, bytes, sizeof bytes, failure, c.offset), c.done);
    EXPECT_EQ(failure, c.failure);
    if (c.failure) EXPECT_EQ(errno, c.failure);
    scripted_answers = {0};
    int earlier = EPIPE;
    write_fully(kScripted, bytes, sizeof bytes, earlier);
    EXPECT_EQ(earlier, EPIPE);
  }
  scripted_answers.clear();
}
