#include "fixture.h"

#include <fstream>

#include "failure.h"
#include "platform.h"

namespace golden {
namespace {

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return std::make_error_code(std::errc::io_error);
  return {};
}

// The five variables that point the tool at the home, in the order they are
// set on top of the inherited environment.
Command with_tool_environment(std::string program, const IsolatedHome& home, const std::filesystem::path& tool) {
  Command command;
  command.program = std::move(program);
  const std::string home_text = command_text(home.path());
  const std::string tool_text = forward_slashes(tool);
  command.env = {
      {"HOME", home_text}, {"USERPROFILE", home_text},    {"YEB_HOME", command_text(home.path() / ".yeb")},
      {"KIV", tool_text},  {"LIVE", tool_text + " live"},
  };
  return command;
}

}  // namespace

IsolatedHome::~IsolatedHome() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

IsolatedHome isolated_home(const std::filesystem::path& project_root) {
  std::filesystem::path dir;
  if (std::error_code ec = make_private_temp_dir(dir)) {
    throw Failure("failed to create the isolated home: " + ec.message());
  }
  IsolatedHome home(dir);  // from here on the directory goes away on failure
  std::error_code ec;
  std::filesystem::create_directories(dir / ".claude", ec);
  if (ec) throw Failure("failed to create " + path_text(dir / ".claude") + ": " + ec.message());
  const std::filesystem::path settings = dir / ".claude" / "settings.json";
  if (std::error_code wec = write_file(settings, settings_json(forward_slashes(default_tool_binary(project_root))))) {
    throw Failure("failed to write " + path_text(settings) + ": " + wec.message());
  }
  return home;
}

std::filesystem::path default_tool_binary(const std::filesystem::path& project_root) {
  std::filesystem::path binary = project_root / "target" / "debug" / "kiv";
  if (!kExecutableExtension.empty()) binary.replace_extension(kExecutableExtension);
  // The root may be written with '/' (CMake writes it so on every system).
  binary.make_preferred();
  return binary;
}

std::filesystem::path tool_binary(const std::filesystem::path& project_root) {
  if (std::optional<std::string> value = env_text("KIV_BINARY")) return {*value};
  return default_tool_binary(project_root);
}

std::string forward_slashes(const std::filesystem::path& path) {
  std::string text = path_text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

Command tool_command(const IsolatedHome& home, const std::filesystem::path& project_root) {
  const std::filesystem::path binary = tool_binary(project_root);
  return with_tool_environment(command_text(binary), home, binary);
}

Command pipeline_command(const IsolatedHome& home, const std::filesystem::path& project_root, std::string_view text) {
  const std::filesystem::path binary = default_tool_binary(project_root);
  Command command = with_tool_environment("bash", home, binary);
  // The path is quoted: a blank in the project path would split it, and a
  // ';' or '$(' would run a command of its own.
  std::string script(text);
  const std::string tool = bash_quote(forward_slashes(binary));
  for (size_t at = script.find("{tool}"); at != std::string::npos; at = script.find("{tool}", at + tool.size())) {
    script.replace(at, 6, tool);
  }
  command.args = {"-c", script};
  return command;
}

std::string settings_json(std::string_view tool) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (char c : tool) {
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
  return R"({"env":{"KIV":")" + escaped + R"(","LIVE":")" + escaped + R"( live"},"hooks":{}})";
}

std::string bash_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_line(const Command& command) {
  std::string line;
  for (const auto& [name, value] : command.env) line += name + "=" + bash_quote(value) + " ";
  line += bash_quote(command.program);
  for (const std::string& arg : command.args) line += " " + bash_quote(arg);
  return line;
}

}  // namespace golden
