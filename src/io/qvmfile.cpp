// Opening files with the program's standard messages.
#include "io/qvmfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "shell/fatal.h"

namespace {
// Ends the program with an open failure's wording but the reason "Is a directory", because a
// folder can open for reading yet holds no data.
[[noreturn]] void folder_fatal(const std::string& path, const std::string& message) {
  fatal(strformat("%s: %s: %s", message.c_str(), path.c_str(), std::strerror(EISDIR)));
}
}  // namespace

FILE* open_input_file(const std::string& path, const char* mode, const std::string& message) {
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return nullptr;
  struct stat st;
  // The check runs on the descriptor actually opened, not on the name again, so it sees the very
  // file that will be read.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    folder_fatal(path, message);
  }
  return f;
}

void refuse_folder(const std::string& path, const std::string& message) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folder_fatal(path, message);
}

void input_open_failure(const std::string& path, const std::string& message, int errnum) {
  // For example, with message "could not open a.txt" and path "a.txt", the message ends with the
  // path, so the reason is added without naming it twice.
  const bool named =
      message.size() >= path.size() && message.compare(message.size() - path.size(), path.size(), path) == 0;
  if (named) fatal(strformat("%s: %s", message.c_str(), std::strerror(errnum)));
  fatal(strformat("%s: %s: %s", message.c_str(), path.c_str(), std::strerror(errnum)));
}

FILE* open_input_or_fail(const std::string& path, const char* mode, const std::string& message) {
  FILE* f = open_input_file(path, mode, message);
  if (!f) input_open_failure(path, message, errno);
  return f;
}

FILE* QVMfopen(const std::string& path, const char* mode, const std::string& message) {
  FILE* f = mode[0] == 'r' ? open_input_file(path, mode, message) : std::fopen(path.c_str(), mode);
  // errno still holds fopen's reason here, because a failed open_input_file returns straight after
  // fopen.
  if (!f) input_open_failure(path, message, errno);
  // A mode starting with anything else, such as "a", opens without any announcement.
  if (mode[0] == 'w') {
    qprintf("Opened output file: %s\n", path.c_str());
  } else if (mode[0] == 'r') {
    qprintf("Opened input file: %s\n", path.c_str());
  }
  return f;
}
