// A stand-in for bash where the Windows build is tested under Wine and no
// Windows bash is installed. It runs exactly the pipelines the golden
// scenarios write,
//
//   bash -c "echo '<text>' | <program> [<args>...]"
//
// each word single-quoted the way bash_quote writes it ('...', with a quote
// inside written as '\'') or plain, and <program> a path (it holds a '/').
// It starts <program> with <args>, writes <text> and a line break to the
// program's standard input, lets its standard output and standard error
// through, and exits with its exit code. Anything else is refused with a
// message and exit 2, never guessed at: the stand-in must not answer
// differently from bash. A program that cannot be started exits 127, or 126
// when it exists but will not run, as in bash.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "proc/command_line.h"
#include "proc/win32_text.h"

namespace {

constexpr int kRefused = 2;
constexpr int kNotFound = 127;
constexpr int kCannotRun = 126;

void say(std::string_view text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  std::string line = "bash: " + std::string(text) + "\n";
  DWORD put = 0;
  ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
}

// Characters bash takes literally in an unquoted word. The rest (expansions,
// globs, redirections, separators, comments, double quotes, escapes other
// than \') need a real shell.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:,+@%").find(c) != std::string_view::npos;
}

struct Token {
  bool pipe = false;
  std::string word;
};

// Splits `script` into words and "|" operators, removing the quotes. Returns
// what it cannot take, or an empty text.
std::string split(std::string_view script, std::vector<Token>& tokens) {
  size_t i = 0;
  while (i < script.size()) {
    if (script[i] == ' ' || script[i] == '\t') {
      ++i;
    } else if (script[i] == '|') {
      tokens.push_back({true, "|"});
      ++i;
    } else {
      std::string word;
      while (i < script.size() && script[i] != ' ' && script[i] != '\t' && script[i] != '|') {
        const char c = script[i];
        if (c == '\'') {
          const size_t end = script.find('\'', i + 1);
          if (end == std::string_view::npos) return "unterminated quote";
          word.append(script.substr(i + 1, end - i - 1));
          i = end + 1;
        } else if (c == '\\' && i + 1 < script.size() && script[i + 1] == '\'') {
          word += '\'';
          i += 2;
        } else if (is_plain(c)) {
          word += c;
          ++i;
        } else {
          return "'" + std::string(1, c) + "' outside single quotes";
        }
      }
      tokens.push_back({false, std::move(word)});
    }
  }
  return {};
}

// bash's echo takes a first argument such as -n or -nE as options.
bool is_echo_option(std::string_view text) {
  return text.size() >= 2 && text[0] == '-' && text.find_first_not_of("neE", 1) == std::string_view::npos;
}

struct Pipeline {
  std::string text;
  std::string program;
  std::vector<std::string> args;
};

// Reads `script` as echo '<text>' | <program> [<args>...]. Returns what it
// cannot take, or an empty text.
std::string parse(std::string_view script, Pipeline& pipeline) {
  std::vector<Token> tokens;
  if (std::string problem = split(script, tokens); !problem.empty()) return problem;
  size_t pipes = 0;
  for (const Token& token : tokens) pipes += token.pipe ? 1 : 0;
  if (tokens.size() < 4 || pipes != 1 || tokens[0].pipe || tokens[0].word != "echo" || tokens[1].pipe ||
      !tokens[2].pipe) {
    return "not echo '<text>' | <program> [<args>...]";
  }
  if (is_echo_option(tokens[1].word)) return "echo with options";
  // A name without a '/' could be a builtin, a function or a PATH search by
  // bash's own rules; with one, bash runs that very file.
  if (tokens[3].word.find('/') == std::string::npos) return "a program named without a '/'";
  pipeline.text = tokens[1].word;
  pipeline.program = tokens[3].word;
  for (size_t i = 4; i < tokens.size(); ++i) pipeline.args.push_back(tokens[i].word);
  return {};
}

// Starts the pipeline's program, its standard input a pipe carrying the text
// and a line break, and returns its exit code.
int run(const Pipeline& pipeline) {
  const std::string& program = pipeline.program;
  std::string line;
  if (std::error_code ec = proc::windows_command_line(program, pipeline.args, line)) {
    say(program + ": " + ec.message());
    return kCannotRun;
  }
  std::wstring command_line = proc::to_wide(line);

  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0) ||
      !::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    say("cannot make a pipe: " + proc::last_win32_error().message());
    return kRefused;
  }
  // The program writes straight to our own standard output and error. This
  // process starts one child and holds no other handle it could leak to it;
  // the write end stays ours, or the program would never read end of input.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // No application name: CreateProcessW takes the program from the command
  // line and adds ".exe" when it has no extension, as bash on Windows does.
  const BOOL started =
      ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  const DWORD start_error = started ? 0 : ::GetLastError();
  ::CloseHandle(read_end);
  if (!started) {
    ::CloseHandle(write_end);
    say(program + ": " + proc::win32_error(start_error).message());
    return start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND ? kNotFound : kCannotRun;
  }
  ::CloseHandle(process.hThread);

  // A program that exits without reading breaks the pipe; as in bash, where
  // echo then dies of SIGPIPE unseen, only the program's exit code counts.
  const std::string input = pipeline.text + "\n";
  for (size_t done = 0; done < input.size();) {
    DWORD put = 0;
    if (!::WriteFile(write_end, input.data() + done, static_cast<DWORD>(input.size() - done), &put, nullptr)) break;
    done += put;
  }
  ::CloseHandle(write_end);

  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process.hProcess, &code)) {
    say(program + ": " + proc::last_win32_error().message());
    code = kRefused;
  }
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace

// wmain: the C runtime splits the command line with the rules
// windows_command_line quotes for, and the words arrive as UTF-16.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || std::wstring_view(argv[1]) != L"-c") {
    say("usage: bash -c \"echo '<text>' | <program> [<args>...]\" (a stand-in that runs nothing else)");
    return kRefused;
  }
  const std::string script = proc::to_utf8(argv[2]);
  Pipeline pipeline;
  if (std::string problem = parse(script, pipeline); !problem.empty()) {
    say("stand-in cannot run this (" + problem + "): " + script);
    return kRefused;
  }
  return run(pipeline);
}
