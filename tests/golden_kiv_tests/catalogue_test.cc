// The one test that holds the catalogue to the nine rows fixed for it.
#include "catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "fixed_rows.h"

namespace golden {
namespace {

// A row as text, every field that decides what it runs and checks (not
// where it stands in its file).
std::string described(const Scenario& s) {
  std::ostringstream out;
  const auto step = [&out](const std::optional<Step>& step) {
    if (!step) return;
    for (std::string_view a : step->args) out << " [" << a << "]";
    out << " start failure [" << step->start_failure << "]";
  };
  out << s.test_name << " case [" << s.case_name << "] args";
  for (std::string_view a : s.args) out << " [" << a << "]";
  out << " pipeline [" << s.pipeline << "] start failure [" << s.start_failure << "]\n  before";
  step(s.before);
  out << "\n  checks";
  for (const Check& c : s.checks) out << " (" << c.kind << " [" << c.text << "] [" << c.message << "])";
  out << "\n  after";
  step(s.after);
  return out.str();
}

// Why `rows` are not in alphabetical order of test names, each name once,
// naming the first row out of place; "" when they are.
std::string order_problem(const std::vector<Scenario>& rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    const Scenario& before = rows[i - 1];
    const Scenario& row = rows[i];
    const std::string where = " (" + std::string(catalogue_file()) + ":" + std::to_string(row.line) + ")";
    if (row.test_name == before.test_name) return "two rows share a test name: " + std::string(row.test_name) + where;
    if (row.test_name < before.test_name) {
      return "the catalogue is not in alphabetical order of test names: " + std::string(row.test_name) + where +
             " stands after " + std::string(before.test_name);
    }
  }
  return "";
}

// Each of the nine fixed rows stands in the catalogue as it was fixed, and
// the catalogue is in alphabetical order of its test names. A row added
// beside them, wherever it sorts, changes nothing here.
TEST(CatalogueTest, HoldsTheFixedRowsUnchanged) {
  for (const Scenario& fixed : fixed_rows()) {
    const auto found = std::find_if(catalogue().begin(), catalogue().end(),
                                    [&fixed](const Scenario& s) { return s.test_name == fixed.test_name; });
    if (found == catalogue().end()) {
      ADD_FAILURE() << "a row fixed for the catalogue has gone: " << fixed.test_name;
      continue;
    }
    EXPECT_EQ(described(*found), described(fixed)) << "a row fixed for the catalogue has changed: " << fixed.test_name;
  }
  EXPECT_EQ(order_problem(catalogue()), "");
}

// Where a catalogue is out of order, or names a test twice, the message
// names the row and where it stands.
TEST(CatalogueTest, OrderProblemNamesTheRow) {
  const auto row = [](std::string_view name, int line) {
    return Scenario{.test_name = name, .case_name = name, .line = line};
  };
  const struct {
    std::vector<Scenario> rows;
    std::string problem;
  } cases[] = {
      {{row("golden_a", 1), row("golden_b", 2), row("golden_c", 3)}, ""},
      {{row("golden_a", 1), row("golden_c", 2), row("golden_b", 3)},
       std::string("the catalogue is not in alphabetical order of test names: golden_b (") + catalogue_file() +
           ":3) stands after golden_c"},
      {{row("golden_a", 1), row("golden_a", 2)},
       std::string("two rows share a test name: golden_a (") + catalogue_file() + ":2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_problem(c.rows), c.problem);
}

}  // namespace
}  // namespace golden
