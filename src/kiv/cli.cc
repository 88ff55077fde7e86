#include "cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <typeinfo>

#include "error.h"
#include "id.h"
#include "platform.h"
#include "store.h"

namespace kiv {
namespace {

// The exit statuses, as docs/kiv.md lists them.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kDoneDoNotRepeat = 3;

// The limits are written out by hand: the 64 characters appear again in valid, the 16 MiB again in
// deliver, and the 10 s must agree with kLockWait, which waiting_note prints. A change to one of
// them has to be made in each place.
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
    "  read [--keep] <id>         print the unread messages of <id>, oldest first,\n"
    "                             and remove them (--keep: leave them unread);\n"
    "                             none for an id never set up\n"
    "  remove <id>                delete the stopped <id> with its messages;\n"
    "                             prints REMOVED:<id>\n"
    "  session-resume             list online ids that have unread messages\n"
    "  cleanup-session            remove what interrupted deliveries left behind\n"
    "  -h, --help                 show this help\n"
    "\n"
    "Ids are 1 to 64 ASCII letters, digits, '.', '_' or '-', not starting with\n"
    "'.' or '-', not ending with '.', and not a device name such as CON, NUL or\n"
    "com1.txt.\n"
    "\n"
    "read prints each message as a line \"From <sender> <UTC time> <length>\",\n"
    "then exactly <length> bytes of body, then a newline. Messages come in the\n"
    "order their deliveries completed, and the time is when each completed.\n"
    "read removes each message as soon as it has been written to standard\n"
    "output, whether or not anyone reads it from there: 'kiv read id | head -c 1'\n"
    "removes every message written into the pipe before head exited. Use\n"
    "--keep to look without removing.\n"
    "Anything else in the inbox is left alone and named on standard error.\n"
    "read and remove wait up to 10 s for another read of the same id, and every\n"
    "command up to 10 s for a moment's lock another holds; each says so.\n"
    "\n"
    "list, stop --all, session-resume and cleanup-session go on past an id they\n"
    "cannot use, name it on standard error and exit 1 at the end.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  failed: nothing was done, unless standard error says what was (read\n"
    "     names the messages it printed and removed; commands over every id\n"
    "     name the ids they could not use)\n"
    "  2  usage error or invalid id: nothing was looked at\n"
    "  3  done, but it could not be made durable (a crash may undo it) or its\n"
    "     reply could not be written; do not repeat it (a message delivered\n"
    "     again would arrive twice)\n";

// Whether the line could be written. One that cannot (standard error is a
// closed pipe) has nowhere else to go; the exit status still tells the
// caller what happened. Written as standard output is, so that a
// non-blocking standard error whose reader is only slow is waited for.
bool say(const std::string& line) { return !platform::write_stderr(line + "\n"); }

// The reply of a command that changed something. Unsaid, it leaves the
// caller only the status to go by, which must then tell it not to do the
// same again: a delivery repeated would arrive twice.
int done(const std::string& reply) { return say(reply) ? kOk : kDoneDoNotRepeat; }

// The reply of a command that changed nothing: unsaid, the command failed.
int noted(const std::string& reply) { return say(reply) ? kOk : kFailed; }

int usage_error(const std::string& problem) {
  (void)say("kiv: " + problem);
  (void)platform::write_stderr(kUsageText);  // as in say()
  return kUsage;
}

// Data goes out unbuffered so a failed write is seen before anything else happens.
void print(const std::string& text) {
  if (std::error_code ec = platform::write_stdout(text)) {
    if (const char* signal = platform::termination_signal())
      throw Error(std::string("stopped by ") + signal + " while writing to standard output");
    throw Error("cannot write to standard output: " + ec.message());
  }
}

// A termination signal that came while a change was being made: the change
// was finished first, and is said, and the status tells the caller not to
// make it again.
int finished_first(int status) {
  const char* signal = platform::termination_signal();
  if (signal == nullptr || status == kFailed) return status;
  (void)say(std::string("kiv: ") + signal +
            " came while this was being done; it was finished first, so do not repeat it");
  return kDoneDoNotRepeat;
}

// What a failure that kiv did not foresee says; running out of memory is
// one a user can do something about.
std::string reason(const std::exception& failure) {
  if (typeid(failure) == typeid(std::bad_alloc)) return "there is not enough memory";
  return std::string("unexpected failure: ") + failure.what();
}

// What was skipped, one line each; they make the exit status 1.
int report(const Problems& problems) {
  // A line that cannot be written changes nothing in the result, because one problem is enough for
  // status 1.
  for (const std::string& problem : problems) (void)say("kiv: " + problem);
  return problems.empty() ? kOk : kFailed;
}

// Every id is checked before the state directory is even looked up.
bool valid(std::string_view role, std::string_view id) {
  // The role only words the message, as in "invalid target id 'a/b'". The id may hold arbitrary
  // bytes at this point, so it is shown through visible.
  std::optional<std::string> problem = id_problem(id);
  if (!problem) return true;
  (void)say(
      "kiv: invalid " + std::string(role) + " '" + visible(id) + "': " + *problem +
      " (ids are 1 to 64 ASCII letters, digits, '.', '_' or '-', not starting with '.' or '-' nor ending with '.',"
      " and not a device name such as CON)");
  return false;
}

// A relative state root would change with the working directory, a
// different state for every place kiv is started from: it is refused.
std::filesystem::path state_root() {
  const char* yeb_home = std::getenv("YEB_HOME");
  // An empty YEB_HOME counts as unset and falls through to the home directory. A relative one is
  // refused at once, without trying the home directory instead.
  if (yeb_home != nullptr && *yeb_home != '\0') {
    std::filesystem::path root = yeb_home;
    if (!root.is_absolute())
      throw Error("YEB_HOME is '" + visible(root.string()) + "', a relative path; set it to an absolute one");
    return root;
  }
  const std::string home_name = platform::home_variable();
  const std::optional<std::filesystem::path> home = platform::home_directory();
  if (!home) throw Error("cannot find the state directory: YEB_HOME and " + home_name + " are both unset or empty");
  if (!home->is_absolute())
    throw Error(home_name + " is '" + visible(home->string()) +
                "', a relative path, and YEB_HOME is not set; set either to an absolute path");
  return *home / ".yeb";
}

// Reads the environment anew on each call and throws when there is no usable root. The Store is a
// temporary that is gone after the calling statement, so what a handler keeps from it, such as the
// Inbox in read, must not refer back to it.
Store store() { return Store(state_root()); }

// Said when a command has to wait for a lock, so that the wait is never silent.
Waiting waiting_note(const std::string& id) {
  // The id is captured by copy, so the callback stays valid however long it is kept. It has no
  // default case: a new kind of wait needs its own line here, or the wait would be silent.
  return [id](Wait wait) {
    const std::string limit = "waiting up to " + std::to_string(kLockWait.count()) + " s";
    switch (wait) {
      case Wait::kReader:
        (void)say("kiv: another read of '" + id + "' is in progress; " + limit);
        return;
      case Wait::kOrder:
        (void)say("kiv: another kiv command holds '" + id + "' for a moment; " + limit);
        return;
    }
  };
}

// Done, but not durably: says so after the reply.
int not_durable(const std::string& reply, const NotDurable& doubt) {
  (void)say(reply);
  (void)say(std::string("kiv: ") + doubt.what());
  // The status is 3 even when both lines were written, unlike in done, where only an unsaid reply
  // leads to it.
  return kDoneDoNotRepeat;
}

int setup(const std::string& id) {
  // Only the store call is guarded. The plain reply comes after the block, so READY is said once
  // on either path.
  try {
    store().setup(id, waiting_note(id));
  } catch (const NotDurable& doubt) {
    return not_durable("READY:" + id, doubt);
  }
  return done("READY:" + id);
}

int list(bool all) {
  const Listing listing = store().list();
  std::string out;
  for (const Listener& listener : listing.listeners) {
    // With --all, an online id "a" with two unread messages and a stopped "b" with none give "a 2"
    // and "b 0 stopped"; without it, only the first line.
    if (!listener.online && !all) continue;
    out += listener.id + " " + std::to_string(listener.unread) + (listener.online ? "\n" : " stopped\n");
  }
  if (!out.empty()) print(out);
  // With a mailbox it could not use, kiv cannot say there are none.
  if (out.empty() && listing.problems.empty())
    return noted(all ? "No listeners, online or stopped. Run 'kiv setup <id>' to add one."
                     : "No online listeners. Pass --all to include offline.");
  // The usable mailboxes have been printed by now, so a broken one costs the status but does not
  // hide the others. This is also where an empty listing with problems ends up.
  return report(listing.problems);
}

int stop(const std::string& id) {
  // Both outcomes print the same line. They differ when it cannot be written: an id that was
  // online has been changed, which gives 3, while one already stopped gives 1.
  const bool was_online = store().stop(id);
  return was_online ? done("STOPPED:" + id) : noted("STOPPED:" + id);
}

int stop_all() {
  const Stopped stopped = store().stop_all();
  int status = kOk;
  // done gives 0 or 3, so the maximum remembers a single unsaid reply: 0, 3, 0 ends as 3. This
  // relies on kDoneDoNotRepeat being the larger number.
  for (const std::string& id : stopped.ids) status = std::max(status, done("STOPPED:" + id));
  if (stopped.ids.empty() && stopped.problems.empty()) return noted("No online listeners to stop.");
  // An id it could not use is the failure to report; the rest is said above.
  return stopped.problems.empty() ? status : report(stopped.problems);
}

int deliver(const std::string& target, const std::string& sender) {
  if (platform::standard_input_closed()) throw Error("standard input is closed; there is no message to deliver");
  Delivery delivery = Delivery::kSent;
  try {
    delivery = store().deliver(target, sender, platform::read_stdin, waiting_note(target));
  } catch (const NotDurable& doubt) {
    return finished_first(not_durable("SENT:" + target, doubt));
  }
  switch (delivery) {
    case Delivery::kSent:
      return finished_first(done("SENT:" + target));
    case Delivery::kNoPerch:
      (void)say("NO_PERCH:" + target);
      return kFailed;
    case Delivery::kTooLarge:
      (void)say("kiv: message for '" + target + "' is larger than 16 MiB (16777216 bytes); nothing was delivered");
      return kFailed;
  }
  return kFailed;
}

// What a read did before it failed, for the end of its message.
std::string done_before(std::size_t printed, std::size_t removed, const Message& last, bool keep) {
  // Must return before last is used, since last is still a default Message when nothing was
  // printed. Otherwise, without --keep, removed equals printed or is one behind: printed 3 and
  // removed 2 means that the third message was written but its removal did not complete.
  if (printed == 0) return keep ? "nothing was printed" : "nothing was printed or removed";
  std::string done = std::to_string(printed) + (printed == 1 ? " message, the oldest," : " messages, the oldest,") +
                     " up to the one from " + last.sender + " at " + utc_time(last.unix_ns) + ", " +
                     (printed == 1 ? "was" : "were") + " printed";
  if (keep) return done;
  if (removed == printed) return done + " and removed";
  return done + "; all but the last were removed";
}

int read(const std::string& id, bool keep) {
  // Checked first: with nowhere to print them, no message may be taken.
  if (platform::standard_output_closed()) throw Error("standard output is closed; nothing was read");
  std::optional<Inbox> inbox = store().open_inbox(id, !keep, waiting_note(id));
  if (!inbox) return kOk;
  std::size_t printed = 0;
  std::size_t removed = 0;
  Message last;
  // A signal that ends kiv between printing a message and removing it would
  // print it again on the next read: each is noted, the message under way
  // is finished (or left whole), and the read stops there as on any failure.
  platform::defer_termination();
  try {
    while (std::optional<Message> message = inbox->next()) {
      try {
        print(frame(message->sender, message->unix_ns, message->body));
      } catch (const std::bad_alloc&) {
        // Named, or it blocks every later read without a word.
        throw Error("there is not enough memory to print the message from " + message->sender + " at " +
                    utc_time(message->unix_ns) + " (" + std::to_string(message->body.size()) +
                    " bytes); it and the messages after it were left unread");
      }
      ++printed;
      last = std::move(*message);
      if (!keep) {
        inbox->remove_last();
        ++removed;
      }
      if (const char* signal = platform::termination_signal()) throw Error(std::string("stopped by ") + signal);
    }
    inbox->finish();
  } catch (const NotDurable& doubt) {
    (void)report(inbox->problems());
    return not_durable("kiv: " + done_before(printed, removed, last, keep) + ", but not durably", doubt);
  } catch (const std::exception& caught) {
    // Whatever it was (std::bad_alloc included), what was printed and
    // removed before it is synced and said: a caller that trusts the status
    // alone would otherwise drop messages that are gone.
    const auto* error = dynamic_cast<const Error*>(&caught);
    std::string failure = (error != nullptr ? std::string(error->what()) : reason(caught)) + "; before that, " +
                          done_before(printed, removed, last, keep);
    // What was removed before the failure (a reader gone from the pipe, a
    // message that cannot be read now) is synced all the same.
    try {
      inbox->finish();
    } catch (const NotDurable& doubt) {
      failure += ", but not durably: " + std::string(doubt.what());
    }
    (void)report(inbox->problems());
    throw Error(failure);
  }
  return report(inbox->problems());
}

int remove(const std::string& id) {
  Removal removal = Removal::kRemoved;
  try {
    removal = store().remove(id, waiting_note(id));
  } catch (const NotDurable& doubt) {
    return not_durable("REMOVED:" + id, doubt);
  }
  // Only a removal that took place returns a reply. The other two outcomes throw, and run turns
  // them into an error line and status 1.
  switch (removal) {
    case Removal::kRemoved:
      return done("REMOVED:" + id);
    case Removal::kNoMailbox:
      throw Error("there is no mailbox '" + id + "' to remove");
    case Removal::kOnline:
      throw Error("'" + id + "' is online; stop it first");
  }
  return kFailed;
}

int session_resume() {
  const Listing listing = store().list();
  std::string out;
  for (const Listener& listener : listing.listeners) {
    // The same line format as list, but stopped ids and empty mailboxes are left out, and nothing
    // at all is said when no id qualifies.
    if (listener.online && listener.unread > 0) out += listener.id + " " + std::to_string(listener.unread) + "\n";
  }
  if (!out.empty()) print(out);
  return report(listing.problems);
}

int cleanup_session() { return report(store().cleanup().problems); }

int dispatch(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage_error("missing command");
  const std::string_view command = args[0];
  // Needs the empty check above: with no arguments the unsigned subtraction would wrap around to a
  // huge count.
  const std::size_t count = args.size() - 1;
  // Gives nothing when the count fits, else the status of a usage error that has already been
  // printed. "deliver" with one argument says "'deliver' takes 2 arguments, got 1".
  auto arity = [&](std::size_t expected) {
    return count == expected ? std::optional<int>()
                             : usage_error("'" + std::string(command) + "' takes " + std::to_string(expected) +
                                           " argument" + (expected == 1 ? "" : "s") + ", got " + std::to_string(count));
  };

  if (command == "-h" || command == "--help") {
    if (auto bad = arity(0)) return *bad;
    print(kUsageText);
    return kOk;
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
    // Tested before valid, which would refuse it: an id cannot start with '-', so "--all" can
    // never hide a real one.
    if (args[1] == "--all") return stop_all();
    if (!valid("id", args[1])) return kUsage;
    return stop(std::string(args[1]));
  }
  if (command == "deliver") {
    if (auto bad = arity(2)) return *bad;
    // The target is checked first and the second check is skipped when it fails, so one bad id is
    // named at a time.
    if (!valid("target id", args[1]) || !valid("sender id", args[2])) return kUsage;
    return deliver(std::string(args[1]), std::string(args[2]));
  }
  if (command == "read") {
    // The option counts only directly after the command. "read --keep" alone leaves 0 ids and
    // "read a --keep" counts 2, and both are usage errors. Once exactly one id is left, it is the
    // last argument.
    const bool keep = count > 0 && args[1] == "--keep";
    const std::size_t ids = count - (keep ? 1 : 0);
    if (ids != 1)
      return usage_error(std::string(keep ? "'read --keep'" : "'read'") + " takes 1 argument, got " +
                         std::to_string(ids));
    const std::string_view id = args.back();
    if (!valid("id", id)) return kUsage;
    return read(std::string(id), keep);
  }
  if (command == "remove") {
    if (auto bad = arity(1)) return *bad;
    if (!valid("id", args[1])) return kUsage;
    return remove(std::string(args[1]));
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
    (void)say(std::string("kiv: ") + error.what());
  } catch (const std::exception& failure) {
    (void)say("kiv: " + reason(failure));
  }
  return kFailed;
}

// The length counts the bytes of the body alone, without the newline added after it. The body is
// copied unescaped and may itself contain lines starting with "From ", so a reader has to go by
// the length: the body "hi" with its own newline has length 3 and is followed by a second newline.
std::string frame(std::string_view sender, std::int64_t unix_ns, std::string_view body) {
  std::string out = "From ";
  out += sender;
  out += ' ';
  out += utc_time(unix_ns);
  out += ' ';
  out += std::to_string(body.size());
  out += '\n';
  out += body;
  out += '\n';
  return out;
}

std::string utc_time(std::int64_t unix_ns) {
  using namespace std::chrono;
  const sys_time<nanoseconds> time{nanoseconds{unix_ns}};
  // floor rounds down before the epoch too, which keeps the time of day from going negative: -1 ns
  // falls on the previous day at 23:59:59.999999999. As an example after it, 90061000000005 ns is
  // one day plus 3661 s and 5 ns, printed as 1970-01-02T01:01:01.000000005Z.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{time - day};
  char text[64];
  // Every field has a bounded width: it always fits.
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                      static_cast<long long>(clock.seconds().count()),
                      static_cast<long long>(clock.subseconds().count()));
  return text;
}

}  // namespace kiv
