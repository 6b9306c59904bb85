// The README's table of settings against the settings the program registers: every setting
// a user can `set` is named there, in the order `set` lists them, with its default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "shell/vars.h"
#include "support/test_support.h"

namespace {

struct Row {
  std::string name, default_text, meaning;
};

// The rows "| `name` | default | meaning |" of the README section headed "### Every setting".
std::vector<Row> readme_settings() {
  std::ifstream in(source_path("README.md"));
  EXPECT_TRUE(in) << source_path("README.md");
  std::vector<Row> rows;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      inside = line == "### Every setting";
      continue;
    }
    if (!inside || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    for (size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
      std::string cell = line.substr(at, bar - at);
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      cells.push_back(cell);
    }
    if (cells.size() < 3) {
      ADD_FAILURE() << "a settings row needs three cells: " << line;
      continue;
    }
    const std::string& quoted = cells[0];
    rows.push_back({quoted.substr(1, quoted.size() - 2), cells[1], cells[2]});
  }
  return rows;
}

TEST(ReadmeSettings, EverySettingIsListedInOrderWithItsDefault) {
  start_program(stdin, stdout);
  const std::vector<VariableEntry>& registered = varlist();
  const std::vector<Row> rows = readme_settings();
  ASSERT_FALSE(registered.empty());
  // A row too few or too many shows as the first name out of step.
  for (size_t k = 0; k < std::max(registered.size(), rows.size()); ++k) {
    const std::string want = k < registered.size() ? registered[k].name : "(none)";
    const std::string have = k < rows.size() ? rows[k].name : "(none)";
    ASSERT_EQ(have, want) << "row " << k + 1 << " of the README's settings table";
    char* end = nullptr;
    const double shown = std::strtod(rows[k].default_text.c_str(), &end);
    EXPECT_TRUE(end && *end == '\0') << want << ": default " << rows[k].default_text;
    EXPECT_EQ(shown, registered[k].value) << want;
    EXPECT_FALSE(rows[k].meaning.empty()) << want;
  }
}

}  // namespace
