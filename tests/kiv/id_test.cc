/*
 * Calls kiv's id check, byte escaping and UTC formatting directly, without running the program or
 * touching a mailbox. A table pairs each id with the exact complaint expected, and the escaping
 * tested further down also labels that table's failures. The tests share no state and can run in
 * any order.
 */
#include "id.h"

#include <gtest/gtest.h>

#include <string>

#include "cli.h"

namespace {

struct IdCase {
  std::string id;
  std::string problem;  // empty when the id is fine
};

// Each rule of what makes an id, at and just past its edges.
TEST(IdRules, AcceptOnlyPlainPortableNames) {
  // Where an id breaks several rules, the row fixes which one is reported: "../etc" is refused for
  // its separator, not its leading dot. Device names match in either case up to the first dot, so
  // "prn.tar.gz" is refused while "x.con" and "com10" pass.
  const IdCase cases[] = {
      {"a", ""},
      {"recvr", ""},
      {"Agent_7.backup-2", ""},
      {"-x", "starts with '-'"},
      {"--all", "starts with '-'"},
      {"-h", "starts with '-'"},
      {"x-", ""},
      {"a..b", ""},
      {std::string(64, 'z'), ""},
      {"", "is empty"},
      {std::string(65, 'z'), "is longer than 64 characters"},
      {".", "starts with '.'"},
      {"..", "starts with '.'"},
      {".hidden", "starts with '.'"},
      {"a/b", "contains a path separator '/'"},
      {"../etc", "contains a path separator '/'"},
      {"a\\b", "contains a path separator '\\'"},
      {"a b", "contains a blank"},
      {"a\tb", "contains a control character \\x09"},
      {"a\nb", "contains a control character \\x0a"},
      {std::string("a\0b", 3), "contains a control character \\x00"},
      {"a\x7f", "contains a control character \\x7f"},
      {"caf\xc3\xa9", "contains a non-ASCII byte \\xc3"},
      {"a:b", "contains ':'"},
      {"a*", "contains '*'"},
      {"C:", "contains ':'"},
      {"c:x", "contains ':'"},
      {"a.", "ends with '.'"},
      {"a..", "ends with '.'"},
      {"con", "is a device name on Windows"},
      {"NUL", "is a device name on Windows"},
      {"Aux.txt", "is a device name on Windows"},
      {"prn.tar.gz", "is a device name on Windows"},
      {"com1", "is a device name on Windows"},
      {"LPT9.log", "is a device name on Windows"},
      {"com0", "is a device name on Windows"},
      {"console", ""},
      {"con_x", ""},
      {"x.con", ""},
      {"nul-1", ""},
      {"com10", ""},
      {"lpt", ""},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE("id '" + kiv::visible(c.id) + "'");
    // An accepted id yields no value, which becomes "" to match the table's empty problem.
    EXPECT_EQ(kiv::id_problem(c.id).value_or(""), c.problem);
  }
}

// What the user typed comes back readable, whatever bytes it held.
TEST(IdRules, VisibleShowsInvisibleBytes) {
  EXPECT_EQ(kiv::visible("plain-id_1.x"), "plain-id_1.x");
  EXPECT_EQ(kiv::visible("a\tb\r\n"), "a\\x09b\\x0d\\x0a");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(kiv::visible(std::string("\0\x7f\xff", 3)), "\\x00\\x7f\\xff");
}

// The calendar arithmetic behind read's timestamps, across leap days and epochs.
TEST(UtcTime, FormatsIso8601WithNanoseconds) {
  EXPECT_EQ(kiv::utc_time(0), "1970-01-01T00:00:00.000000000Z");
  // 1700000000 s is 19675 whole days plus 80000 s, hence 22:13:20.
  EXPECT_EQ(kiv::utc_time(1700000000123456789), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(kiv::utc_time(951782400000000001), "2000-02-29T00:00:00.000000001Z");
  // One nanosecond before 2100, so rounding up anywhere would change the year.
  EXPECT_EQ(kiv::utc_time(4102444799999999999), "2099-12-31T23:59:59.999999999Z");
}

}  // namespace
