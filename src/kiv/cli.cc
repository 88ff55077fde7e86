#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "id.h"
#include "platform.h"
#include "store.h"

namespace kiv {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kUsageText[] =
    "Usage: kiv <command> [arguments]\n"
    "\n"
    "A local mailbox for ids, kept under $YEB_HOME/kivery (default ~/.yeb/kivery).\n"
    "\n"
    "Commands:\n"
    "  setup <id>                 make <id> ready to receive; prints READY:<id>\n"
    "  list [--all]               online ids with their unread counts; --all adds\n"
    "                             stopped ids, marked 'stopped'\n"
    "  stop <id>                  take <id> offline (its unread messages stay);\n"
    "                             prints STOPPED:<id>\n"
    "  stop --all                 take every online id offline\n"
    "  deliver <target> <sender>  send standard input (at most 16 MiB) to <target>;\n"
    "                             prints SENT:<target>, or NO_PERCH:<target> when\n"
    "                             <target> is not online\n"
    "  read <id>                  print and remove the unread messages of <id>,\n"
    "                             oldest first (none for an id never set up)\n"
    "  session-resume             list online ids that have unread messages\n"
    "  cleanup-session            remove what interrupted deliveries left behind\n"
    "  -h, --help                 show this help\n"
    "\n"
    "Ids are 1 to 64 ASCII letters, digits, '.', '_' or '-', not starting or\n"
    "ending with '.', and not a device name such as CON, NUL or com1.txt.\n"
    "\n"
    "read prints each message as a line \"From <sender> <UTC time> <length>\",\n"
    "then exactly <length> bytes of body, then a newline.\n"
    "\n"
    "Exit status: 0 done; 1 failed (target not online, message too large,\n"
    "unusable state directory); 2 usage error or invalid id.\n";

void say(const std::string& line) {
  std::string text = line + "\n";
  // A reply that cannot be written has nowhere else to go; the exit status
  // still tells the caller what happened.
  (void)std::fputs(text.c_str(), stderr);
}

int usage_error(const std::string& problem) {
  say("kiv: " + problem);
  (void)std::fputs(kUsageText, stderr);  // as in say()
  return kUsage;
}

// Data goes out unbuffered so a failed write is seen before anything else happens.
void print(const std::string& text) {
  if (std::error_code ec = platform::write_stdout(text))
    throw Error("cannot write to standard output: " + ec.message());
}

// Every id is checked before the state directory is even looked up.
bool valid(std::string_view role, std::string_view id) {
  std::optional<std::string> problem = id_problem(id);
  if (!problem) return true;
  say("kiv: invalid " + std::string(role) + " '" + visible(id) + "': " + *problem +
      " (ids are 1 to 64 ASCII letters, digits, '.', '_' or '-', not starting or ending with '.',"
      " and not a device name such as CON)");
  return false;
}

std::filesystem::path state_root() {
  const char* yeb_home = std::getenv("YEB_HOME");
  if (yeb_home != nullptr && *yeb_home != '\0') return yeb_home;
  if (std::optional<std::filesystem::path> home = platform::home_directory()) return *home / ".yeb";
  throw Error("cannot find the state directory: neither YEB_HOME nor HOME is set");
}

Store open_store() {
  Store store(state_root());
  store.check();
  return store;
}

int setup(const std::string& id) {
  open_store().setup(id);
  say("READY:" + id);
  return kOk;
}

int list(bool all) {
  bool any = false;
  for (const Listener& listener : open_store().list()) {
    if (!listener.online && !all) continue;
    print(listener.id + " " + std::to_string(listener.unread) + (listener.online ? "\n" : " stopped\n"));
    any = true;
  }
  if (!any)
    say(all ? "No listeners, online or stopped. Run 'kiv setup <id>' to add one."
            : "No online listeners. Pass --all to include offline.");
  return kOk;
}

int stop(const std::string& id) {
  open_store().stop(id);
  say("STOPPED:" + id);
  return kOk;
}

int stop_all() {
  Store store = open_store();
  bool any = false;
  for (const Listener& listener : store.list()) {
    // Another stop may have won the race; the id is offline either way.
    if (!listener.online) continue;
    store.stop(listener.id);
    say("STOPPED:" + listener.id);
    any = true;
  }
  if (!any) say("No online listeners to stop.");
  return kOk;
}

int deliver(const std::string& target, const std::string& sender) {
  switch (open_store().deliver(target, sender, platform::read_stdin)) {
    case Delivery::kSent:
      say("SENT:" + target);
      return kOk;
    case Delivery::kNoPerch:
      say("NO_PERCH:" + target);
      return kFailed;
    case Delivery::kTooLarge:
      say("kiv: message for '" + target + "' is larger than 16 MiB (16777216 bytes); nothing was delivered");
      return kFailed;
  }
  return kFailed;
}

int read(const std::string& id) {
  open_store().read(id, platform::write_stdout);
  return kOk;
}

int session_resume() {
  for (const Listener& listener : open_store().list()) {
    if (listener.online && listener.unread > 0) print(listener.id + " " + std::to_string(listener.unread) + "\n");
  }
  return kOk;
}

int cleanup_session() {
  open_store().cleanup();
  return kOk;
}

int dispatch(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage_error("missing command");
  const std::string_view command = args[0];
  const std::size_t count = args.size() - 1;
  auto arity = [&](std::size_t expected) {
    return count == expected ? std::optional<int>()
                             : usage_error("'" + std::string(command) + "' takes " + std::to_string(expected) +
                                           " argument" + (expected == 1 ? "" : "s") + ", got " + std::to_string(count));
  };

  if (command == "-h" || command == "--help") {
    if (auto bad = arity(0)) return *bad;
    return std::fputs(kUsageText, stdout) >= 0 && std::fflush(stdout) == 0 ? kOk : kFailed;
  }
  if (command == "setup") {
    if (auto bad = arity(1)) return *bad;
    if (!valid("id", args[1])) return kUsage;
    return setup(std::string(args[1]));
  }
  if (command == "list") {
    if (count > 1) return usage_error("'list' takes at most 1 argument, got " + std::to_string(count));
    if (count == 1 && args[1] != "--all") return usage_error("unknown option '" + visible(args[1]) + "' for 'list'");
    return list(count == 1);
  }
  if (command == "stop") {
    if (auto bad = arity(1)) return *bad;
    if (args[1] == "--all") return stop_all();
    if (!valid("id", args[1])) return kUsage;
    return stop(std::string(args[1]));
  }
  if (command == "deliver") {
    if (auto bad = arity(2)) return *bad;
    if (!valid("target id", args[1]) || !valid("sender id", args[2])) return kUsage;
    return deliver(std::string(args[1]), std::string(args[2]));
  }
  if (command == "read") {
    if (auto bad = arity(1)) return *bad;
    if (!valid("id", args[1])) return kUsage;
    return read(std::string(args[1]));
  }
  if (command == "session-resume") {
    if (auto bad = arity(0)) return *bad;
    return session_resume();
  }
  if (command == "cleanup-session") {
    if (auto bad = arity(0)) return *bad;
    return cleanup_session();
  }
  return usage_error("unknown command '" + visible(command) + "'");
}

}  // namespace

int run(const std::vector<std::string_view>& args) {
  try {
    return dispatch(args);
  } catch (const Error& error) {
    say(std::string("kiv: ") + error.what());
  } catch (const std::exception& error) {
    say(std::string("kiv: unexpected failure: ") + error.what());
  }
  return kFailed;
}

}  // namespace kiv
