/*
 * Prepares what a scenario runs in and with: a disposable home, and the commands started inside
 * it. isolated_home() creates the directory under a lease, registers it with the supervisor and
 * fills it from home_files(); the IsolatedHome destructor passes path and lease back for removal.
 * tool_command() starts whatever tool_binary() selects, while pipeline_command() and the settings
 * file name the default binary, so KIV_BINARY redirects the direct runs only. setup_notes() looks
 * for the same problems ahead of the scenarios and returns them as text, where isolated_home()
 * throws.
 */
#include "fixture.h"

#include <algorithm>

#include "failure.h"
#include "os.h"
#include "proc/command_line.h"
#include "proc/temp_dir.h"
#include "text.h"

namespace golden {
namespace {

// The five variables that point the tool at the home, in the order they are
// set on top of the inherited environment.
proc::Command with_tool_environment(std::string program, const std::filesystem::path& home,
                                    const std::filesystem::path& tool) {
  proc::Command command;
  command.program = std::move(program);
  const std::string home_text = command_text(home);
  // KIV and LIVE carry the path with forward slashes, while the home variables keep the form
  // command_text() gives. A tool at /p/kiv gives KIV=/p/kiv and LIVE="/p/kiv live".
  const std::string tool_text = forward_slashes(tool);
  command.env = {
      {"HOME", home_text}, {"USERPROFILE", home_text},    {"YEB_HOME", command_text(home / ".yeb")},
      {"KIV", tool_text},  {"LIVE", tool_text + " live"},
  };
  return command;
}

// How much of the record beside the default binary is read: one path.
constexpr size_t kOriginReadLimit = 4096;

// When the default binary was put in place by another build than the one
// this program belongs to (its record, target/debug/kiv.origin, names the
// build directory): a note saying which; "" otherwise, or when no record
// says.
std::string other_build_note(const std::filesystem::path& binary) {
  std::filesystem::path record = binary;
  // Appending keeps an extension the binary already has: kiv gives kiv.origin, and kiv.exe gives
  // kiv.exe.origin.
  record += ".origin";
  std::string text;
  if (read_file(record, text)) return "";
  // Keeps the first line only. find() returns npos, the largest value, when there is no newline,
  // so the other two bounds then decide: "/b/one\n" has its newline at 6 and is cut to "/b/one".
  text.resize(std::min({text.find('\n'), kOriginReadLimit, text.size()}));
  const std::filesystem::path built_by(text), ours(KIV_BUILD_DIR);
  // The comparison is made on the normalized text, so /b/./one equals /b/one and neither directory
  // has to exist.
  if (text.empty() || built_by.lexically_normal() == ours.lexically_normal()) return "";
  return "; it was built by " + escaped(text, Escaping::kOneLine) + ", not by this program's build, " +
         path_text(ours) + " (cmake --build " + shell_word(path_text(ours)) + " --target kiv puts that one back)";
}

constexpr char kBuildIt[] = "build it with `cmake --workflow --preset golden`, or point KIV_BINARY at a build";

}  // namespace

// Moving an IsolatedHome empties the source's path, so only the last holder removes the directory
// and a moved-from object does nothing here.
IsolatedHome::~IsolatedHome() {
  // The marker is unlinked while the lease still holds it.
  if (!path_.empty()) owner_.remove_home(path_, lease_);
}

std::vector<HomeFile> home_files(const std::filesystem::path& project_root) {
  // KIV_BINARY plays no part here: even when it is set, the settings file names the default
  // binary, while the environment of a direct run names the chosen one.
  return {{std::filesystem::path(".claude") / "settings.json",
           settings_json(forward_slashes(default_tool_binary(project_root)))}};
}

IsolatedHome isolated_home(const std::filesystem::path& project_root, Supervisor& owner) {
  std::filesystem::path dir;
  Lease lease;
  if (std::error_code ec = make_home_dir(dir, lease)) {
    // The base is looked up again only for the message, which then shows both the directory and
    // the setting it came from. Nothing is registered with the owner yet, so this throw has
    // nothing to undo.
    const proc::TempBase base = proc::temp_base();
    throw Failure("failed to create the isolated home in " + path_text(base.path) + " (from " + base.origin +
                  "): " + ec.message());
  }
  // The owner hears of the directory before anything is written into it, so a stop that comes
  // while the home is being filled already knows about it.
  owner.add_home(dir);
  IsolatedHome home(owner, dir, std::move(lease));  // from here on the directory goes away on failure
  for (const HomeFile& file : home_files(project_root)) {
    const std::filesystem::path path = dir / file.relative;
    std::error_code ec;
    // Makes .claude for .claude/settings.json. A directory that already exists is not an error, so
    // several files may share a parent.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Failure("failed to create " + path_text(path.parent_path()) + ": " + ec.message());
    if (std::error_code wec = write_file(path, file.content)) {
      throw Failure("failed to write " + path_text(path) + ": " + wec.message());
    }
  }
  return home;
}

std::filesystem::path default_tool_binary(const std::filesystem::path& project_root) {
  std::filesystem::path binary = project_root / "target" / "debug" / "kiv";
  // The name kiv has no extension to lose, so this adds one: exe turns it into kiv.exe.
  if (!kExecutableExtension.empty()) binary.replace_extension(kExecutableExtension);
  // The root may be written with '/' (CMake writes it so on every system).
  binary.make_preferred();
  return binary;
}

std::filesystem::path tool_binary(const std::filesystem::path& project_root) {
  // A variable set to the empty text still wins and gives an empty path, a case that setup_notes()
  // and tool_command() each report in words of its own.
  if (std::optional<std::string> value = env_text("KIV_BINARY")) return {*value};
  return default_tool_binary(project_root);
}

std::vector<std::string> setup_notes(const std::filesystem::path& project_root, std::string_view program, bool* fatal) {
  std::vector<std::string> notes;
  const std::string me = std::string(program) + ": ";
  // Cleared first, then raised by an unusable temporary directory or a tool that cannot start. The
  // checks go on after a fatal problem, so one call lists all that it finds.
  if (fatal != nullptr) *fatal = false;
  const std::filesystem::path default_binary = default_tool_binary(project_root);
  const EnvValue kiv_binary = env_value("KIV_BINARY");
  if (kiv_binary.kind == EnvValue::kText) {
    // find_program() fills this in and returns a value that tests false on success, hence the
    // negation below. A KIV_BINARY of mykiv is searched for; ./mykiv holds a slash and is taken as
    // a path.
    std::string found;
    std::string started = escaped(kiv_binary.text, Escaping::kKeepLayout) + ", from KIV_BINARY";
    if (kiv_binary.text.empty()) {
      started = "the empty path (KIV_BINARY is set to the empty text)";
    } else if (kiv_binary.text.find('/') == std::string::npos && !proc::find_program(kiv_binary.text, found)) {
      // A bare name is searched for on PATH, as the start will search.
      started += " (found on PATH as " + escaped(found, Escaping::kKeepLayout) + ")";
    }
    notes.push_back(me + "the direct runs start " + started +
                    "; the two delivery pipelines always run the default binary, " + path_text(default_binary));
  } else if (kiv_binary.kind == EnvValue::kNotText) {
    notes.push_back(me + "KIV_BINARY is not valid text; the default binary " + path_text(default_binary) + " is used");
  }
  const std::string prefix = me + "every scenario will fail at its start: ";
  const proc::TempBase base = proc::temp_base();
  if (std::error_code ec = temp_dir_error(base.path)) {
    if (fatal != nullptr) *fatal = true;
    notes.push_back(prefix + "no home can be made in " + path_text(base.path) + " (from " + base.origin +
                    "): " + ec.message() +
                    (ec == std::errc::filename_too_long
                         ? " (the paths the tool makes in a home would pass the system's limit; set TMPDIR to a "
                           "shorter path)"
                         : ""));
  }
  const std::filesystem::path binary = tool_binary(project_root);
  const bool from_env = kiv_binary.kind == EnvValue::kText;
  // Handled before start_problem(), so the note names the variable instead of showing a blank
  // path.
  if (binary.empty()) {
    if (fatal != nullptr) *fatal = true;
    notes.emplace_back(me +
                       "the scenarios that start the tool directly will fail at their start: "
                       "KIV_BINARY is set to the empty text");
  } else if (std::string problem = proc::start_problem(command_text(binary)); !problem.empty()) {
    if (fatal != nullptr) *fatal = true;
    notes.push_back(me + "the scenarios that start the tool directly will fail at their start: " + path_text(binary) +
                    ": " + escaped(problem, Escaping::kKeepLayout) +
                    (from_env ? " (from KIV_BINARY)" : std::string("; ") + kBuildIt));
  }
  // A missing bash leaves *fatal as it was, because the direct runs do not need it.
  if (std::string problem = proc::start_problem("bash"); !problem.empty()) {
    notes.push_back(
        me + "the two delivery scenarios will fail at their start: bash: " + escaped(problem, Escaping::kKeepLayout) +
        " (PATH is " + escaped(env_text("PATH").value_or("unset"), Escaping::kKeepLayout) + ")");
  }
  return notes;
}

std::string forward_slashes(const std::filesystem::path& path) {
  std::string text = path_utf8(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

ToolCommand tool_command(const std::filesystem::path& home, const std::filesystem::path& project_root) {
  const std::filesystem::path binary = tool_binary(project_root);
  ToolCommand tool{with_tool_environment(command_text(binary), home, binary), "", ""};
  // Asked for again because tool_binary() returns the default both for an unset variable and for
  // one that is not valid text, and the origin has to tell these apart.
  const EnvValue kiv_binary = env_value("KIV_BINARY");
  if (kiv_binary.kind != EnvValue::kText) {
    tool.origin = path_text(binary) + ", the default binary (target/debug/kiv under the project root; KIV_BINARY is " +
                  (kiv_binary.kind == EnvValue::kUnset ? "unset)" : "set, but not to valid text, so it is not used)") +
                  other_build_note(binary);
    // Build advice fits the default binary only; with KIV_BINARY in charge, mend stays empty.
    tool.mend = kBuildIt;
  } else if (binary.empty()) {
    tool.origin =
        "KIV_BINARY is set to the empty text, which counts as set: the direct runs start the empty path, which is no "
        "program (unset KIV_BINARY to run the default binary)";
  } else {
    tool.origin = path_text(binary) + ", from KIV_BINARY";
  }
  return tool;
}

ToolCommand pipeline_command(const std::filesystem::path& home, const std::filesystem::path& project_root,
                             std::string_view text) {
  const std::filesystem::path binary = default_tool_binary(project_root);
  ToolCommand tool{with_tool_environment("bash", home, binary),
                   "bash, searched for on PATH (" + escaped(env_text("PATH").value_or("unset"), Escaping::kKeepLayout) +
                       "); the tool at the end of the pipeline is the default binary, " + path_text(binary) +
                       other_build_note(binary),
                   "", true};
  // bash can start even when the tool at the end of the pipeline cannot, so the tool's own problem
  // is put into the origin, where the report will show it.
  if (std::string problem = proc::start_problem(command_text(binary)); !problem.empty()) {
    tool.origin += "\n    " + path_text(binary) + ": " + escaped(problem, Escaping::kKeepLayout) + "; " + kBuildIt;
  }
  // The path is quoted: a blank in the project path would split it, and a
  // ';' or '$(' would run a command of its own.
  std::string script(text);
  const std::string quoted = proc::bash_quote(forward_slashes(binary));
  // The search resumes after the inserted text. A project directory that itself contains "{tool}"
  // would otherwise be replaced inside its own replacement, and the loop would never end.
  for (size_t at = script.find("{tool}"); at != std::string::npos; at = script.find("{tool}", at + quoted.size())) {
    script.replace(at, 6, quoted);
  }
  tool.command.args = {"-c", script};
  return tool;
}

std::string settings_json(std::string_view tool) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (char c : tool) {
    // Plain char may be signed. Without the cast, the bytes of a non-ASCII UTF-8 character would
    // be negative, pass the test for control characters and index kHex out of range.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (b < 0x20) {
      escaped += "\\u00";
      escaped += kHex[b >> 4];
      escaped += kHex[b & 0xF];
    } else {
      escaped += c;
    }
  }
  // The tool /p/kiv gives {"env":{"KIV":"/p/kiv","LIVE":"/p/kiv live"},"hooks":{}}.
  return R"({"env":{"KIV":")" + escaped + R"(","LIVE":")" + escaped + R"( live"},"hooks":{}})";
}

}  // namespace golden
