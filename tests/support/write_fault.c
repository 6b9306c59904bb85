// Preloaded into a program run by the end-to-end tests, makes one chosen write of it go
// wrong, as a signal or a full disk would: the Nth write (write or pwrite) to a file whose
// path ends in TW_FAULT_FILE (or, when TW_FAULT_FILE is "/name*", whose own name begins with
// "name", as a hidden temporary ".name.tmpXXXXXX" does), N = TW_FAULT_AT, meets
//   TW_FAULT_SIGNAL=sig: the signal, raised before the write runs (a signal the program holds
//                        back arrives when it lets it go);
//   TW_FAULT_ERRNO=e:    half of the bytes are written, and that write's remainder and every
//                        later write to the file fail with e.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long writes_seen;
static int failing;

// 0: write as asked; 1: fail with errno set; 2: write only the first half.
static int fault(int fd, size_t n) {
  const char* file = getenv("TW_FAULT_FILE");
  const char* at = getenv("TW_FAULT_AT");
  if (!file || !at) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(link, path, sizeof path - 1);
  if (len < 0) return 0;
  path[len] = '\0';
  const size_t fl = strlen(file);
  if (fl > 1 && file[0] == '/' && file[fl - 1] == '*') {
    const char* name = strrchr(path, '/');
    if (!name || strncmp(name + 1, file + 1, fl - 2) != 0) return 0;
  } else if ((size_t)len < fl || strcmp(path + len - fl, file) != 0) {
    return 0;
  }
  const char* err = getenv("TW_FAULT_ERRNO");
  if (failing) {
    errno = atoi(err);
    return 1;
  }
  if (++writes_seen != atol(at)) return 0;
  const char* sig = getenv("TW_FAULT_SIGNAL");
  if (sig) {
    raise(atoi(sig));
    return 0;
  }
  if (!err) return 0;
  failing = 1;
  if (n < 2) {
    errno = atoi(err);
    return 1;
  }
  return 2;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const int f = fault(fd, n);
  if (f == 1) return -1;
  return real(fd, buf, f == 2 ? n / 2 : n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  const int f = fault(fd, n);
  if (f == 1) return -1;
  return real(fd, buf, f == 2 ? n / 2 : n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }
