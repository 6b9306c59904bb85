#include "io/scratch_records.h"

#include <cerrno>
#include <cstring>

#include "shell/fatal.h"

bool read_rest(FILE* f, std::string& bytes) {
  bytes.clear();
  char buf[1 << 16];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, got);
  if (!std::ferror(f)) return true;
  if (errno == 0) errno = EIO;
  return false;
}

ScratchRecords::ScratchRecords(const std::string& path, const std::string& open_message, bool announce)
    : written_(std::make_unique<ByteTally>()), out_(path, *written_, open_message) {
  // The reading handle is taken now, while the name is still the file just created.
  in_ = FileHandle(std::fopen(path.c_str(), "r"));
  if (!in_) fatal(strformat("could not read %s: %s", path.c_str(), std::strerror(errno)));
  if (announce) qprintf("Opened output file: %s\n", path.c_str());
}

FileHandle ScratchRecords::read_back(const std::string& who, bool announce) {
  const std::string path = out_.path();
  out_.close();
  // One read: the bytes checked are the bytes parsed, whatever happens to the file after.
  ByteTally read;
  if (in_) {
    std::rewind(in_);
    if (!read_rest(in_, bytes_)) fatal(strformat("could not read %s: %s", path.c_str(), std::strerror(errno)));
    in_.close();
    read.add(bytes_.data(), bytes_.size());
  }
  if (!written_ || !(read == *written_))
    fatal(strformat("%s temp file %s was changed during the run", who.c_str(), path.c_str()));
  if (announce) qprintf("Opened input file: %s\n", path.c_str());
  FileHandle f(::fmemopen(bytes_.data(), bytes_.size(), "r"));
  if (!f) fatal(strformat("could not read %s: %s", path.c_str(), std::strerror(errno)));
  return f;
}
