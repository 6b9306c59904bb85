// A scratch file is read back once: what is parsed is the very bytes that were checked,
// whatever happens to the file afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "io/scratch_records.h"
#include "shell/words.h"
#include "support/test_support.h"

namespace {

std::string rest_of(FILE* f) {
  std::string s;
  EXPECT_TRUE(read_rest(f, s));
  return s;
}

}  // namespace

TEST(ScratchRecords, WhatIsReadBackIsWhatWasCheckedWhateverTheFileBecomes) {
  ScratchDir dir;
  CaptureOutput out;
  ScratchRecords tmp(dir.file("bf.tmp"), "could not open batchfit output file", true);
  const std::string records = "# index Nimg\n1 4\n# fit\nchi 1.5\n# index Nimg\n2 4\n";
  std::fputs(records.c_str(), tmp.out());
  tmp.out().flush();
  FileHandle in = tmp.read_back("batchfit");
  // Emptied, then refilled with another run's records, while the command parses.
  ASSERT_EQ(truncate(dir.file("bf.tmp").c_str(), 0), 0);
  std::string first;
  ASSERT_TRUE(read_line(in, first));
  EXPECT_EQ(first, "# index Nimg");
  dir.write("bf.tmp", "# index Nimg\n9 2\n");
  EXPECT_EQ(rest_of(in), records.substr(first.size() + 1));
  EXPECT_NE(out.text().find("Opened input file: " + dir.file("bf.tmp") + "\n"), std::string::npos);
}

TEST(ScratchRecords, AChangedOrEmptiedFileIsRefused) {
  ScratchDir dir;
  CaptureOutput out;
  struct Case { const char* name; std::string contents; };
  const Case cases[] = {{"emptied", ""}, {"cut", "# index"}, {"other", "# index Nimg\n2 4\n"}};
  for (const Case& c : cases) {
    ScratchRecords tmp(dir.file("m-1.tmp"), "could not open mcmc temp file for writing", false);
    std::fputs("# index Nimg\n1 4\n", tmp.out());
    tmp.out().flush();
    dir.write("m-1.tmp", c.contents);
    EXPECT_EQ(fatal_message([&] { tmp.read_back("mcmc", false); }),
              "mcmc temp file " + dir.file("m-1.tmp") + " was changed during the run")
        << c.name;
  }
  // Nothing written and nothing changed: an empty stream.
  ScratchRecords none(dir.file("e.tmp"), "could not open batchmock1 output file", false);
  FileHandle in = none.read_back("batchmock", false);
  EXPECT_EQ(rest_of(in), "");
}
