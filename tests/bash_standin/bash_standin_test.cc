#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proc/command_line.h"
#include "proc/runner.h"

namespace proc {
namespace {

// What the child prints for these arguments and this standard input.
std::string child_output(const std::vector<std::string>& args, const std::string& input) {
  std::string out;
  for (const std::string& arg : args) out += arg + "\n";
  return out + "stdin:" + input;
}

// `script` with every {child} replaced by the child's path, quoted for bash
// the way the golden scenarios quote the tool's.
std::string with_child(std::string script, const std::string& child = ECHO_CHILD) {
  const std::string quoted = bash_quote(child);
  for (size_t at = script.find("{child}"); at != std::string::npos; at = script.find("{child}", at + quoted.size())) {
    script.replace(at, 7, quoted);
  }
  return script;
}

RunOutput bash(std::vector<std::string> args) {
  Command command;
  command.program = BASH_STANDIN;
  command.args = std::move(args);
  RunOutput output;
  std::error_code ec = run_command(command, output);
  EXPECT_FALSE(ec) << ec.message();
  return output;
}

// The two delivery pipelines: the echoed line and a line break reach the
// program's standard input, its arguments arrive as written, both its
// streams come through, and its exit code is the stand-in's.
TEST(BashStandinTest, RunsThePipelines) {
  const struct {
    const char* script;
    std::string out;
  } cases[] = {
      {"echo 'hello world' | {child} deliver recvr senderid",
       child_output({"deliver", "recvr", "senderid"}, "hello world\n")},
      {"echo 'msg' | {child} deliver nosuchid fromid", child_output({"deliver", "nosuchid", "fromid"}, "msg\n")},
  };
  for (const auto& c : cases) {
    RunOutput output = bash({"-c", with_child(c.script)});
    EXPECT_EQ(output.stdout_, c.out) << c.script;
    EXPECT_EQ(output.stderr_, "child stderr\n") << c.script;
    EXPECT_EQ(output.status, 7) << c.script;
  }
}

// Words lose their quotes as bash takes them: '\'' is a quote, quoted and
// plain pieces join into one word, '' is an empty word, and everything
// inside single quotes is literal, however a Windows command line must carry
// it on to the program.
TEST(BashStandinTest, UnquotesWordsAsBashDoes) {
  const struct {
    const char* script;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"echo 'it'\\''s here' | {child} 'a b' '' 'x'\\''y' \\'", {"a b", "", "x'y", "'"}, "it's here\n"},
      {"echo 'a'b'c' | {child} plain-word_1.2/3:4,5+6@7%8 pre'quoted'post",
       {"plain-word_1.2/3:4,5+6@7%8", "prequotedpost"},
       "abc\n"},
      {R"(echo '$HOME `x` "q" * ~ ; & > #' | {child} 'C:\dir\' 'say "hi"' '\\server\share' 'a\"b')",
       {R"(C:\dir\)", R"(say "hi")", R"(\\server\share)", R"(a\"b)"},
       "$HOME `x` \"q\" * ~ ; & > #\n"},
      {"echo 'x' | {child} '\ttab'", {"\ttab"}, "x\n"},
      {"echo '' | {child}", {}, "\n"},
      {"  echo\t'x'|{child}  ", {}, "x\n"},
      {"echo 'two\nlines' | {child} 'and\nthree'", {"and\nthree"}, "two\nlines\n"},
  };
  for (const auto& c : cases) {
    RunOutput output = bash({"-c", with_child(c.script)});
    EXPECT_EQ(output.stdout_, child_output(c.args, c.input)) << c.script;
    EXPECT_EQ(output.status, 7) << c.script;
  }
}

// A program whose path holds a quote and a blank, as a project path may.
TEST(BashStandinTest, RunsAProgramWhosePathNeedsQuoting) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bash standin's test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path child = dir / "echo child.exe";
  std::filesystem::copy_file(ECHO_CHILD, child, std::filesystem::copy_options::overwrite_existing);
  RunOutput output = bash({"-c", with_child("echo 'x' | {child} arg", child.generic_string())});
  EXPECT_EQ(output.stdout_, child_output({"arg"}, "x\n"));
  EXPECT_EQ(output.status, 7);
  std::filesystem::remove_all(dir);
}

// A program that cannot be started: a message naming it and 127, as bash
// gives for a missing file.
TEST(BashStandinTest, MissingProgramExits127) {
  for (const char* program : {"Z:/nonexistent-dir/no-such-program.exe", "./no-such-program-here"}) {
    RunOutput output = bash({"-c", with_child("echo 'x' | {child} arg", program)});
    EXPECT_EQ(output.status, 127) << program;
    EXPECT_EQ(output.stdout_, "") << program;
    EXPECT_NE(output.stderr_.find(program), std::string::npos) << output.stderr_;
  }
}

// Everything else is refused with a message and exit 2, and nothing is
// started: a usage other than -c and one text, another shape, an unquoted
// character bash would treat specially, echo's options, a program it would
// look up itself.
TEST(BashStandinTest, RefusesAnythingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c"},
      {"-x", with_child("echo 'x' | {child}")},
      {"-c", with_child("echo 'x' | {child}"), "extra"},
      {"-c", with_child("echo 'x'")},
      {"-c", "echo 'x' |"},
      {"-c", with_child("echo 'x' | {child} | {child}")},
      {"-c", with_child("echo 'x' || {child}")},
      {"-c", with_child("| {child}")},
      {"-c", with_child("printf 'x' | {child}")},
      {"-c", with_child("echo 'x' 'y' | {child}")},
      {"-c", with_child("echo | {child}")},
      {"-c", with_child("echo '-n' | {child}")},
      {"-c", with_child("echo -nE | {child}")},
      {"-c", with_child("echo 'unterminated | {child}")},
      {"-c", with_child("echo 'x' | {child} 'unterminated")},
      {"-c", with_child("echo \"x\" | {child}")},
      {"-c", with_child("echo $HOME | {child}")},
      {"-c", with_child("echo 'x' | {child} > out.txt")},
      {"-c", with_child("echo 'x' | {child}; {child}")},
      {"-c", with_child("echo 'x' | {child} &")},
      {"-c", with_child("echo 'x' | {child} *")},
      {"-c", with_child("echo 'x' | {child} a\\b")},
      {"-c", with_child("echo 'x' | {child}\n{child}")},
      {"-c", "echo 'x' | echo_child"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += "[" + arg + "]";
    RunOutput output = bash(args);
    EXPECT_EQ(output.status, 2) << shown;
    EXPECT_EQ(output.stdout_, "") << shown;
    EXPECT_EQ(output.stderr_.rfind("bash: ", 0), 0u) << shown << ": " << output.stderr_;
  }
}

}  // namespace
}  // namespace proc
