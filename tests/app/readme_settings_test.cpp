// The README against what the program registers: every setting a user can `set` is named in
// its settings table, in the order `set` lists them, with its default; every command that
// `help` lists is named once in its command index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/startup.h"
#include "shell/commands.h"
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

// The commands the README's "## Command index" names: the backquoted names that open its
// list lines ("- `turnon`, `turnoff` switch ..."), with how often each is named.
std::map<std::string, int> readme_command_index() {
  std::ifstream in(source_path("README.md"));
  std::map<std::string, int> named;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Command index";
    if (!inside || line.rfind("- `", 0) != 0) continue;
    size_t at = 2;
    while (line.compare(at, 1, "`") == 0) {
      const size_t close = line.find('`', at + 1);
      if (close == std::string::npos) break;
      ++named[line.substr(at + 1, close - at - 1)];
      at = close + 1;
      if (line.compare(at, 2, ", ") != 0) break;
      at += 2;
    }
  }
  return named;
}

TEST(ReadmeCommandIndex, EveryCommandIsNamedOnceAndNothingElse) {
  start_program(stdin, stdout);
  std::map<std::string, int> named = readme_command_index();
  ASSERT_FALSE(named.empty()) << "no \"## Command index\" list in the README";
  for (const CommandSpec* e : cmdlist()) {
    EXPECT_EQ(named[e->name], 1) << e->name << " in the README's command index";
    named.erase(e->name);
  }
  for (const auto& extra : named) ADD_FAILURE() << "the command index names " << extra.first << ", which is no command";
}

}  // namespace
