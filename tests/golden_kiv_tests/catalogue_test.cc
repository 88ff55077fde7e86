// The one test that holds the catalogue to the nine rows fixed for it.
#include "catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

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

// Each of the nine fixed rows stands in the catalogue as it was fixed, and
// the catalogue is in alphabetical order of its test names. A row added
// beside them changes nothing here.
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
  std::vector<std::string_view> names;
  for (const Scenario& s : catalogue()) names.push_back(s.test_name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "the catalogue is not in alphabetical order";
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "two rows share a test name";
}

}  // namespace
}  // namespace golden
