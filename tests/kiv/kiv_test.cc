// Runs the built kiv in a throw-away home per test and checks what it prints,
// what it exits with and what it leaves on disk.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proc/runner.h"
#include "proc/temp_dir.h"

namespace {
namespace fs = std::filesystem;

const char kNoOnline[] = "No online listeners. Pass --all to include offline.\n";

struct Message {
  std::string sender;
  std::string time;
  std::string body;
};

// Splits the output of `kiv read` into messages; any framing fault fails the test.
std::vector<Message> parse_read(const std::string& out) {
  static const std::regex kHeader(R"(From (\S+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z) (\d+))");
  std::vector<Message> messages;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    std::smatch match;
    std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (eol == std::string::npos || !std::regex_match(line, match, kHeader)) {
      ADD_FAILURE() << "bad header at offset " << pos << ": '" << line << "'";
      break;
    }
    std::size_t length = std::stoul(match[3]);
    std::size_t body = eol + 1;
    if (body + length >= out.size() || out[body + length] != '\n') {
      ADD_FAILURE() << "body of " << length << " bytes at offset " << body << " not followed by a newline";
      break;
    }
    messages.push_back({match[1], match[2], out.substr(body, length)});
    pos = body + length + 1;
  }
  return messages;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  return std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator());
}

// Every path under `root` with its contents ("/" for a directory, "-> target"
// for a link), so a test
// can tell that a refused command changed nothing at all. The body files the
// deliver() helper writes beside the state are left out.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root).string();
    if (name.starts_with("body.")) continue;
    if (it->is_symlink(ec)) {
      tree[name] = "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_directory(ec)) {
      tree[name] = "/";
    } else if (!it->is_regular_file(ec)) {
      tree[name] = "(special)";  // a FIFO would block a read
    } else {
      std::ostringstream contents;
      contents << std::ifstream(it->path(), std::ios::binary).rdbuf();
      tree[name] = contents.str();
    }
  }
  return tree;
}

// A new directory of our own below the system's temporary directory, made
// the way the golden program makes its homes.
fs::path make_temp_dir() {
  fs::path dir;
  if (proc::make_private_temp_dir("kiv_test-", dir)) return {};
  return dir;
}

class KivTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kiv_)) << "kiv is not built at " << kiv_;
    home_ = make_temp_dir();
    ASSERT_FALSE(home_.empty()) << "cannot make a temporary directory";
    state_ = home_ / "state";
    // HOME is the home on POSIX, USERPROFILE on Windows.
    env_ = {{"HOME", home_.string()}, {"USERPROFILE", home_.string()}, {"YEB_HOME", state_.string()}};
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  proc::RunOutput run(const proc::Command& command) {
    proc::RunOutput output;
    std::error_code ec = proc::run_command(command, output);
    EXPECT_FALSE(ec) << "cannot start " << command.program << ": " << ec.message();
    return output;
  }

  // Whether an optional tool a test needs (strace, faketime) starts and
  // works here: no expectation fails when it does not, so the test skips
  // cleanly, naming it.
  static bool runs_here(const proc::Command& command) {
    proc::RunOutput output;
    return !proc::run_command(command, output) && output.status == 0;
  }

  proc::RunOutput kiv(std::vector<std::string> args) { return run({kiv_.string(), std::move(args), env_}); }

  // Delivers `body` through a file on standard input, exactly as given.
  proc::RunOutput deliver(const std::string& target, const std::string& sender, const std::string& body) {
    return run(deliver_command(target, sender, body));
  }

  proc::Command deliver_command(const std::string& target, const std::string& sender, const std::string& body) {
    fs::path file = home_ / ("body." + std::to_string(++bodies_));
    std::ofstream(file, std::ios::binary) << body;
#ifdef _WIN32
    // Windows runs have no bash; cmd's redirection hands kiv the file itself.
    // The paths hold no blanks, so cmd sees each word as it is.
    return {"cmd", {"/d", "/c", kiv_.string(), "deliver", target, sender, "<", file.string()}, env_};
#else
    return {
        "bash", {"-c", R"(exec "$0" deliver "$1" "$2" < "$3")", kiv_.string(), target, sender, file.string()}, env_};
#endif
  }

  void setup(const std::string& id) {
    proc::RunOutput out = kiv({"setup", id});
    ASSERT_EQ(out.status, 0) << out.stderr_;
  }

  std::vector<Message> read(const std::string& id) {
    proc::RunOutput out = kiv({"read", id});
    EXPECT_EQ(out.status, 0) << out.stderr_;
    return parse_read(out.stdout_);
  }

  fs::path mailbox(const std::string& id) const { return state_ / "kivery" / id; }

#ifndef _WIN32
  fs::path reachable_kiv();
#endif

  // A state with something to lose: an online id with an unread message, a
  // stopped one and an empty one.
  void populate() {
    for (const char* id : {"a", "b", "ok"}) setup(id);
    ASSERT_EQ(deliver("a", "b", "unread").status, 0);
    ASSERT_EQ(kiv({"stop", "b"}).status, 0);
  }

  const fs::path kiv_ = KIV_BINARY;
  fs::path home_;
  fs::path state_;
  std::vector<std::pair<std::string, std::string>> env_;
  int bodies_ = 0;
};

// Malformed command lines are refused with what was wrong, then the usage,
// and the state is left exactly as it was.
TEST_F(KivTest, UsageErrorsExitTwoWithUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing command"},
      {{"setup"}, "'setup' takes 1 argument, got 0"},
      {{"setup", "a", "b"}, "'setup' takes 1 argument, got 2"},
      {{"list", "--bogus"}, "unknown option '--bogus' for 'list'"},
      {{"list", "--all", "x"}, "'list' takes at most 1 argument, got 2"},
      {{"stop"}, "'stop' takes 1 argument, got 0"},
      {{"stop", "a", "b"}, "'stop' takes 1 argument, got 2"},
      {{"stop", "--all", "x"}, "'stop' takes 1 argument, got 2"},
      {{"deliver"}, "'deliver' takes 2 arguments, got 0"},
      {{"deliver", "a"}, "'deliver' takes 2 arguments, got 1"},
      {{"deliver", "a", "b", "c"}, "'deliver' takes 2 arguments, got 3"},
      {{"read"}, "'read' takes 1 argument, got 0"},
      {{"read", "a", "b"}, "'read' takes 1 argument, got 2"},
      {{"read", "--keep"}, "'read --keep' takes 1 argument, got 0"},
      {{"read", "--keep", "a", "b"}, "'read --keep' takes 1 argument, got 2"},
      {{"remove"}, "'remove' takes 1 argument, got 0"},
      {{"remove", "a", "b"}, "'remove' takes 1 argument, got 2"},
      {{"session-resume", "x"}, "'session-resume' takes 0 arguments, got 1"},
      {{"cleanup-session", "x"}, "'cleanup-session' takes 0 arguments, got 1"},
      {{"--help", "x"}, "'--help' takes 0 arguments, got 1"},
      {{"foobar"}, "unknown command 'foobar'"},
      {{"SETUP", "a"}, "unknown command 'SETUP'"},
      {{"\x1b[2J"}, "unknown command '\\x1b[2J'"},
  };
  ASSERT_NO_FATAL_FAILURE(populate());
  const auto before = snapshot(home_);
  for (const auto& [args, problem] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    proc::RunOutput out = kiv(args);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.stdout_, "");
    EXPECT_EQ(out.stderr_.rfind("kiv: " + problem + "\nUsage:", 0), 0u) << out.stderr_;
  }
  EXPECT_EQ(snapshot(home_), before);
}

// Help is data: it goes to standard output and succeeds.
TEST_F(KivTest, HelpPrintsUsageOnStdout) {
  for (const char* flag : {"--help", "-h"}) {
    proc::RunOutput out = kiv({flag});
    EXPECT_EQ(out.status, 0) << flag;
    EXPECT_EQ(out.stdout_.rfind("Usage:", 0), 0u) << out.stdout_;
    EXPECT_EQ(out.stderr_, "");
  }
#ifndef _WIN32
  // Help that cannot be written says so.
  proc::RunOutput out = run({"bash", {"-c", R"(exec "$0" --help > /dev/full)", kiv_.string()}, {}});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "kiv: cannot write to standard output: No space left on device\n");
#endif
}

// No id that could escape kivery/ or confuse a terminal gets past the door, in
// any position of any command; the message names the role, shows the id as it
// really was and says what is wrong with it, and the state is left as it was.
TEST_F(KivTest, BadIdsAreRefusedBeforeAnythingIsTouched) {
  const struct {
    std::string id, shown, problem;
  } ids[] = {
      {"", "''", "is empty"},
      {".", "'.'", "starts with '.'"},
      {"..", "'..'", "starts with '.'"},
      {".hidden", "'.hidden'", "starts with '.'"},
      {"a.", "'a.'", "ends with '.'"},
      {"-h", "'-h'", "starts with '-'"},
      {"-all", "'-all'", "starts with '-'"},
      {"a/b", "'a/b'", "contains a path separator '/'"},
      {"../../etc", "'../../etc'", "contains a path separator '/'"},
      {"a\\b", "'a\\b'", "contains a path separator '\\'"},
      {"a b", "'a b'", "contains a blank"},
      {"a:b", "'a:b'", "contains ':'"},
      {"a*", "'a*'", "contains '*'"},
      {"a\tb", "'a\\x09b'", "contains a control character \\x09"},
      {"a\nb", "'a\\x0ab'", "contains a control character \\x0a"},
      {"bell\x07", "'bell\\x07'", "contains a control character \\x07"},
      {"del\x7f", "'del\\x7f'", "contains a control character \\x7f"},
      {"\xc3\xa9t\xc3\xa9", "'\\xc3\\xa9t\\xc3\\xa9'", "contains a non-ASCII byte \\xc3"},
#ifndef _WIN32  // a Windows command line is UTF-16 and cannot carry invalid UTF-8
      {"\xff", "'\\xff'", "contains a non-ASCII byte \\xff"},
#endif
      {std::string(65, 'x'), "'" + std::string(65, 'x') + "'", "is longer than 64 characters"},
      {"CON.txt", "'CON.txt'", "is a device name on Windows"},
  };
  ASSERT_NO_FATAL_FAILURE(populate());
  const auto before = snapshot(home_);
  for (const auto& [id, shown, problem] : ids) {
    std::vector<std::pair<std::vector<std::string>, std::string>> commands = {{{"setup", id}, "id"},
                                                                              {{"stop", id}, "id"},
                                                                              {{"read", id}, "id"},
                                                                              {{"deliver", id, "ok"}, "target id"},
                                                                              {{"deliver", "ok", id}, "sender id"}};
    // The same check guards these; a few ids show that they make it (every
    // id for every command would take minutes under Wine).
    if (id.starts_with('-') || id == "a/b") {
      commands.push_back({{"read", "--keep", id}, "id"});
      commands.push_back({{"remove", id}, "id"});
    }
    for (const auto& [args, role] : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      proc::RunOutput out = kiv(args);
      EXPECT_EQ(out.status, 2);
      EXPECT_EQ(out.stdout_, "");
      EXPECT_EQ(out.stderr_.rfind("kiv: invalid " + role + " " + shown + ": " + problem + " (", 0), 0u) << out.stderr_;
    }
  }
  EXPECT_EQ(snapshot(home_), before);
}

// In a fresh home every command that only looks succeeds quietly and creates nothing.
TEST_F(KivTest, FreshHomeCommandsSucceedAndCreateNothing) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"list"}, kNoOnline},
      {{"list", "--all"}, std::nullopt},
      {{"stop", "nosuchid"}, "STOPPED:nosuchid\n"},
      {{"stop", "--all"}, std::nullopt},
      {{"read", "nosuchid"}, ""},
      {{"read", "--keep", "nosuchid"}, ""},
      {{"session-resume"}, ""},
      {{"cleanup-session"}, ""},
  };
  for (const auto& [args, stderr_text] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    proc::RunOutput out = kiv(args);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stdout_, "");
    if (stderr_text) {
      EXPECT_EQ(out.stderr_, *stderr_text);
    }
  }
  proc::RunOutput out = deliver("nosuchid", "fromid", "msg\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "NO_PERCH:nosuchid\n");
  EXPECT_FALSE(fs::exists(state_));
}

// setup brings an id online and never throws away what it already holds.
TEST_F(KivTest, SetupMakesIdReadyAndKeepsItsInbox) {
  proc::RunOutput out = kiv({"setup", "recvr"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stderr_, "READY:recvr\n");
  EXPECT_EQ(out.stdout_, "");
  EXPECT_TRUE(fs::is_regular_file(mailbox("recvr") / "ready"));

  out = deliver("recvr", "senderid", "hello world\n");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stderr_, "SENT:recvr\n");
  setup("recvr");
  EXPECT_EQ(kiv({"list"}).stdout_, "recvr 1\n");
}

// list sorts by id, counts unread messages and shows stopped ids only with --all.
TEST_F(KivTest, ListSortsCountsAndMarksStopped) {
#ifdef _WIN32
  // Windows file names ignore case: "B" would be the mailbox "b".
  const char* const upper = "D";
#else
  const char* const upper = "B";
#endif
  for (const char* id : {"b", "a", "c", upper}) setup(id);
  deliver("b", "x", "1");
  deliver("b", "x", "2");
  kiv({"stop", "c"});

  proc::RunOutput online = kiv({"list"});
  EXPECT_EQ(online.status, 0);
  EXPECT_EQ(online.stdout_, std::string(upper) + " 0\na 0\nb 2\n");
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, std::string(upper) + " 0\na 0\nb 2\nc 0 stopped\n");

  kiv({"stop", "--all"});
  proc::RunOutput none = kiv({"list"});
  EXPECT_EQ(none.stdout_, "");
  EXPECT_EQ(none.stderr_, kNoOnline);
}

// A stopped id refuses deliveries but keeps, and later hands out, what it had.
TEST_F(KivTest, StopKeepsMessages) {
  setup("r");
  deliver("r", "s", "kept");
  proc::RunOutput out = kiv({"stop", "r"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stderr_, "STOPPED:r\n");
  EXPECT_FALSE(fs::exists(mailbox("r") / "ready"));

  out = deliver("r", "s", "refused");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "NO_PERCH:r\n");
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "r 1 stopped\n");

  setup("r");
  EXPECT_EQ(kiv({"list"}).stdout_, "r 1\n");
  kiv({"stop", "r"});
  std::vector<Message> messages = read("r");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, "kept");
}

// stop --all names each id it took offline, and only those.
TEST_F(KivTest, StopAllStopsEveryOnlineId) {
  for (const char* id : {"a", "b", "c"}) setup(id);
  kiv({"stop", "c"});
  proc::RunOutput out = kiv({"stop", "--all"});
  EXPECT_EQ(out.status, 0);
  std::vector<std::string> stopped = lines(out.stderr_);
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"STOPPED:a", "STOPPED:b"}));
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "a 0 stopped\nb 0 stopped\nc 0 stopped\n");

  out = kiv({"stop", "--all"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stderr_.find("STOPPED:"), std::string::npos) << out.stderr_;
}

// read frames any bytes unambiguously, oldest first, and hands each out once.
TEST_F(KivTest, ReadFramesMessagesOldestFirstAndRemovesThem) {
  setup("r");
  const std::pair<std::string, std::string> sent[] = {
      {"alice", "hello world\n"},
      {"bob", std::string("bin\0ary\r\n\nFrom x 2020-01-01T00:00:00.000000000Z 3\n", 49)},
      {"carol", ""},
  };
  for (const auto& [sender, body] : sent) ASSERT_EQ(deliver("r", sender, body).status, 0);

  std::vector<Message> messages = read("r");
  ASSERT_EQ(messages.size(), std::size(sent));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].sender, sent[i].first);
    EXPECT_EQ(messages[i].body, sent[i].second);
    if (i > 0) {
      EXPECT_LE(messages[i - 1].time, messages[i].time);
    }
  }
  EXPECT_TRUE(read("r").empty());
  EXPECT_EQ(kiv({"list"}).stdout_, "r 0\n");
}

// The session hook reports only online ids that have something waiting.
TEST_F(KivTest, SessionResumeReportsOnlineIdsWithUnread) {
  for (const char* id : {"a", "b", "c"}) setup(id);
  deliver("a", "s", "1");
  deliver("a", "s", "2");
  deliver("c", "s", "3");
  kiv({"stop", "c"});
  proc::RunOutput out = kiv({"session-resume"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stdout_, "a 2\n");
}

// 200 deliveries racing into one inbox all land whole, and readers racing
// each other still hand every one out exactly once.
TEST_F(KivTest, ConcurrentDeliveriesAllArriveExactlyOnce) {
  constexpr int kCount = 200;
  setup("r");
#ifdef _WIN32
  // Without bash the deliveries start from threads, sixteen at a time.
  std::vector<proc::Command> commands;
  for (int i = 1; i <= kCount; ++i)
    commands.push_back(deliver_command("r", "s" + std::to_string(i), "message " + std::to_string(i)));
  std::vector<proc::RunOutput> sent(kCount);
  std::vector<std::thread> senders;
  for (int t = 0; t < 16; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 16) proc::run_command(commands[i], sent[i]);
    });
  }
  for (auto& sender : senders) sender.join();
  for (const auto& out : sent) EXPECT_EQ(out.stderr_, "SENT:r\n");
#else
  proc::RunOutput sent =
      run({"bash",
           {"-c", R"(for i in $(seq 1 "$1"); do printf 'message %d' "$i" | "$0" deliver r "s$i" & done; wait)",
            kiv_.string(), std::to_string(kCount)},
           env_});
  EXPECT_EQ(lines(sent.stderr_), std::vector<std::string>(kCount, "SENT:r"));
#endif

  std::vector<proc::RunOutput> reads(4);
  std::vector<std::thread> readers;
  for (auto& out : reads) readers.emplace_back([&] { proc::run_command({kiv_.string(), {"read", "r"}, env_}, out); });
  for (auto& reader : readers) reader.join();

  std::map<std::string, std::string> seen;  // body -> sender
  for (const auto& out : reads) {
    EXPECT_EQ(out.status, 0) << out.stderr_;
    for (const Message& m : parse_read(out.stdout_))
      EXPECT_TRUE(seen.emplace(m.body, m.sender).second) << "twice: " << m.body;
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 1; i <= kCount; ++i) EXPECT_EQ(seen["message " + std::to_string(i)], "s" + std::to_string(i));
}

// The size limit is inclusive; one byte more is refused and leaves no trace.
TEST_F(KivTest, MessageOverSixteenMebibytesIsRefused) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  setup("r");
  proc::RunOutput over = deliver("r", "s", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.stderr_.find("16 MiB"), std::string::npos) << over.stderr_;
  EXPECT_EQ(count_files(mailbox("r") / "new"), 0u);
  EXPECT_EQ(count_files(mailbox("r") / "tmp"), 0u);

  proc::RunOutput at = deliver("r", "s", std::string(kLimit, 'y'));
  EXPECT_EQ(at.status, 0) << at.stderr_;
  std::vector<Message> messages = read("r");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body.size(), kLimit);
}

// --keep shows the messages as often as asked; only a plain read takes them.
TEST_F(KivTest, ReadKeepPrintsWithoutRemoving) {
  setup("r");
  ASSERT_EQ(deliver("r", "s", "first").status, 0);
  ASSERT_EQ(deliver("r", "s", "second").status, 0);

  proc::RunOutput kept = kiv({"read", "--keep", "r"});
  EXPECT_EQ(kept.status, 0) << kept.stderr_;
  std::vector<Message> messages = parse_read(kept.stdout_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body, "first");
  EXPECT_EQ(messages[1].body, "second");
  EXPECT_EQ(kiv({"read", "--keep", "r"}).stdout_, kept.stdout_);
  EXPECT_EQ(kiv({"list"}).stdout_, "r 2\n");

  proc::RunOutput taken = kiv({"read", "r"});
  EXPECT_EQ(taken.stdout_, kept.stdout_);
  EXPECT_EQ(kiv({"list"}).stdout_, "r 0\n");
}

// remove deletes a stopped mailbox and nothing else; an online id, an id
// never set up and a mailbox holding something kiv never puts there are
// refused with the state left exactly as it was.
TEST_F(KivTest, RemoveDeletesOnlyAStoppedMailbox) {
  ASSERT_NO_FATAL_FAILURE(populate());
  ASSERT_EQ(kiv({"setup", "b"}).status, 0);
  ASSERT_EQ(deliver("b", "a", "to be removed").status, 0);
  ASSERT_EQ(kiv({"stop", "b"}).status, 0);
  std::ofstream(mailbox("b") / "notes") << "the owner's own";

  const std::pair<std::string, std::string> refusals[] = {
      {"a", "kiv: 'a' is online; stop it first\n"},
      {"never", "kiv: there is no mailbox 'never' to remove\n"},
      {"b", "kiv: cannot remove '" + mailbox("b").string() + "': it holds '" + (mailbox("b") / "notes").string() +
                "', which kiv did not put there; nothing was removed\n"},
  };
  const auto before = snapshot(home_);
  for (const auto& [id, says] : refusals) {
    SCOPED_TRACE(id);
    proc::RunOutput out = kiv({"remove", id});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderr_, says);
  }
  EXPECT_EQ(snapshot(home_), before);

  fs::remove(mailbox("b") / "notes");
  proc::RunOutput out = kiv({"remove", "b"});
  EXPECT_EQ(out.status, 0) << out.stderr_;
  EXPECT_EQ(out.stderr_, "REMOVED:b\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(mailbox("b"))));
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "a 1\nok 0\n");
  EXPECT_TRUE(read("b").empty());
  // The id is free again, and starts empty.
  setup("b");
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "a 1\nb 0\nok 0\n");
}

// Only regular files that hold a message are read; anything else in the
// inbox is named, left where it is, and makes the exit status 1. list and
// session-resume count exactly what read prints.
TEST_F(KivTest, ReadTakesOnlyMessagesAndListCountsTheSame) {
  // The header line kiv writes is at most 91 bytes.
  constexpr std::size_t kLargest = (std::size_t{16} << 20) + 91;
  setup("r");
  ASSERT_EQ(deliver("r", "s", "one").status, 0);
  ASSERT_EQ(deliver("r", "s", "two").status, 0);
  const fs::path inbox = mailbox("r") / "new";
  std::vector<std::string> message_names;
  for (const auto& entry : fs::directory_iterator(inbox)) message_names.push_back(entry.path().filename().string());
  std::sort(message_names.begin(), message_names.end());

  // Names that sort before and between the real ones.
  std::ofstream(inbox / "0-not-a-message", std::ios::binary) << "hello\n";
  std::ofstream(inbox / "0-too-large", std::ios::binary) << "kiv1 s 1\n" << std::string(kLargest, 'x');
  fs::create_directory(inbox / "0-directory");
  std::vector<std::string> planted = {"0-not-a-message", "0-too-large", "0-directory"};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((inbox / "0-fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", inbox / "0-zero");
  // A link to a real message would print it twice.
  fs::create_symlink(inbox / message_names[0], inbox / (message_names[0] + "-link"));
  planted.insert(planted.end(), {"0-fifo", "0-zero", message_names[0] + "-link"});
#endif

  EXPECT_EQ(kiv({"list"}).stdout_, "r 2\n");
  EXPECT_EQ(kiv({"session-resume"}).stdout_, "r 2\n");
  proc::RunOutput out = kiv({"read", "r"});
  EXPECT_EQ(out.status, 1);
  std::vector<Message> messages = parse_read(out.stdout_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body, "one");
  EXPECT_EQ(messages[1].body, "two");
  for (const std::string& name : planted) {
    EXPECT_NE(out.stderr_.find("kiv: skipped '" + (inbox / name).string() + "': "), std::string::npos)
        << name << " not named in: " << out.stderr_;
    EXPECT_TRUE(fs::exists(fs::symlink_status(inbox / name))) << name;
  }
  EXPECT_EQ(kiv({"list"}).stdout_, "r 0\n");
}

// Every message body held in a file under `root`, links not followed.
std::multiset<std::string> stored_bodies(const fs::path& root) {
  std::multiset<std::string> bodies;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ostringstream contents;
    contents << std::ifstream(it->path(), std::ios::binary).rdbuf();
    const std::string text = contents.str();
    const std::size_t eol = text.find('\n');
    if (text.starts_with("kiv1 ") && eol != std::string::npos) bodies.insert(text.substr(eol + 1));
  }
  return bodies;
}

// Where a tampering is planted: the state root, its kivery/, and a place
// outside the state root for links to point at.
struct Tree {
  fs::path state, kivery, outside;

  // Moves `path` out of the way, still inside the state root, so that no
  // message it holds is lost.
  void set_aside(const fs::path& path) const {
    fs::create_directories(state / "aside");
    fs::rename(path, state / "aside" / path.filename());
  }
};

struct Tampering {
  const char* name;
  void (*plant)(const Tree&);
  std::vector<std::string> args;
  const char* redirect;  // shell redirection of the run; POSIX only
  int status;
  const char* culprit;      // the path named on standard error, under the state root
  const char* says;         // more that standard error holds
  const char* shows;        // standard output: the bodies read prints, blank-separated, or what another command prints
  bool needs_root = false;  // to plant what another user owns, or a device
};

void make_file(const fs::path& path) { std::ofstream(path) << "not a directory"; }

#ifndef _WIN32
void nothing(const Tree&) {}
void kivery_a_link(const Tree& t) {
  t.set_aside(t.kivery);
  fs::create_symlink(t.outside, t.kivery);
}
void mailbox_a_link(const Tree& t) {
  t.set_aside(t.kivery / "a");
  fs::create_symlink(t.outside / "a", t.kivery / "a");
}
void new_a_link(const Tree& t) {
  t.set_aside(t.kivery / "a" / "new");
  fs::create_symlink(t.outside / "a" / "new", t.kivery / "a" / "new");
}
void tmp_a_link(const Tree& t) {
  fs::remove(t.kivery / "a" / "tmp");
  fs::create_symlink(t.outside / "a" / "tmp", t.kivery / "a" / "tmp");
}
// To a file that does not exist: following it would create one outside.
void lock_a_link(const Tree& t) {
  fs::remove(t.kivery / "a" / "lock");
  fs::create_symlink(t.outside / "made-by-kiv", t.kivery / "a" / "lock");
}
void ready_a_link(const Tree& t) {
  fs::remove(t.kivery / "a" / "ready");
  fs::create_symlink(t.outside / "a" / "ready", t.kivery / "a" / "ready");
}
void message_a_link(const Tree& t) {
  fs::create_symlink(t.outside / "message", t.kivery / "a" / "new" / "00000000000000000001.1.00000001");
}
void fifo_in_new(const Tree& t) { ASSERT_EQ(::mkfifo((t.kivery / "a" / "new" / "0-fifo").c_str(), 0600), 0); }
// The classic shared state root: another user made part of the tree first.
constexpr uid_t kOtherUser = 65534;  // nobody
void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }
void new_of_other_user(const Tree& t) { give_away(t.kivery / "a" / "new"); }
void mailbox_of_other_user(const Tree& t) { give_away(t.kivery / "a"); }
void root_of_other_user(const Tree& t) { give_away(t.state); }
void lock_of_other_user(const Tree& t) { give_away(t.kivery / "a" / "lock"); }
void message_of_other_user(const Tree& t) {
  const fs::path message = t.kivery / "a" / "new" / "00000000000000000001.1.00000001";
  std::ofstream(message, std::ios::binary) << "kiv1 boss 1\nplanted\n";
  give_away(message);
}
void new_writable_by_all(const Tree& t) { fs::permissions(t.kivery / "a" / "new", fs::perms::all); }
void kivery_writable_by_group(const Tree& t) {
  fs::permissions(t.kivery, fs::perms::group_write, fs::perm_options::add);
}
void root_writable_by_all(const Tree& t) { fs::permissions(t.state, fs::perms::all); }
// As /tmp is: anybody may add, nobody may replace what is another's.
void root_shared_and_sticky(const Tree& t) { fs::permissions(t.state, fs::perms::all | fs::perms::sticky_bit); }
// A second name of another of the user's files: the sequence number would
// overwrite its first bytes.
void lock_a_hard_link(const Tree& t) {
  fs::remove(t.kivery / "a" / "lock");
  std::ofstream(t.outside / "precious", std::ios::binary) << "the first twenty bytes and the rest";
  fs::create_hard_link(t.outside / "precious", t.kivery / "a" / "lock");
}
void lock_a_fifo(const Tree& t) {
  fs::remove(t.kivery / "a" / "lock");
  ASSERT_EQ(::mkfifo((t.kivery / "a" / "lock").c_str(), 0600), 0);
}
// Like /dev/null: opening some devices does something.
void lock_a_device(const Tree& t) {
  fs::remove(t.kivery / "a" / "lock");
  ASSERT_EQ(::mknod((t.kivery / "a" / "lock").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
}
// A name that would print as a line of its own.
void forged_name_in_new(const Tree& t) { std::ofstream(t.kivery / "a" / "new" / "x\nREADY:forged") << "hello\n"; }
void device_link_in_new(const Tree& t) { fs::create_symlink("/dev/zero", t.kivery / "a" / "new" / "0-zero"); }
// An earlier kiv took "a." for an id; no command can name it now.
void mailbox_named_no_longer_valid(const Tree& t) {
  const fs::path inbox = t.kivery / "a." / "new";
  fs::create_directories(inbox);
  fs::create_directory(t.kivery / "a." / "tmp");
  std::ofstream(t.kivery / "a." / "ready") << "";
  std::ofstream(inbox / "00000000000000000001.1.00000001", std::ios::binary) << "kiv1 s 1\nstranded\n";
}
#endif
void new_a_file(const Tree& t) {
  t.set_aside(t.kivery / "a" / "new");
  make_file(t.kivery / "a" / "new");
}
void mailbox_a_file(const Tree& t) {
  t.set_aside(t.kivery / "a");
  make_file(t.kivery / "a");
}

const char kLink[] = "it is a symbolic link, and kiv follows none inside its state directory";

// Each run starts from three online mailboxes with messages waiting (a: a-1
// and a-2, b: b-1, c: c-1) and, outside the state root, a mailbox-shaped
// tree "a" and a message-shaped file for a planted link to reach.
const Tampering kTamperings[] = {
#ifndef _WIN32
    {"KiveryLinkRead", kivery_a_link, {"read", "a"}, "", 1, "kivery", kLink, ""},
    {"KiveryLinkList", kivery_a_link, {"list"}, "", 1, "kivery", kLink, ""},
    {"MailboxLinkRead", mailbox_a_link, {"read", "a"}, "", 1, "kivery/a", kLink, ""},
    {"MailboxLinkList", mailbox_a_link, {"list"}, "", 1, "kivery/a", kLink, "b 1\nc 1\n"},
    {"MailboxLinkStopAll", mailbox_a_link, {"stop", "--all"}, "", 1, "kivery/a", "STOPPED:b\nSTOPPED:c\n", ""},
    {"MailboxLinkStop", mailbox_a_link, {"stop", "a"}, "", 1, "kivery/a", kLink, ""},
    {"MailboxLinkCleanup", mailbox_a_link, {"cleanup-session"}, "", 1, "kivery/a", kLink, ""},
    {"MailboxLinkDeliver", mailbox_a_link, {"deliver", "a", "s"}, "", 1, "kivery/a", kLink, ""},
    {"MailboxLinkRemove", mailbox_a_link, {"remove", "a"}, "", 1, "kivery/a", kLink, ""},
    {"NewLinkRead", new_a_link, {"read", "a"}, "", 1, "kivery/a/new", kLink, ""},
    {"NewLinkList", new_a_link, {"list"}, "", 1, "kivery/a/new", kLink, "b 1\nc 1\n"},
    {"NewLinkDeliver", new_a_link, {"deliver", "a", "s"}, "", 1, "kivery/a/new", kLink, ""},
    {"TmpLinkCleanup", tmp_a_link, {"cleanup-session"}, "", 1, "kivery/a/tmp", kLink, ""},
    {"TmpLinkDeliver", tmp_a_link, {"deliver", "a", "s"}, "", 1, "kivery/a/tmp", kLink, ""},
    {"LockLinkRead", lock_a_link, {"read", "a"}, "", 1, "kivery/a/lock", kLink, ""},
    {"ReadyLinkList", ready_a_link, {"list"}, "", 1, "kivery/a/ready", kLink, "b 1\nc 1\n"},
    {"ReadyLinkDeliver", ready_a_link, {"deliver", "a", "s"}, "", 1, "kivery/a/ready", kLink, ""},
    // The link itself goes; what it points at stays.
    {"ReadyLinkStop", ready_a_link, {"stop", "a"}, "", 0, "", "STOPPED:a\n", ""},
    {"MessageLinkRead",
     message_a_link,
     {"read", "a"},
     "",
     1,
     "kivery/a/new/00000000000000000001.1.00000001",
     "it is a symbolic link, not a message",
     "a-1 a-2"},
    {"FifoInNewRead",
     fifo_in_new,
     {"read", "a"},
     "",
     1,
     "kivery/a/new/0-fifo",
     "it is a FIFO, not a message",
     "a-1 a-2"},
    {"DeviceLinkInNewRead",
     device_link_in_new,
     {"read", "a"},
     "",
     1,
     "kivery/a/new/0-zero",
     "it is a symbolic link, not a message",
     "a-1 a-2"},
    {"StdoutClosedRead", nothing, {"read", "a"}, ">&-", 1, "", "kiv: standard output is closed; nothing was read", ""},
    {"StdinClosedDeliver", nothing, {"deliver", "a", "s"}, "<&-", 1, "", "kiv: standard input is closed", ""},
    {"NewOfOtherUserSetup",
     new_of_other_user,
     {"setup", "a"},
     "",
     1,
     "kivery/a/new",
     "belongs to another user",
     "",
     true},
    {"NewOfOtherUserRead",
     new_of_other_user,
     {"read", "a"},
     "",
     1,
     "kivery/a/new",
     "belongs to another user",
     "",
     true},
    {"MailboxOfOtherUserList",
     mailbox_of_other_user,
     {"list"},
     "",
     1,
     "kivery/a",
     "belongs to another user",
     "b 1\nc 1\n",
     true},
    {"RootOfOtherUserList", root_of_other_user, {"list"}, "", 1, "", "belongs to another user", "", true},
    {"LockOfOtherUserRead",
     lock_of_other_user,
     {"read", "a"},
     "",
     1,
     "kivery/a/lock",
     "belongs to another user",
     "",
     true},
    {"MessageOfOtherUserRead",
     message_of_other_user,
     {"read", "a"},
     "",
     1,
     "kivery/a/new/00000000000000000001.1.00000001",
     "it belongs to another user, so it is not taken for a message",
     "a-1 a-2",
     true},
    {"NewWritableByAllDeliver",
     new_writable_by_all,
     {"deliver", "a", "s"},
     "",
     1,
     "kivery/a/new",
     "other users can write to it",
     ""},
    {"KiveryWritableByGroupList", kivery_writable_by_group, {"list"}, "", 1, "kivery", "other users can write", ""},
    {"RootWritableByAllSetup", root_writable_by_all, {"setup", "d"}, "", 1, "", "it has no sticky bit", ""},
    {"RootSharedAndStickyList", root_shared_and_sticky, {"list"}, "", 0, "", "", "a 2\nb 1\nc 1\n"},
    {"LockAHardLinkDeliver",
     lock_a_hard_link,
     {"deliver", "a", "s"},
     "",
     1,
     "kivery/a/lock",
     "it has more than one name (a hard link), and writing to it would change another file",
     ""},
    {"LockAHardLinkRead", lock_a_hard_link, {"read", "a"}, "", 1, "kivery/a/lock", "it has more than one name", ""},
    {"LockAFifoRead", lock_a_fifo, {"read", "a"}, "", 1, "kivery/a/lock", "it is a FIFO, not a regular file", ""},
    {"LockADeviceRead",
     lock_a_device,
     {"read", "--keep", "a"},
     "",
     1,
     "kivery/a/lock",
     "it is a device, not a regular file",
     "",
     true},
    {"ForgedNameInNewRead",
     forged_name_in_new,
     {"read", "a"},
     "",
     1,
     "",
     "new/x\\x0aREADY:forged': it is not a message",
     "a-1 a-2"},
    // The warning has nowhere to go, and above all not into the lock file.
    {"StderrClosedReadWarns", fifo_in_new, {"read", "a"}, "2>&-", 1, "", "", "a-1 a-2"},
    {"InvalidIdListAll",
     mailbox_named_no_longer_valid,
     {"list", "--all"},
     "",
     1,
     "kivery/a.",
     "its name ends with '.', so it is no longer a valid id; rename it to a valid id to read its messages",
     "a 2\nb 1\nc 1\n"},
    {"InvalidIdSessionResume",
     mailbox_named_no_longer_valid,
     {"session-resume"},
     "",
     1,
     "kivery/a.",
     "no longer a valid id",
     "a 2\nb 1\nc 1\n"},
    {"InvalidIdStopAll",
     mailbox_named_no_longer_valid,
     {"stop", "--all"},
     "",
     1,
     "kivery/a.",
     "STOPPED:a\nSTOPPED:b\nSTOPPED:c\nkiv: cannot use",
     ""},
    {"InvalidIdCleanup",
     mailbox_named_no_longer_valid,
     {"cleanup-session"},
     "",
     1,
     "kivery/a.",
     "no longer a valid id",
     ""},
#endif
    {"NewFileList", new_a_file, {"list"}, "", 1, "kivery/a/new", "Not a directory", "b 1\nc 1\n"},
    {"NewFileSessionResume", new_a_file, {"session-resume"}, "", 1, "kivery/a/new", "Not a directory", "b 1\nc 1\n"},
    {"NewFileRead", new_a_file, {"read", "a"}, "", 1, "kivery/a/new", "Not a directory", ""},
    {"MailboxFileList", mailbox_a_file, {"list"}, "", 1, "kivery/a", "Not a directory", "b 1\nc 1\n"},
    {"MailboxFileStopAll", mailbox_a_file, {"stop", "--all"}, "", 1, "kivery/a", "STOPPED:b\nSTOPPED:c\n", ""},
    {"MailboxFileCleanup", mailbox_a_file, {"cleanup-session"}, "", 1, "kivery/a", "Not a directory", ""},
};

void PrintTo(const Tampering& row, std::ostream* out) { *out << row.name; }

class TamperTest : public KivTest, public testing::WithParamInterface<Tampering> {
 protected:
  void SetUp() override {
    KivTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* id : {"a", "b", "c"}) ASSERT_NO_FATAL_FAILURE(setup(id));
    for (const auto& [id, body] : kSent) ASSERT_EQ(deliver(id, "s", body).status, 0);
    tree_ = {state_, state_ / "kivery", home_ / "outside"};
    const fs::path a = tree_.outside / "a";
    fs::create_directories(a / "new");
    fs::create_directories(a / "tmp");
    std::ofstream(a / "ready") << "";
    std::ofstream(a / "new" / "00000000000000000001.1.00000001", std::ios::binary) << "kiv1 x 1\nsecret\n";
    std::ofstream(a / "tmp" / "00000000000000000002.1.00000002", std::ios::binary) << "kiv1 x 2\nunfinished";
    std::ofstream(tree_.outside / "message", std::ios::binary) << "kiv1 x 3\nsecret too\n";
  }

  // What a run printed, as the table gives it.
  static std::string shown(const Tampering& row, const std::string& out) {
    if (row.args[0] != "read") return out;
    std::string bodies;
    for (const Message& m : parse_read(out)) bodies += (bodies.empty() ? "" : " ") + m.body;
    return bodies;
  }

  static constexpr std::pair<const char*, const char*> kSent[] = {
      {"a", "a-1"}, {"a", "a-2"}, {"b", "b-1"}, {"c", "c-1"}};
  Tree tree_;
};

// Whatever is planted in the state directory or done to the descriptors, kiv
// changes nothing outside the state root, loses no message, writes none of
// its output into a state file, and says what it could not use.
TEST_P(TamperTest, TouchesNothingOutsideAndLosesNothing) {
  const Tampering& row = GetParam();
#ifndef _WIN32
  if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "planting another user's files or a device needs root";
#endif
  ASSERT_NO_FATAL_FAILURE(row.plant(tree_));
  const auto outside_before = snapshot(tree_.outside);

  proc::RunOutput out;
  if (*row.redirect != '\0') {
    std::vector<std::string> args = {"-c", std::string(R"(exec "$0" "$@" )") + row.redirect, kiv_.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    out = run({"bash", args, env_});
  } else {
    out = kiv(row.args);
  }

  EXPECT_EQ(out.status, row.status) << out.stderr_;
  if (*row.culprit != '\0') {
    const fs::path culprit = (state_ / row.culprit).make_preferred();
    EXPECT_NE(out.stderr_.find("'" + culprit.string() + "'"), std::string::npos) << out.stderr_;
  }
  EXPECT_NE(out.stderr_.find(row.says), std::string::npos) << out.stderr_;
  // Names from the state directory come out escaped, never as lines of their own.
  for (const std::string& line : lines(out.stderr_))
    EXPECT_TRUE(line.starts_with("kiv: ") || line.starts_with("STOPPED:")) << line;
  EXPECT_EQ(shown(row, out.stdout_), row.shows);
  EXPECT_EQ(snapshot(tree_.outside), outside_before);

  std::multiset<std::string> found = stored_bodies(state_);
  for (const Message& m : parse_read(row.args[0] == "read" ? out.stdout_ : "")) found.insert(m.body);
  for (const auto& [id, body] : kSent) EXPECT_TRUE(found.count(body)) << "lost the message " << body << " to " << id;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(state_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A lock that is another file's second name is that file, checked with the outside.
    if ((name == "lock" || name == "ready") && !it->is_symlink() && it->is_regular_file() &&
        it->hard_link_count() == 1) {
      // lock holds the number of the last delivery, and nothing else.
      std::ostringstream contents;
      contents << std::ifstream(it->path(), std::ios::binary).rdbuf();
      static const std::regex kEmptyOrSequence("(\\d{20})?");
      EXPECT_TRUE(std::regex_match(contents.str(), name == "lock" ? kEmptyOrSequence : std::regex("")))
          << "output written into " << it->path() << ": " << contents.str();
    }
  }
}

// CTest names each case after its row, through PrintTo.
INSTANTIATE_TEST_SUITE_P(Tamperings, TamperTest, testing::ValuesIn(kTamperings));

// Interrupted and racing deliveries need fifos, kill and bash pipelines: they
// are tested on POSIX only.
#ifndef _WIN32
// A delivery to "r" reading from a fifo this test holds open, so it can be
// caught half-way through a message.
class PendingDeliveryTest : public KivTest {
 protected:
  void start() {
    setup("r");
    const fs::path fifo = home_ / "in.fifo";
    const fs::path pid_file = home_ / "delivery.pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    proc::Command command{
        "bash",
        {"-c", R"(echo $$ > "$2"; exec "$0" deliver r sender < "$1")", kiv_.string(), fifo.string(), pid_file.string()},
        env_};
    delivery_ = std::thread([this, command] { proc::run_command(command, output_); });
    // Opening blocks until the delivery opens its end, after it wrote its pid.
    writer_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
    std::ifstream(pid_file) >> pid_;
    ASSERT_GT(pid_, 0);
    write("first half ");
    const fs::path tmp = mailbox("r") / "tmp";
    for (int i = 0; i < 6000 && count_files(tmp) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_files(tmp), 1u) << "the delivery never started its temporary file";
  }

  void write(std::string_view data) {
    ASSERT_EQ(::write(writer_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  void finish() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
    if (delivery_.joinable()) delivery_.join();
  }

  // Kills the delivery, and nothing else: a pid that is not our delivery's
  // (0, 1, this process, one that runs something else) is never signalled.
  ::testing::AssertionResult kill_delivery() {
    std::string command_line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid_) + "/cmdline"), command_line, '\0');
    if (pid_ <= 1 || pid_ == ::getpid() || command_line != kiv_.string()) {
      return ::testing::AssertionFailure() << "pid " << pid_ << " is not the delivery (" << command_line << ")";
    }
    if (::kill(pid_, SIGKILL) != 0) return ::testing::AssertionFailure() << "kill failed";
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    if (delivery_.joinable() && pid_ > 1) (void)kill_delivery();
    finish();
    KivTest::TearDown();
  }

  std::thread delivery_;
  proc::RunOutput output_;
  int writer_ = -1;
  pid_t pid_ = 0;
};

// A delivery killed mid-message shows readers nothing; clean-up then removes its leftovers.
TEST_F(PendingDeliveryTest, KilledDeliveryLeavesNothingVisible) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(kill_delivery());
  finish();
  EXPECT_TRUE(output_.status.signal()) << "the delivery was not killed: " << output_.status;

  proc::RunOutput out = kiv({"read", "r"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stdout_, "");
  EXPECT_EQ(count_files(mailbox("r") / "tmp"), 1u);
  EXPECT_EQ(kiv({"cleanup-session"}).status, 0);
  EXPECT_EQ(count_files(mailbox("r") / "tmp"), 0u);
}

// Clean-up leaves a live delivery alone, and that delivery then completes.
TEST_F(PendingDeliveryTest, CleanupSparesLiveDelivery) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(kiv({"cleanup-session"}).status, 0);
  EXPECT_EQ(count_files(mailbox("r") / "tmp"), 1u);
  EXPECT_EQ(kiv({"read", "r"}).stdout_, "");

  write("second half");
  finish();
  EXPECT_EQ(output_.status, 0) << output_.stderr_;
  EXPECT_EQ(output_.stderr_, "SENT:r\n");
  std::vector<Message> messages = read("r");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].sender, "sender");
  EXPECT_EQ(messages[0].body, "first half second half");
}

// A delivery overtaken by a stop and a removal of its id says NO_PERCH, as
// it would have had it come later, and leaves nothing behind.
TEST_F(PendingDeliveryTest, DeliveryOvertakenByRemoveSaysNoPerch) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(kiv({"stop", "r"}).status, 0);
  proc::RunOutput out = kiv({"remove", "r"});
  ASSERT_EQ(out.status, 0) << out.stderr_;
  write("second half");
  finish();
  EXPECT_EQ(output_.status, 1);
  EXPECT_EQ(output_.stderr_, "NO_PERCH:r\n");
  EXPECT_FALSE(fs::exists(mailbox("r")));
}

// A delivery that started first but completed last is read last, and shows
// when it completed.
TEST_F(PendingDeliveryTest, MessagesComeInTheOrderTheirDeliveriesCompleted) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(deliver("r", "quick", "started second, completed first").status, 0);
  write("second half");
  finish();
  ASSERT_EQ(output_.status, 0) << output_.stderr_;

  std::vector<Message> messages = read("r");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].sender, "quick");
  EXPECT_EQ(messages[1].sender, "sender");
  EXPECT_LT(messages[0].time, messages[1].time);
}

// A reader holding a mailbox keeps other reads and removals of it waiting,
// each told so at once; while it holds on, they give up after the wait
// having taken nothing, and once it lets go a waiting read goes ahead. The
// holder is this test, locking the reader lock as kiv does.
TEST_F(KivTest, ReadersWaitForTheReaderLockThenGiveUp) {
  const std::string note = "kiv: another read of 'a' is in progress; waiting up to 10 s\n";
  setup("a");
  ASSERT_EQ(deliver("a", "s", "a-1").status, 0);
  ASSERT_EQ(deliver("a", "s", "a-2").status, 0);
  ASSERT_EQ(kiv({"stop", "a"}).status, 0);
  const int holder = ::open((mailbox("a") / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::vector<proc::RunOutput> outs(2);
  const std::vector<std::string> commands[] = {{"read", "a"}, {"remove", "a"}};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.emplace_back([&, i] { proc::run_command({kiv_.string(), commands[i], env_}, outs[i]); });
  for (auto& thread : waiting) thread.join();
  for (const auto& out : outs) {
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stdout_, "");
    EXPECT_EQ(out.stderr_, note + "kiv: another read of 'a' is in progress (waited 10 s); nothing was removed\n");
  }
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "a 2 stopped\n");

  const fs::path said = home_ / "said";
  proc::RunOutput out;
  std::thread reader([&] {
    proc::run_command({"bash", {"-c", R"(exec "$0" read a 2> "$1")", kiv_.string(), said.string()}, env_}, out);
  });
  std::string stderr_text;
  for (int i = 0; i < 6000 && stderr_text != note; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ostringstream contents;
    contents << std::ifstream(said).rdbuf();
    stderr_text = contents.str();
  }
  EXPECT_EQ(stderr_text, note) << "the read never said it was waiting";
  ::close(holder);
  reader.join();
  EXPECT_EQ(out.status, 0);
  std::vector<Message> messages = parse_read(out.stdout_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body, "a-1");
  EXPECT_EQ(messages[1].body, "a-2");
}

// Whatever the umask, the state root kiv creates, kivery/, each mailbox and
// its directories are 0700, and its files 0600.
TEST_F(KivTest, StateIsPrivateWhateverTheUmask) {
  for (const char* umask : {"000", "022", "477", "777"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    const fs::path parent = home_ / (std::string("umask-") + umask);
    const fs::path root = parent / "state";
    proc::RunOutput out =
        run({"bash",
             {"-c", R"(umask "$1"; "$0" setup a && printf hi | "$0" deliver a s && "$0" read --keep a)", kiv_.string(),
              umask},
             {{"YEB_HOME", root.string()}}});
    ASSERT_EQ(out.status, 0) << out.stderr_;
    const fs::path a = root / "kivery" / "a";
    for (const fs::path& dir : {parent, root, root / "kivery", a, a / "new", a / "tmp"})
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    std::vector<fs::path> files = {a / "ready", a / "lock"};
    for (const auto& entry : fs::directory_iterator(a / "new")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 3u);
    for (const fs::path& file : files)
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

// Deliveries killed at points spread from before the tool starts to after it
// finishes: a reader only ever sees whole messages, each exactly once, and
// every delivery that reported SENT arrived. clean-up removes what the killed
// ones left in tmp/ and never a message waiting to be read.
TEST_F(KivTest, KilledDeliveriesLeaveNothingVisibleAndCleanupKeepsUnread) {
  constexpr int kKills = 40;
  constexpr std::size_t kBodySize = 1 << 20;
  const fs::path body_file = home_ / "kill.body";
  std::ofstream(body_file, std::ios::binary) << std::string(kBodySize, 'k');
  setup("r");
  ASSERT_EQ(deliver("r", "kept", "waiting to be read").status, 0);

  // Delivers from `sender`, killing the tool `delay` seconds after its start
  // ("none": never); prints the exit status.
  const auto attempt = [&](const std::string& sender, const std::string& delay) {
    return run({"bash",
                {"-c",
                 R"("$0" deliver r "$2" < "$1" 2>/dev/null & pid=$!
                    case "$3" in none) ;; 0) kill -KILL $pid ;; *) sleep "$3"; kill -KILL $pid 2>/dev/null ;; esac
                    wait $pid; echo $?)",
                 kiv_.string(), body_file.string(), sender, delay},
                env_});
  };
  // The kill points span one whole delivery, however fast this build and
  // machine are, packed closer towards the start, where the tool starts up
  // and writes.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(attempt("timed", "none").stdout_, "0\n");
  const std::chrono::duration<double> span = std::chrono::steady_clock::now() - start;

  std::set<std::string> sent = {"kept", "timed"};
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    const std::string sender = "k" + std::to_string(i);
    const std::string delay = std::to_string(span.count() * i * i / (kKills * kKills));
    SCOPED_TRACE(sender + " killed after " + delay + " s");
    proc::RunOutput out = attempt(sender, i == 0 ? "0" : delay);
    const std::string status = out.stdout_.substr(0, out.stdout_.find('\n'));
    if (status == "0") {
      sent.insert(sender);
    } else {
      EXPECT_EQ(status, "137") << out.stderr_;
      ++killed;
    }
    EXPECT_EQ(kiv({"cleanup-session"}).status, 0);
    EXPECT_EQ(count_files(mailbox("r") / "tmp"), 0u);
  }
  EXPECT_GT(killed, 0) << "no delivery was caught before it finished";
  RecordProperty("killed", killed);

  std::set<std::string> seen;
  for (const Message& m : read("r")) {
    EXPECT_TRUE(seen.insert(m.sender).second) << "twice from " << m.sender;
    if (m.sender == "kept") {
      EXPECT_EQ(m.body, "waiting to be read");
    } else {
      EXPECT_EQ(m.body.size(), kBodySize) << "part of a message from " << m.sender;
      EXPECT_EQ(m.body.find_first_not_of('k'), std::string::npos) << "damaged message from " << m.sender;
    }
  }
  // A delivery killed after its rename has arrived without saying so; one
  // that said SENT must have arrived.
  for (const std::string& sender : sent) EXPECT_TRUE(seen.count(sender)) << "lost the message from " << sender;
}

// setup, stop, deliver and read race on one id: every delivery that reported
// SENT is read exactly once, and none that reported NO_PERCH is ever read.
TEST_F(KivTest, ConcurrentSetupStopDeliverReadLoseAndDuplicateNothing) {
  constexpr int kSenders = 4, kPerSender = 30, kTogglers = 2, kToggles = 30, kReaders = 2;
  setup("r");
  std::vector<std::vector<std::string>> sent(kSenders), refused(kSenders), read_bodies(kReaders);
  std::vector<std::string> problems(kSenders + kTogglers + kReaders);
  std::atomic<int> senders_left = kSenders;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerSender; ++i) {
        const std::string body = "from s" + std::to_string(t) + " number " + std::to_string(i);
        proc::RunOutput out;
        proc::run_command(
            {"bash",
             {"-c", R"(printf %s "$1" | "$0" deliver r "$2")", kiv_.string(), body, "s" + std::to_string(t)},
             env_},
            out);
        if (out.status == 0 && out.stderr_ == "SENT:r\n") {
          sent[t].push_back(body);
        } else if (out.status == 1 && out.stderr_ == "NO_PERCH:r\n") {
          refused[t].push_back(body);
        } else {
          problems[t] += "deliver: " + out.status.value_text() + " " + out.stderr_;
        }
      }
      --senders_left;
    });
  }
  for (int t = 0; t < kTogglers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kToggles; ++i) {
        for (const char* command : {"stop", "setup"}) {
          proc::RunOutput out;
          proc::run_command({kiv_.string(), {command, "r"}, env_}, out);
          if (out.status != 0) problems[kSenders + t] += std::string(command) + ": " + out.stderr_;
        }
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      bool last = false;
      do {
        last = senders_left == 0;
        proc::RunOutput out;
        proc::run_command({kiv_.string(), {"read", "r"}, env_}, out);
        if (out.status != 0) problems[kSenders + kTogglers + t] += "read: " + out.stderr_;
        for (const Message& m : parse_read(out.stdout_)) read_bodies[t].push_back(m.body);
      } while (!last);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");

  std::multiset<std::string> all_read;
  for (const auto& bodies : read_bodies) all_read.insert(bodies.begin(), bodies.end());
  for (const Message& m : read("r")) all_read.insert(m.body);
  std::size_t sent_count = 0;
  for (int t = 0; t < kSenders; ++t) {
    for (const std::string& body : sent[t]) EXPECT_EQ(all_read.count(body), 1u) << body;
    for (const std::string& body : refused[t]) EXPECT_EQ(all_read.count(body), 0u) << body;
    sent_count += sent[t].size();
  }
  EXPECT_EQ(all_read.size(), sent_count);
  RecordProperty("sent", static_cast<int>(sent_count));
}

// A command as `uid` (when this test runs as root), with HOME below `home`,
// which is handed to that user; as anybody else, the command as it is.
proc::Command as_ordinary_user(proc::Command command, const fs::path& home) {
  if (::geteuid() != 0) return command;
  EXPECT_EQ(::chown(home.c_str(), kOtherUser, kOtherUser), 0);
  // The test's own home is private: the other user needs to pass through it.
  fs::permissions(home.parent_path(), fs::perms::others_exec, fs::perm_options::add);
  command.args.insert(command.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", command.program});
  command.program = "setpriv";
  return command;
}

// The kiv that as_ordinary_user() can run: the build tree may sit in a
// directory only its owner can enter (a clone in `mktemp -d`), so as root
// this is a copy in the test's home, which that user can pass through.
fs::path KivTest::reachable_kiv() {
  if (::geteuid() != 0) return kiv_;
  fs::path copy = home_ / "bin" / kiv_.filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(kiv_, copy, fs::copy_options::overwrite_existing);
  const fs::perms everyone_runs = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(copy.parent_path(), everyone_runs);
  fs::permissions(copy, everyone_runs);
  fs::permissions(home_, fs::perms::others_exec, fs::perm_options::add);
  return copy;
}

// Under a umask that takes the owner's own bits, as an ordinary user (root
// may open anything, whatever its mode), kiv still makes a usable private
// state; one an earlier kiv left without its owner's bits gets them back,
// at every level: the state root and a mailbox without their read bit (0300),
// a mailbox and a new/ without their search bit (0600).
TEST_F(KivTest, UmaskWithoutOwnerBitsLeavesAUsableState) {
  const fs::path home = home_ / "user";
  fs::create_directory(home);
  const fs::path root = home / ".yeb";
  const fs::path a = root / "kivery" / "a";
  proc::RunOutput out =
      run(as_ordinary_user({"bash",
                            {"-c", R"(umask 0477; for id in a b c; do "$0" setup "$id" 2>/dev/null || exit; done
                printf hi | "$0" deliver a s && printf hi | "$0" deliver b s && "$0" read --keep a >/dev/null &&
                chmod 0300 "$1" "$2" && chmod 0600 "$1/kivery/b" "$1/kivery/c/new" && umask 022 &&
                "$0" read --keep b | grep -c '^From ' && "$0" setup c && printf hi | "$0" deliver c s && "$0" list)",
                             reachable_kiv().string(), root.string(), a.string()},
                            {{"YEB_HOME", ""}, {"HOME", home.string()}}},
                           home));
  EXPECT_EQ(out.status, 0) << out.stderr_;
  EXPECT_EQ(out.stdout_, "1\na 1\nb 1\nc 1\n");
  const fs::path kivery = root / "kivery";
  for (const fs::path& dir : {root, kivery, a, a / "new", a / "tmp", kivery / "b", kivery / "c" / "new"})
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
}

// Runs kiv with `fd` (0, 1 or 2) on a pipe that is non-blocking, as a
// parent's pipe may be, and writes `input` into it, or reads from it, only
// once kiv waits for it: an empty pipe to read, or one to write that was
// filled before kiv started. The event is kiv waiting in poll(), as its
// wchan in /proc shows. Returns what kiv wrote to `fd`.
std::string run_on_nonblocking_pipe(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd,
                                    const std::string& input, int& status) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  const int child_end = fd == STDIN_FILENO ? ends[0] : ends[1];
  const int our_end = fd == STDIN_FILENO ? ends[1] : ends[0];
  ::fcntl(child_end, F_SETFL, O_NONBLOCK);
  std::size_t filled = 0;
  if (fd != STDIN_FILENO) {
    const std::string block(4096, 'f');
    for (ssize_t n; (n = ::write(child_end, block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
  }
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(child_end, fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(child_end);
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  bool waited = false;
  while (!waited && ::waitpid(pid, &status, WNOHANG) == 0) {
    std::string where;
    std::getline(std::ifstream(wchan), where);
    waited = where.find("poll") != std::string::npos;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waited) << "kiv never waited for its stream " << fd;
  std::string out;
  if (fd == STDIN_FILENO) {
    EXPECT_EQ(::write(our_end, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  } else {
    char buffer[65536];
    for (ssize_t n; (n = ::read(our_end, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(our_end);
  if (waited) ::waitpid(pid, &status, 0);
  EXPECT_GT(filled + (fd == STDIN_FILENO), 0u);
  return out.substr(std::min(filled, out.size()));
}

// A non-blocking standard stream is waited for, not given up on: a message
// larger than a pipe holds is read out whole, a delivery whose input comes
// late gets it, and the replies wait for a standard error that is full for
// now (its reader is slow, not gone).
TEST_F(KivTest, NonBlockingStreamsAreWaitedFor) {
  const std::string body(200000, 'b');
  setup("r");
  ASSERT_EQ(deliver("r", "s", body).status, 0);
  const std::vector<std::string> env = {"YEB_HOME=" + state_.string()};
  int status = -1;
  std::vector<Message> messages =
      parse_read(run_on_nonblocking_pipe({kiv_.string(), "read", "r"}, env, STDOUT_FILENO, "", status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, body);

  run_on_nonblocking_pipe({kiv_.string(), "deliver", "r", "late"}, env, STDIN_FILENO, "came late", status);
  EXPECT_EQ(status, 0);
  messages = read("r");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, "came late");

  const fs::path body_file = home_ / "m.body";
  std::ofstream(body_file) << "m";
  const std::pair<std::vector<std::string>, std::string> replies[] = {
      {{kiv_.string(), "setup", "q"}, "READY:q\n"},
      // The shell becomes kiv, so that it is kiv that waits.
      {{"/bin/sh", "-c", R"(exec "$0" deliver q s <"$1")", kiv_.string(), body_file.string()}, "SENT:q\n"},
      {{kiv_.string(), "stop", "q"}, "STOPPED:q\n"},
  };
  for (const auto& [args, reply] : replies) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(run_on_nonblocking_pipe(args, env, STDERR_FILENO, "", status), reply);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "q 1 stopped\nr 0\n");
}

// A file-size limit smaller than the message fails the delivery with the
// system's words, not a silent death by signal, and leaves nothing behind.
TEST_F(KivTest, FileSizeLimitFailsDeliveryCleanly) {
  setup("r");
  const fs::path body = home_ / "large.body";
  std::ofstream(body, std::ios::binary) << std::string(20000, 'x');
  proc::RunOutput out =
      run({"bash", {"-c", R"(ulimit -f 8; exec "$0" deliver r s < "$1")", kiv_.string(), body.string()}, env_});
  EXPECT_EQ(out.status, 1) << out.status;
  EXPECT_NE(out.stderr_.find("': File too large\n"), std::string::npos) << out.stderr_;
  EXPECT_EQ(count_files(mailbox("r") / "tmp"), 0u);
  EXPECT_EQ(count_files(mailbox("r") / "new"), 0u);
}

// remove refuses a mailbox holding anything kiv never puts there, wherever
// it is, and deletes nothing at all.
TEST_F(KivTest, RemoveRefusesWhatKivNeverPutThere) {
  const struct {
    const char* path;  // below the mailbox
    void (*plant)(const fs::path&);
  } plants[] = {
      {"new/notes.txt", [](const fs::path& p) { std::ofstream(p) << "my notes\n"; }},
      {"new/0-empty", [](const fs::path& p) { std::ofstream{p}; }},
      {"new/fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"tmp/fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"new/link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
      {"tmp/link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
      {"tmp/dir", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& [path, plant] : plants) {
    SCOPED_TRACE(path);
    setup("box");
    ASSERT_EQ(deliver("box", "s", "kept").status, 0);
    ASSERT_EQ(kiv({"stop", "box"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(plant(mailbox("box") / path));
    const auto before = snapshot(home_);
    proc::RunOutput out = kiv({"remove", "box"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderr_, "kiv: cannot remove '" + mailbox("box").string() + "': it holds '" +
                               (mailbox("box") / path).string() +
                               "', which kiv did not put there; nothing was removed\n");
    EXPECT_EQ(snapshot(home_), before);
    fs::remove_all(mailbox("box"));
  }
}

// A delivery slow to make its message durable is ordered by when it
// completed: reads one after another never show an earlier time than one
// already shown. kiv_slow_sync is kiv with that delay, built for this test.
TEST_F(KivTest, ReadsNeverGoBackInTime) {
#ifndef KIV_SLOW_SYNC_BINARY
  GTEST_SKIP() << "kiv_slow_sync is not built";
#else
  setup("r");
  proc::Command slow = deliver_command("r", "slow", "completed last");
  slow.args[2] = KIV_SLOW_SYNC_BINARY;
  proc::RunOutput slow_out;
  std::thread slow_delivery([&] { proc::run_command(slow, slow_out); });
  const fs::path tmp = mailbox("r") / "tmp";
  for (int i = 0; i < 6000 && count_files(tmp) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(deliver("r", "quick", "completed first").status, 0);
  std::vector<Message> shown = read("r");
  slow_delivery.join();
  EXPECT_EQ(slow_out.status, 0) << slow_out.stderr_;
  for (const Message& m : read("r")) shown.push_back(m);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].sender, "quick");
  EXPECT_LE(shown[0].time, shown[1].time) << "the second read went back in time";
#endif
}

// On a file system with no inode left a read still drains the mailbox, and
// on a read-only one read --keep, list and session-resume work, stopping an
// id already stopped needs no change, while a read that would remove says
// why it cannot. Needs a tmpfs in a mount namespace
// of its own (root, unshare).
TEST_F(KivTest, FullAndReadOnlyStateStillReads) {
  const fs::path mount = home_ / "mnt";
  fs::create_directory(mount);
  const fs::path root = mount / "s";
  if (!runs_here({"unshare", {"-m", "true"}, {}})) GTEST_SKIP() << "needs unshare and a mount namespace of its own";
  proc::RunOutput out = run({"unshare",
                             {"-m", "bash", "-c",
                              R"(mount -t tmpfs -o size=4m,nr_inodes=64 none "$1" || exit 77
           export YEB_HOME=$1/s
           "$0" setup r 2>/dev/null && printf one | "$0" deliver r s 2>/dev/null &&
             printf two | "$0" deliver r s 2>/dev/null || exit 1
           "$0" setup q 2>/dev/null && "$0" stop q 2>/dev/null || exit 1
           i=0; while : 2>/dev/null >"$1/f$i"; do i=$((i+1)); done
           "$0" read r | grep -c '^From '
           printf three | "$0" deliver r s 2>/dev/null
           mount -o remount,ro "$1" || exit 1
           "$0" stop q; echo "stop $?"
           "$0" read --keep r | grep -c '^From '; echo "keep ${PIPESTATUS[0]}"
           "$0" list; echo "list $?"
           "$0" session-resume; echo "resume $?"
           "$0" read r 2>&1; echo "read $?")",
                              kiv_.string(), mount.string()},
                             {}});
  if (out.status == 77 || out.stderr_.find("unshare") != std::string::npos)
    GTEST_SKIP() << "cannot mount a tmpfs in a namespace of its own: " << out.stderr_;
  EXPECT_EQ(out.status, 0) << out.stderr_;
  EXPECT_EQ(out.stdout_, "2\nstop 0\n1\nkeep 0\nr 1\nlist 0\nr 1\nresume 0\nkiv: cannot use '" +
                             (root / "kivery" / "r" / "lock").string() + "': Read-only file system\nread 1\n");
}

// A read holds the order lock only while it lists new/, never while it
// prints: deliveries into the id it reads go straight through while it is
// stuck on a full pipe, so a worker that delivers into that id for each
// line it reads finishes, and no delivery says it waits.
TEST_F(KivTest, DeliveriesGoThroughWhileAReadIsStuckPrinting) {
  const std::pair<const char*, const char*> reads[] = {{"--keep", "a 3\n"}, {"", "a 2\n"}};
  for (const auto& [keep, left] : reads) {
    SCOPED_TRACE(std::string("read ") + keep);
    setup("a");
    // More than a pipe holds: the read blocks inside its only message.
    ASSERT_EQ(deliver("a", "b", std::string(200000, 'x')).status, 0);
    proc::RunOutput out = run({"bash",
                               {"-c", R"("$0" read $1 a | while IFS= read -r line; do
                         printf %s "${line:0:10}" | "$0" deliver a w; echo "deliver $?"
                       done)",
                                kiv_.string(), keep},
                               env_});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stdout_, "deliver 0\ndeliver 0\n");
    EXPECT_EQ(out.stderr_, "SENT:a\nSENT:a\n");
    EXPECT_EQ(kiv({"list"}).stdout_, left);
    fs::remove_all(state_);
  }
}

// Takes the order lock (its first byte) of the mailbox whose `lock` is
// given, shared (F_RDLCK) or exclusive (F_WRLCK), as kiv takes it: an open
// file description lock, held until the returned descriptor closes; -1
// when it cannot be had.
int hold_order_lock(const fs::path& lock, short type) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The order lock, held here as kiv holds it (one byte, an open file
// description lock): shared by reads listing new/, exclusive to a delivery
// renaming its message in, a setup and a removal. A command that needs what
// the holder excludes says at once that it waits and goes on once the lock
// is let go; one that may share it does not wait at all.
TEST_F(KivTest, OrderLockIsSharedByReadsAndExclusiveToChanges) {
  const struct {
    short hold;  // F_RDLCK or F_WRLCK
    std::vector<std::string> args;
    bool waits;
    const char* replies;  // standard error after any waiting note
  } cases[] = {
      {F_RDLCK, {"read", "--keep", "a"}, false, ""},      {F_RDLCK, {"deliver", "a", "s"}, true, "SENT:a\n"},
      {F_RDLCK, {"setup", "a"}, true, "READY:a\n"},       {F_RDLCK, {"remove", "b"}, true, "REMOVED:b\n"},
      {F_WRLCK, {"read", "--keep", "a"}, true, ""},       {F_WRLCK, {"read", "a"}, true, ""},
      {F_WRLCK, {"deliver", "a", "s"}, true, "SENT:a\n"}, {F_WRLCK, {"setup", "a"}, true, "READY:a\n"},
  };
  const fs::path said = home_ / "said";
  for (const auto& [hold, args, waits, replies] : cases) {
    SCOPED_TRACE(testing::PrintToString(args) + (hold == F_RDLCK ? " under a shared lock" : " under an exclusive one"));
    const std::string id = args.back() == "s" ? args[1] : args.back();
    setup("a");
    ASSERT_EQ(deliver("a", "s", "a-1").status, 0);
    setup("b");
    ASSERT_EQ(kiv({"stop", "b"}).status, 0);
    const std::string note = "kiv: another kiv command holds '" + id + "' for a moment; waiting up to 10 s\n";
    const int holder = hold_order_lock(mailbox(id) / "lock", hold);
    ASSERT_GE(holder, 0);

    std::vector<std::string> bash_args = {"-c", R"(printf m | "$0" "$@" >/dev/null 2>"$F")", kiv_.string()};
    bash_args.insert(bash_args.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env = env_;
    env.emplace_back("F", said.string());
    fs::remove(said);  // the last case's note must not pass for this one's
    proc::RunOutput out;
    std::thread command([&] { proc::run_command({"bash", bash_args, env}, out); });
    std::string stderr_text;
    for (int i = 0; waits && i < 6000 && stderr_text != note; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ostringstream contents;
      contents << std::ifstream(said).rdbuf();
      stderr_text = contents.str();
    }
    if (!waits) command.join();
    ::close(holder);
    if (waits) command.join();
    std::ostringstream contents;
    contents << std::ifstream(said).rdbuf();
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(contents.str(), (waits ? note : "") + replies);
    fs::remove_all(state_);
  }
}

// Past the limit a command that waits for the order lock gives up, says so
// and changes nothing.
TEST_F(KivTest, OrderLockWaitGivesUpHavingDoneNothing) {
  setup("a");
  ASSERT_EQ(deliver("a", "s", "a-1").status, 0);
  const int holder = hold_order_lock(mailbox("a") / "lock", F_WRLCK);
  ASSERT_GE(holder, 0);
  const auto before = snapshot(state_);
  const std::pair<proc::Command, std::string> commands[] = {
      {deliver_command("a", "s", "a-2"), "nothing was delivered"},
      {{kiv_.string(), {"read", "a"}, env_}, "nothing was removed"},
  };
  std::vector<proc::RunOutput> outs(std::size(commands));
  std::vector<std::thread> waiting;
  for (std::size_t i = 0; i < std::size(commands); ++i)
    waiting.emplace_back([&, i] { proc::run_command(commands[i].first, outs[i]); });
  for (auto& thread : waiting) thread.join();
  ::close(holder);
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    EXPECT_EQ(outs[i].status, 1);
    EXPECT_EQ(outs[i].stdout_, "");
    EXPECT_EQ(outs[i].stderr_,
              "kiv: another kiv command holds 'a' for a moment; waiting up to 10 s\n"
              "kiv: another kiv command kept 'a' busy (waited 10 s); " +
                  commands[i].second + "\n");
  }
  EXPECT_EQ(snapshot(state_), before);
}

// setup, remove and a delivery race on a stopped id holding a message, a
// few hundred times: a removal deletes the whole mailbox or nothing, saying
// why; READY means the id is online with its new/ and tmp/ and can receive;
// a delivery that said SENT arrived and one that said NO_PERCH did not.
TEST_F(KivTest, SetupRemoveAndDeliveryRacingLoseNothing) {
  constexpr int kRounds = 200;
  constexpr int kSeconds = 30;  // a slow machine stops early, having raced fewer
  proc::RunOutput out = run({"bash",
                             {"-c", R"(a=$YEB_HOME/kivery/a
             for i in $(seq 1 "$1"); do
               [ "$SECONDS" -lt "$2" ] || break
               { "$0" setup a && printf keep-me | "$0" deliver a s && "$0" stop a; } 2>/dev/null || echo "no start"
               "$0" remove a 2>"$3/remove" & "$0" setup a 2>"$3/setup" &
               printf racer | "$0" deliver a r 2>"$3/deliver" & wait
               if [ -e "$a/ready" ] && ! { [ -d "$a/new" ] && [ -d "$a/tmp" ]; }; then half=half; else half=whole; fi
               bodies=$("$0" read a 2>&1)
               kept=$(grep -cx keep-me <<<"$bodies"); racer=$(grep -cx racer <<<"$bodies")
               # A command that waits for another says so on a line of its
               # own first; its reply is its last line.
               probe=$(printf probe | "$0" deliver a p 2>&1 | tail -n 1)
               echo "$(tail -n 1 "$3/remove")|$(tail -n 1 "$3/setup")|$(tail -n 1 "$3/deliver")|$half|$kept|$racer|$probe"
             done)",
                              kiv_.string(), std::to_string(kRounds), std::to_string(kSeconds), home_.string()},
                             env_});
  EXPECT_EQ(out.status, 0) << out.stderr_;
  const std::vector<std::string> rounds = lines(out.stdout_);
  // A sanitized kiv starts several times slower.
  EXPECT_GE(rounds.size(), 20u) << "too few rounds raced";
  std::map<std::string, int> outcomes;
  for (const std::string& round : rounds) {
    SCOPED_TRACE(round);
    std::vector<std::string> fields;
    std::istringstream in(round);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 7u);
    const auto& [removal, setup, delivery, half, kept, racer, probe] =
        std::tie(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]);
    EXPECT_EQ(setup, "READY:a");
    EXPECT_EQ(half, "whole");
    EXPECT_EQ(probe, "SENT:a");
    if (removal == "REMOVED:a") {
      EXPECT_EQ(kept, "0");
    } else {
      EXPECT_EQ(removal, "kiv: 'a' is online; stop it first");
      EXPECT_EQ(kept, "1") << "the removal refused, yet the message is gone";
    }
    if (delivery == "SENT:a") {
      EXPECT_EQ(racer, "1") << "SENT, yet lost";
    } else {
      EXPECT_EQ(delivery, "NO_PERCH:a");
      EXPECT_EQ(racer, "0");
    }
    ++outcomes[removal + " " + delivery];
  }
  for (const auto& [outcome, count] : outcomes) RecordProperty(outcome, count);
}

// A failure says what had already happened. Faults are injected with
// strace into one system call of a run: a delivery whose message is in
// new/ but whose directory sync failed says both, with the status that
// tells a caller not to send it again; a read says which messages it
// printed and removed; a message that cannot be read for the moment stops
// the read there, so that none comes out after a later one; a setup or a
// delivery that fails part-way leaves nothing behind; a removal deletes
// tmp/ first, so that a delivery it cannot delete keeps every message, and
// one that cannot delete a message says exactly what it deleted.
TEST_F(KivTest, FailuresSayWhatHadAlreadyHappened) {
  if (!runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}}))
    GTEST_SKIP() << "needs strace, which cannot run here";
  const std::string inbox = mailbox("a").string() + "/new";
  // A delivery that never finished, left in tmp/.
  const std::string unfinished = mailbox("a").string() + "/tmp/00000000000000000009.1.00000009";
  const struct {
    const char* fault;  // strace -e inject=...
    // Into calls on this alone (-P), not the loader's: "second message",
    // or a directory of the mailbox, whose descriptor the calls name.
    const char* only_on;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;  // each in standard error
    const char* shows;              // the bodies printed
    const char* left;               // list --all afterwards
    bool stopped = false;           // stopped first, with an unfinished delivery in tmp/
    std::size_t tmp_left = 0;       // files left in tmp/
  } cases[] = {
      // The message file's sync, then new/'s.
      {"fsync:error=EIO:when=2",
       "",
       {"deliver", "a", "s"},
       3,
       {"SENT:a\nkiv: the message was delivered, but syncing '" + inbox +
        "' failed: Input/output error; a crash may still lose it, and delivering it again would make it arrive "
        "twice\n"},
       "",
       "a 3\n"},
      {"fsync:error=EIO:when=1",
       "",
       {"read", "a"},
       3,
       {"2 messages, the oldest, up to the one from s at ", "were printed and removed, but not durably\n",
        "kiv: cannot sync '" + inbox + "': Input/output error"},
       "m1 m2",
       "a 0\n"},
      {"read:error=EIO:when=1",
       "second message",
       {"read", "a"},
       1,
       {"kiv: cannot read the message '" + inbox + "/", "': Input/output error; it and the messages after it",
        "1 message, the oldest, up to the one from s at ", "was printed and removed\n"},
       "m1",
       "a 1\n"},
      {"flock:error=EIO:when=1", "", {"deliver", "a", "s"}, 1, {"Input/output error"}, "", "a 2\n"},
      // kivery/ is there, n/ is made, new/ is not.
      {"mkdirat:error=ENOSPC:when=3", "", {"setup", "n"}, 1, {"No space left on device"}, "", "a 2\n"},
      // The unfinished delivery cannot be deleted: no message is touched.
      {"unlinkat:error=EIO",
       "tmp",
       {"remove", "a"},
       1,
       {"kiv: cannot remove '" + unfinished + "': Input/output error; no message was removed\n"},
       "",
       "a 2 stopped\n",
       true,
       1},
      // The second message cannot be deleted: the first and tmp/ are gone.
      {"unlinkat:error=EIO:when=2",
       "new",
       {"remove", "a"},
       1,
       {"kiv: cannot remove '" + inbox + "/",
        "': Input/output error; the removal of '" + mailbox("a").string() + "' stopped there, having deleted '" +
            mailbox("a").string() +
            "/tmp' and 1 message, the oldest; 1 message is still there, and the id is stopped\n"},
       "",
       "a 1 stopped\n",
       true},
  };
  for (const auto& [fault, only_on, args, status, says, shows, left, stopped, tmp_left] : cases) {
    SCOPED_TRACE(std::string(fault) + " in " + testing::PrintToString(args));
    setup("a");
    ASSERT_EQ(deliver("a", "s", "m1").status, 0);
    ASSERT_EQ(deliver("a", "s", "m2").status, 0);
    if (stopped) {
      ASSERT_EQ(kiv({"stop", "a"}).status, 0);
      std::ofstream(unfinished, std::ios::binary) << "kiv1 s 00000000000000000000\nhalf";
    }
    std::vector<std::string> bash_args = {
        "-c", R"(printf m3 | exec strace -f -o /dev/null ${P:+-P "$P"} -e inject="$F" "$0" "$@")", kiv_.string()};
    bash_args.insert(bash_args.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env = env_;
    env.emplace_back("F", fault);
    // LeakSanitizer cannot work under ptrace, and would fail a sanitized kiv.
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    if (std::string(only_on) == "second message") {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(mailbox("a") / "new")) names.push_back(entry.path().string());
      std::sort(names.begin(), names.end());
      ASSERT_EQ(names.size(), 2u);
      env.emplace_back("P", names[1]);
    } else if (*only_on != '\0') {
      env.emplace_back("P", (mailbox("a") / only_on).string());
    }
    proc::RunOutput out = run({"bash", bash_args, env});
    EXPECT_EQ(out.status, status) << out.stderr_;
    for (const std::string& part : says) EXPECT_NE(out.stderr_.find(part), std::string::npos) << out.stderr_;
    std::string bodies;
    for (const Message& m : parse_read(out.stdout_)) bodies += (bodies.empty() ? "" : " ") + m.body;
    EXPECT_EQ(bodies, shows);
    EXPECT_EQ(kiv({"list", "--all"}).stdout_, left);
    EXPECT_EQ(count_files(mailbox("a") / "tmp"), tmp_left);
    // What stayed comes out in order, never before what was shown.
    std::vector<Message> all = parse_read(out.stdout_);
    for (const Message& m : read("a")) all.push_back(m);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].time, all[i].time) << all[i].body;
    fs::remove_all(state_);
  }
}

// Run as root with another user's HOME (sudo keeping HOME), kiv makes no
// state there, which would lock that user out, and names whose it is; a
// kivery/ that the first user of a shared root made tells the next user
// whose it is and what to do.
TEST_F(KivTest, NoStateIsMadeForAnotherUserAndALockOutIsExplained) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act in another user's directory";
  const fs::path user_home = home_ / "u1";
  fs::create_directory(user_home);
  ASSERT_EQ(::chown(user_home.c_str(), kOtherUser, kOtherUser), 0);
  proc::RunOutput out = run({kiv_.string(), {"setup", "x"}, {{"HOME", user_home.string()}, {"YEB_HOME", ""}}});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "kiv: cannot use '" + (user_home / ".yeb").string() +
                             "': it does not exist, and kiv makes no state in a directory that belongs to another "
                             "user, who could not use it ('" +
                             user_home.string() + "' belongs to uid 65534); set YEB_HOME to a directory of your own\n");
  EXPECT_EQ(count_files(user_home), 0u);

  const fs::path shared = home_ / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  env_ = {{"YEB_HOME", shared.string()}};
  setup("a");
  const fs::path kiv = reachable_kiv();
  out = run(as_ordinary_user({kiv.string(), {"list"}, {{"YEB_HOME", shared.string()}}}, user_home));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "kiv: cannot use '" + (shared / "kivery").string() + "': it belongs to another user ('" +
                             (shared / "kivery").string() +
                             "' belongs to uid 0); set YEB_HOME to a directory of your own\n");
}

// What kiv looks at before it opens a file is tested from the other end of
// a FIFO planted there: a writer waiting to open it goes on the moment
// anybody opens it for reading, as kiv would to use it as a lock or read
// it as a message. Neither the lock nor an entry of new/ may be opened
// before kiv has seen what it is.
TEST_F(KivTest, NoPlantedFifoIsEverOpened) {
  const struct {
    const char* fifo;  // below the mailbox
    std::vector<std::string> args;
    int status;  // 1, naming the FIFO; list counts it out without a word
  } cases[] = {
      {"lock", {"read", "a"}, 1},       {"lock", {"read", "--keep", "a"}, 1},
      {"lock", {"setup", "a"}, 1},      {"lock", {"deliver", "a", "s"}, 1},
      {"new/0-fifo", {"read", "a"}, 1}, {"new/0-fifo", {"read", "--keep", "a"}, 1},
      {"new/0-fifo", {"list"}, 0},      {"new/0-fifo", {"remove", "a"}, 1},
  };
  for (const auto& [fifo, args, status] : cases) {
    SCOPED_TRACE(std::string(fifo) + " " + testing::PrintToString(args));
    setup("a");
    ASSERT_EQ(deliver("a", "s", "a-1").status, 0);
    if (args[0] == "remove") {
      ASSERT_EQ(kiv({"stop", "a"}).status, 0);
    }
    const fs::path path = mailbox("a") / fifo;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> opened = false;
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      opened = true;
      if (fd >= 0) ::close(fd);
    });
    // The writer is waiting in open() by now, or will be before kiv opens anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    proc::RunOutput out =
        run(args[0] == "deliver" ? deliver_command("a", "s", "a-2") : proc::Command{kiv_.string(), args, env_});
    EXPECT_EQ(out.status, status) << out.stderr_;
    EXPECT_EQ(out.stderr_.find("'" + path.string() + "'") != std::string::npos, status == 1) << out.stderr_;
    // A writer let go by kiv needs a moment to say so.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(opened) << "kiv opened the FIFO";
    // Lets the writer go, if kiv did not.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
    fs::remove_all(state_);
  }
}

// With only broken mailboxes, list does not claim there are none.
TEST_F(KivTest, ListSaysNoneOnlyWhenItSawEverything) {
  setup("a");
  fs::remove_all(mailbox("a"));
  make_file(mailbox("a"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "--all"}}) {
    proc::RunOutput out = kiv(args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderr_, "kiv: cannot use '" + mailbox("a").string() + "': Not a directory\n");
  }
}

// A read that was queued behind a removal, on the lock file the removal
// then deleted, must not read on when a setup has made a new mailbox
// meanwhile: another read holds the new lock, and the two would print the
// same message. The removal holds the reader lock for a second while the
// queued read waits for it, then leaves the emptied mailbox directory in
// place for a while (its last rmdir is delayed), so that the setup makes
// the new mailbox in the same directory. The queued read pauses after its
// first try at the lock until three messages have arrived, and prints into
// a pipe that nobody reads for a while, so that it has not removed the
// first when the second read starts.
TEST_F(KivTest, ReadQueuedBehindRemoveNeverPrintsAMessageTwice) {
  if (!runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}}))
    GTEST_SKIP() << "needs strace, which cannot run here";
  setup("x");
  ASSERT_EQ(kiv({"stop", "x"}).status, 0);
  std::vector<std::pair<std::string, std::string>> env = env_;
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // LeakSanitizer cannot work under ptrace
  proc::RunOutput out = run({"bash",
                             {"-c", R"(K=$0 H=$1
         strace -o /dev/null -e inject=flock:delay_exit=1000000:when=1 \
           -e inject=unlinkat:delay_enter=3000000:when=4 "$K" remove x 2>"$H/remove" &
         sleep 0.3
         (strace -o /dev/null -e inject=flock:delay_exit=2000000:when=1 "$K" read x 2>"$H/a.err") |
           (sleep 5; cat >"$H/a.out") &
         sleep 0.9; "$K" setup x 2>/dev/null || echo "setup failed"
         for i in 1 2 3; do
           (printf "p$i:"; head -c 100000 /dev/zero) | "$K" deliver x "s$i" 2>/dev/null || echo "p$i not sent"
         done
         sleep 1.5; "$K" read x >"$H/b.out" 2>"$H/b.err" || echo "second read failed"
         wait)",
                              kiv_.string(), home_.string()},
                             env});
  EXPECT_EQ(out.status, 0) << out.stderr_;
  EXPECT_EQ(out.stdout_, "");
  const auto contents = [&](const char* name) {
    std::ostringstream text;
    text << std::ifstream(home_ / name, std::ios::binary).rdbuf();
    return text.str();
  };
  EXPECT_EQ(contents("remove"), "REMOVED:x\n");
  std::map<std::string, int> printed;
  for (const char* output : {"a.out", "b.out"}) {
    for (const Message& m : parse_read(contents(output))) ++printed[m.sender];
  }
  EXPECT_EQ(printed, (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"s3", 1}}))
      << "first read: " << contents("a.err") << "second read: " << contents("b.err");
}

// A setup whose mailbox is removed under it, again and again, starts over a
// bounded number of times, then gives up and says why, with status 1: it
// never loops for ever. Every try is forced: this test holds the order lock
// of the mailbox the setup has opened, and once the setup says that it
// waits, removes that mailbox, as a removal that ran to its end leaves it,
// sets the id up and stops it again, holds the new mailbox's order lock and
// only then lets the old one go. The setup then finds its lock deleted and
// starts over in the new mailbox, where it waits again. The tries are
// counted twice, by the setup's notes and by the mailboxes it made (its
// mkdirat of "x", in strace's trace), and each count must be the bound.
TEST_F(KivTest, SetupRemovedUnderItGivesUpAfterItsBound) {
  if (!runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}}))
    GTEST_SKIP() << "needs strace, which cannot run here";
  constexpr int kBound = 8;
  setup("x");
  ASSERT_EQ(kiv({"stop", "x"}).status, 0);
  int holder = hold_order_lock(mailbox("x") / "lock", F_WRLCK);
  ASSERT_GE(holder, 0);
  std::vector<std::pair<std::string, std::string>> env = env_;
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // LeakSanitizer cannot work under ptrace
  const fs::path said = home_ / "setup.err";
  const fs::path trace = home_ / "setup.trace";
  proc::RunOutput out;
  std::atomic<bool> ended = false;
  std::thread setup_x([&] {
    proc::run_command({"bash",
                       {"-c", R"(exec strace -f -o "$1" -e trace=mkdirat "$0" setup x 2>"$2")", kiv_.string(),
                        trace.string(), said.string()},
                       env},
                      out);
    ended = true;
  });
  const std::string note = "kiv: another kiv command holds 'x' for a moment; waiting up to 10 s\n";
  const auto notes = [&] {
    std::ostringstream text;
    text << std::ifstream(said, std::ios::binary).rdbuf();
    const std::string said_text = text.str();
    int count = 0;
    for (std::size_t at = said_text.find(note); at != std::string::npos; at = said_text.find(note, at + 1)) ++count;
    return count;
  };
  int tries = 0;
  // Past the bound by a few, so that a setup that tries too often is seen doing so.
  while (tries <= kBound + 2) {
    while (!ended && notes() == tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (notes() == tries) break;  // it ended without trying again
    ++tries;
    fs::remove_all(mailbox("x"));
    ASSERT_EQ(kiv({"setup", "x"}).status, 0);
    ASSERT_EQ(kiv({"stop", "x"}).status, 0);
    const int next = hold_order_lock(mailbox("x") / "lock", F_WRLCK);
    ASSERT_GE(next, 0);
    ::close(holder);
    holder = next;
  }
  setup_x.join();
  ::close(holder);
  std::ostringstream text;
  text << std::ifstream(said, std::ios::binary).rdbuf();
  EXPECT_EQ(out.status, 1) << text.str();
  EXPECT_NE(text.str().find("kiv: cannot set up 'x': it was removed 8 times while kiv set it up\n"), std::string::npos)
      << text.str();
  EXPECT_EQ(tries, kBound);
  std::ostringstream traced;
  traced << std::ifstream(trace).rdbuf();
  const std::string trace_text = traced.str();
  static const std::regex kMadeX(R"(mkdirat\(\d+, "x", )");
  const auto made =
      std::distance(std::sregex_iterator(trace_text.begin(), trace_text.end(), kMadeX), std::sregex_iterator());
  EXPECT_EQ(made, kBound) << trace_text;
}

// A delivery that passed its check before its id was stopped, and only then
// makes its file in tmp/, meets a removal: while the removal is deleting
// (the file appears after the removal listed tmp/), or after it is done
// (tmp/ is gone). Either way the removal deletes the whole mailbox and says
// so, and the delivery says NO_PERCH; no message is lost to a removal that
// then reports failure. A read that opens the mailbox just before the
// removal and its lock just after reads nothing, as for an id never set up.
TEST_F(KivTest, RemoveRacingADeliveryOrAReadIsAllOrNothing) {
  if (!runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}}))
    GTEST_SKIP() << "needs strace, which cannot run here";
  const struct {
    const char* name;
    const char* racer;         // kiv's arguments; started first, paused on its first openat aimed at pause_path
    const char* pause_path;    // where that openat is aimed
    const char* remove_pause;  // the removal's pause, if any
    const char* racer_says;    // the racer's standard error
    int racer_status;
  } cases[] = {
      {"file made while the removal deletes", "deliver x me", "tmp", "unlinkat:delay_enter=3000000:when=1",
       "NO_PERCH:x\n", 1},
      {"file made after the removal", "deliver x me", "tmp", "", "NO_PERCH:x\n", 1},
      {"lock opened after the removal", "read x", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup("x");
    for (const char* body : {"k1", "k2", "k3"}) ASSERT_EQ(deliver("x", "me", body).status, 0);
    std::vector<std::pair<std::string, std::string>> env = env_;
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    env.emplace_back("RACER", c.racer);
    env.emplace_back("AT", (*c.pause_path != '\0' ? mailbox("x") / c.pause_path : mailbox("x")).string());
    env.emplace_back("PAUSE", c.remove_pause);
    proc::RunOutput out = run({"bash",
                               {"-c", R"(K=$0 H=$1
               echo late | strace -o /dev/null -P "$AT" -e inject=openat:delay_enter=2000000:when=1 \
                 "$K" $RACER >"$H/racer.out" 2>"$H/racer" &
               sleep 0.3; "$K" stop x 2>/dev/null
               if [ -n "$PAUSE" ]; then strace -o /dev/null -e inject="$PAUSE" "$K" remove x
               else "$K" remove x; fi
               echo "remove $?"; wait $!; echo "racer $?")",
                                kiv_.string(), home_.string()},
                               env});
    EXPECT_EQ(out.stdout_, "remove 0\nracer " + std::to_string(c.racer_status) + "\n") << out.stderr_;
    EXPECT_EQ(out.stderr_, "REMOVED:x\n");
    std::ostringstream racer;
    racer << std::ifstream(home_ / "racer", std::ios::binary).rdbuf();
    // After a note that it waited for the removal, if it did.
    const std::string waited = "kiv: another kiv command holds 'x' for a moment; waiting up to 10 s\n";
    EXPECT_TRUE(racer.str() == c.racer_says || racer.str() == waited + c.racer_says) << racer.str();
    EXPECT_EQ(fs::file_size(home_ / "racer.out"), 0u);
    EXPECT_FALSE(fs::exists(mailbox("x")));
    fs::remove_all(state_);
  }
}

// A reader that went away never ends kiv silently after it has acted
// (SIGPIPE). A command that changed something and could not say so exits
// 3, "done, do not repeat"; one that changed nothing exits 1; a read stops
// at the first message it could not write, leaves it and the rest, syncs
// new/ for what it removed and names what that was. Each command runs
// with SIGPIPE at its default and its stream on a pipe with no reader
// left (fd 3), or on a pipe that `head` closes after the first message,
// which is small; the second is larger than a pipe holds.
TEST_F(KivTest, AClosedOutputNeverEndsKivSilently) {
  if (!runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}}))
    GTEST_SKIP() << "needs strace, which cannot run here";
  const struct {
    const char* command;  // bash, with K the kiv and H the home
    int status;
    std::vector<std::string> says;  // each in standard error
    const char* left;               // list --all afterwards
  } cases[] = {
      {R"(printf m3 | "$K" deliver a s 2>&3)", 3, {}, "a 3\n"},
      {R"("$K" setup n 2>&3)", 3, {}, "a 2\nn 0\n"},
      {R"("$K" stop a 2>&3)", 3, {}, "a 2 stopped\n"},
      {R"("$K" list >&3)", 1, {"kiv: cannot write to standard output: Broken pipe\n"}, "a 2\n"},
      {R"("$K" read a >&3)",
       1,
       {"kiv: cannot write to standard output: Broken pipe; before that, nothing was printed or removed\n"},
       "a 2\n"},
      {R"(strace -f -o "$H/trace" -e trace=fsync "$K" read a | head -c 1 >/dev/null; status=${PIPESTATUS[0]}
          grep -q fsync "$H/trace" || echo "new/ was not synced" >&2; exit "$status")",
       1,
       {"kiv: cannot write to standard output: Broken pipe; before that, 1 message, the oldest, up to the one from s",
        "was printed and removed\n"},
       "a 1\n"},
  };
  std::vector<std::pair<std::string, std::string>> env = env_;
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // LeakSanitizer cannot work under ptrace
  for (const auto& [command, status, says, left] : cases) {
    SCOPED_TRACE(command);
    setup("a");
    ASSERT_EQ(deliver("a", "s", "m1").status, 0);
    ASSERT_EQ(deliver("a", "s", std::string(1 << 20, 'm')).status, 0);
    env.emplace_back("COMMAND", command);
    proc::RunOutput out = run({"bash",
                               {"-c", R"(K=$0 H=$1
                                 rm -f "$H/fifo"; mkfifo "$H/fifo"
                                 # Opened both ways first, so that opening it to write does not wait;
                                 # then the only reader goes.
                                 exec 4<>"$H/fifo" 3>"$H/fifo" 4<&-
                                 eval "$COMMAND")",
                                kiv_.string(), home_.string()},
                               env});
    env.pop_back();
    EXPECT_EQ(out.status, status) << out.stderr_;
    for (const std::string& part : says) EXPECT_NE(out.stderr_.find(part), std::string::npos) << out.stderr_;
    if (says.empty()) {
      EXPECT_EQ(out.stderr_, "");
    }
    EXPECT_EQ(kiv({"list", "--all"}).stdout_, left);
    fs::remove_all(state_);
  }
}

#if defined(KIV_DYNAMIC_BINARY) && defined(KIV_FAKETIME_LIBRARY)
// Why faketime's library cannot set kiv's clock here; empty when it can.
// The library is preloaded into kiv alone, not through the faketime
// program: that one names its semaphore and shared memory after its own
// pid, with O_EXCL, in the /dev/shm every run shares, so two of them with
// one pid (the same few pids in each pid namespace of suites run side by
// side, or one left by a killed run) fail with "sem_open: File exists".
// Without FAKETIME_SHARED the library keeps its state in its process: each
// run has its own. A library that cannot be loaded is only warned about by
// the loader, so a clock it sets is what shows it works.
std::string faketime_problem(const std::vector<std::pair<std::string, std::string>>& faked) {
  const std::string library = KIV_FAKETIME_LIBRARY;
  std::error_code ec;
  if (!fs::is_regular_file(library, ec)) return "needs faketime: its library " + library + " is not there";
  proc::Command date{"date", {"+%s"}, faked};
  date.env.emplace_back("FAKETIME", "2024-01-01 00:00:00");
  date.env.emplace_back("LD_PRELOAD", library);
  proc::RunOutput out;
  if (std::error_code start = proc::run_command(date, out))
    return "needs date, to see faketime work: " + start.message();
  if (out.status != 0 || out.stdout_ != "1704067200\n")
    return "needs faketime: its library " + library + " does not set the clock here; date printed '" + out.stdout_ +
           "', and on stderr '" + out.stderr_ + "'";
  return "";
}
#endif

// The clock, set with faketime (which needs a dynamically linked kiv): a
// delivery while it reads before 1970 is refused and leaves nothing
// behind. Twelve deliveries in one clock tick (a frozen clock) come out in
// the order they were delivered; in a pid namespace of their own their
// pids run 2 to 13, so that ordering by pid as text would put s9 ... s12
// first.
TEST_F(KivTest, DeliveriesInOneClockTickComeOutInOrderAndNoneBefore1970) {
#if !defined(KIV_DYNAMIC_BINARY)
  GTEST_SKIP() << "kiv_dynamic is not built";
#elif !defined(KIV_FAKETIME_LIBRARY)
  GTEST_SKIP() << "needs faketime: its library, libfaketime.so.1, was not found when this build was configured";
#else
  std::vector<std::pair<std::string, std::string>> env = env_;
  // The library reads its times as local ones; a frozen monotonic clock
  // would stop any bounded wait in kiv.
  env.insert(env.end(), {{"TZ", "UTC"}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  if (const std::string why = faketime_problem(env); !why.empty()) GTEST_SKIP() << why;
  // faketime's library is loaded before a sanitizer's runtime, which then
  // asks to come first; and LeakSanitizer cannot find its threads in a pid
  // namespace that sees the outer /proc.
  env.insert(env.end(),
             {{"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}, {"FAKETIME_LIBRARY", KIV_FAKETIME_LIBRARY}});
  setup("c");
  proc::RunOutput out =
      run({"bash",
           {"-c", R"(echo old | FAKETIME='1969-12-31 23:59:58' LD_PRELOAD="$FAKETIME_LIBRARY" "$0" deliver c s0)",
            KIV_DYNAMIC_BINARY},
           env});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "kiv: the system clock is set before 1970; nothing was delivered\n");
  EXPECT_EQ(count_files(mailbox("c") / "tmp") + count_files(mailbox("c") / "new"), 0u);

  // Without unshare, or the right to use it, the pids are the system's.
  proc::RunOutput probe;
  const bool own_pids = !proc::run_command({"unshare", {"--pid", "--fork", "true"}, {}}, probe) && probe.status == 0;
  const std::string deliveries =
      R"(for i in $(seq 1 12); do
           echo "m$i" | FAKETIME='2024-01-01 00:00:00' LD_PRELOAD="$FAKETIME_LIBRARY" "$0" deliver c "s$i" || exit
         done)";
  out = run({own_pids ? "unshare" : "bash",
             own_pids ? std::vector<std::string>{"--pid", "--fork", "bash", "-c", deliveries, KIV_DYNAMIC_BINARY}
                      : std::vector<std::string>{"-c", deliveries, KIV_DYNAMIC_BINARY},
             env});
  ASSERT_EQ(out.status, 0) << out.stderr_;
  std::vector<std::string> senders;
  for (const Message& m : read("c")) {
    EXPECT_EQ(m.time, "2024-01-01T00:00:00.000000000Z");
    senders.push_back(m.sender);
  }
  EXPECT_EQ(senders,
            (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12"}));
#endif
}

// A clock past 2262-04-11, where nanoseconds since 1970 no longer fit in
// 64 bits, is refused for what it is, not taken for one before 1970, and
// nothing is delivered. The clock is set with faketime, which needs a
// dynamically linked kiv.
TEST_F(KivTest, ClockPast2262IsRefusedForWhatItIs) {
#ifndef KIV_DYNAMIC_BINARY
  GTEST_SKIP() << "kiv_dynamic is not built";
#else
  if (!runs_here({"faketime", {"-f", "2024-01-01 00:00:00", "true"}, {}}))
    GTEST_SKIP() << "needs faketime, which cannot run here";
  std::vector<std::pair<std::string, std::string>> env = env_;
  // faketime's library is loaded before a sanitizer's runtime, which then asks to come first.
  env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
  setup("c");
  proc::RunOutput out = run(
      {"bash", {"-c", R"(echo late | exec faketime '2263-01-01 00:00:00' "$0" deliver c s)", KIV_DYNAMIC_BINARY}, env});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_,
            "kiv: the system clock is set after 2262-04-11, later than the times kiv stores (nanoseconds since 1970 "
            "in 64 bits) reach; nothing was delivered\n");
  EXPECT_EQ(count_files(mailbox("c") / "tmp") + count_files(mailbox("c") / "new"), 0u);
#endif
}

// A read under a memory limit too small for its third message (16 MiB)
// prints and removes the two before it, makes that durable, says so, and
// names the one it could not hold, which stays, with status 1: a caller
// that trusts the status and drops the output loses nothing unsaid, and
// the large message blocks later reads with its name given.
TEST_F(KivTest, ReadUnderAMemoryLimitSaysWhatItDid) {
  setup("a");
  ASSERT_EQ(deliver("a", "s", "m1").status, 0);
  ASSERT_EQ(deliver("a", "s", "m2").status, 0);
  ASSERT_EQ(deliver("a", "s", std::string(16 << 20, 'l')).status, 0);
  const char kLimited[] = R"(ulimit -v 40000; exec "$0" "$@")";
  // A sanitized kiv reserves far more address space than that to start.
  if (run({"bash", {"-c", kLimited, kiv_.string(), "list"}, env_}).status != 0)
    GTEST_SKIP() << "kiv cannot start under a 40 MB address-space limit (a sanitized build?)";
  // Without strace the read is still made; only the fsync it makes is not seen.
  const bool traced = runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}});
  const fs::path trace = home_ / "trace";
  std::vector<std::pair<std::string, std::string>> env = env_;
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // LeakSanitizer cannot work under ptrace
  proc::RunOutput out =
      traced
          ? run({"strace",
                 {"-f", "-o", trace.string(), "-e", "trace=fsync", "bash", "-c", kLimited, kiv_.string(), "read", "a"},
                 env})
          : run({"bash", {"-c", kLimited, kiv_.string(), "read", "a"}, env});
  EXPECT_EQ(out.status, 1);
  std::string bodies;
  for (const Message& m : parse_read(out.stdout_)) bodies += (bodies.empty() ? "" : " ") + m.body;
  EXPECT_EQ(bodies, "m1 m2");
  for (const char* part : {"not enough memory",
                           "it and the messages after it were left unread; before that, 2 "
                           "messages, the oldest, up to the one from s at "})
    EXPECT_NE(out.stderr_.find(part), std::string::npos) << out.stderr_;
  EXPECT_TRUE(out.stderr_.ends_with(", were printed and removed\n")) << out.stderr_;
  EXPECT_EQ(kiv({"list"}).stdout_, "a 1\n");
  if (traced) {
    std::ostringstream text;
    text << std::ifstream(trace).rdbuf();
    EXPECT_NE(text.str().find("fsync("), std::string::npos) << "new/ was not synced: " << text.str();
  }
}

// Messages an earlier kiv stored while the clock read before 1970 (their
// names and header times negative) are read, counted and removed like any
// other, oldest first, though as text "-…2…" sorts after "-…1…": no read
// fails for ever because of them.
TEST_F(KivTest, MessageStoredBefore1970StillReads) {
  setup("c");
  ASSERT_EQ(deliver("c", "now", "later").status, 0);
  std::ofstream(mailbox("c") / "new" / "-0000000001000000000.4242.0000abcd", std::ios::binary)
      << "kiv1 old -0000000001000000000\nbefore";
  std::ofstream(mailbox("c") / "new" / "-0000000002000000000.4241.0000abcd", std::ios::binary)
      << "kiv1 older -0000000002000000000\nearlier";
  proc::RunOutput out = kiv({"list"});
  EXPECT_EQ(out.stdout_, "c 3\n") << out.stderr_;
  out = kiv({"read", "--keep", "c"});
  EXPECT_EQ(out.status, 0) << out.stderr_;
  const std::vector<Message> messages = parse_read(out.stdout_);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].sender, "older");
  EXPECT_EQ(messages[0].time, "1969-12-31T23:59:58.000000000Z");
  EXPECT_EQ(messages[0].body, "earlier");
  EXPECT_EQ(messages[1].sender, "old");
  EXPECT_EQ(messages[1].time, "1969-12-31T23:59:59.000000000Z");
  EXPECT_EQ(messages[1].body, "before");
  EXPECT_EQ(messages[2].body, "later");
  ASSERT_EQ(kiv({"stop", "c"}).status, 0);
  out = kiv({"remove", "c"});
  EXPECT_EQ(out.status, 0) << out.stderr_;
  EXPECT_FALSE(fs::exists(mailbox("c")));
}

// Bash functions for tests that force an interleaving at a system call.
// `pause NAME SPEC COMMAND...` runs COMMAND under strace, held at the entry
// of the system call SPEC names (unlinkat:when=4: its fourth unlinkat), and
// returns once it is held there, as its trace shows; `resume NAME` lets it
// go on and returns once it has exited. Its standard input is $IN (or
// nothing); its output, standard error and status land in
// $H/NAME.{out,err,status}, and the pid of the process held in $H/NAME.pid.
// With ON set, only calls on that path count (strace -P): a sanitized kiv
// makes writes of its own before it prints.
// Nothing waits for a span of time, only for these events, so a loaded
// machine is slower but never wrong. `said NAME` prints its status and
// standard error. Whatever is still held when the script ends is let go.
const char kPauseFunctions[] = R"sh(
trap 'for t in "$H"/*.tracer; do [ -e "$t" ] && kill -KILL "$(<"$t")" 2>/dev/null; done' EXIT
pause() {
  local name=$1 spec=$2 call=${2%%:*} when=${2##*when=}; shift 2
  rm -f "$H/$name".*
  : >"$H/$name.out"
  strace -f -o "$H/$name.trace" ${ON:+-P "$ON"} -e trace="$call" -e inject="$spec:delay_enter=100000000" \
    bash -c '"$@" <"${IN:-/dev/null}" >"$0.out" 2>"$0.err"; echo $? >"$0.status"' "$H/$name" "$@" &
  echo $! >"$H/$name.tracer"
  until [ "$(grep -c "^[0-9]* *$call(" "$H/$name.trace" 2>/dev/null)" -ge "$when" ]; do
    if [ -s "$H/$name.status" ]; then echo "$name ended before its $spec"; return 1; fi
    sleep 0.01
  done
  grep "^[0-9]* *$call(" "$H/$name.trace" | sed -n "${when}s/ .*//p" >"$H/$name.pid"
}
resume() {
  kill -KILL "$(<"$H/$1.tracer")"
  rm "$H/$1.tracer"
  until [ -s "$H/$1.status" ]; do sleep 0.01; done
}
said() { echo "$1 $(<"$H/$1.status") $(<"$H/$1.err")"; }
)sh";

// Commands held at one system call while others run, so that each
// interleaving happens every time: a setup that did not make the mailbox
// and then fails leaves the one another setup brought online alone; a
// removal leaves nothing a command made meanwhile, and no waiter carries on
// in what it deletes; a delivery overtaken by a stop, or by a removal,
// says NO_PERCH and lands nowhere; a termination signal lets a delivery or
// a read finish its step and say what it did; and no directory is made
// where a link planted meanwhile points.
TEST_F(KivTest, CommandsHeldAtASystemCallMeetOthersSafely) {
  if (!runs_here({"strace", {"-f", "-o", "/dev/null", "true"}, {}}))
    GTEST_SKIP() << "needs strace, which cannot run here";
  const struct {
    const char* name;
    const char* script;  // bash, with K the kiv, H the home, $H/body holding "m"
    const char* shows;   // its output, with the home written $H
    bool needs_root = false;
    bool takes_descriptors = false;  // leaves kiv none to spare
  } cases[] = {
      {"a failed setup leaves another's online mailbox alone",
       R"sh("$K" setup other 2>/dev/null
          pause A mkdirat:when=2 "$K" setup x
          # The mailbox it opens next takes the lowest free descriptor; its lock could take none.
          free=(); pid=$(<"$H/A.pid")
          for ((f = 0; ${#free[@]} < 2; f++)); do [ -e "/proc/$pid/fd/$f" ] || free+=("$f"); done
          prlimit --pid "$pid" --nofile="${free[1]}"
          "$K" setup x 2>&1
          resume A; said A
          printf hi | "$K" deliver x s 2>&1
          "$K" read x | grep -c '^From '
          ls "$YEB_HOME/kivery/x" | tr '\n' ' ')sh",
       "READY:x\nA 1 kiv: cannot use '$H/state/kivery/x/lock': Too many open files\nSENT:x\n1\nlock new ready tmp ",
       false, true},
      {"a removal deletes the lock that commands made as it ended",
       R"sh("$K" setup x 2>/dev/null && "$K" stop x 2>/dev/null
          pause R unlinkat:when=4 "$K" remove x
          "$K" read x; echo "read $?"
          "$K" read --keep x; echo "keep $?"
          IN=$H/body "$K" deliver x s <"$H/body" 2>&1; echo "deliver $?"
          resume R; said R
          "$K" list --all 2>&1
          [ -e "$YEB_HOME/kivery/x" ] && echo "x is still there")sh",
       "read 0\nkeep 0\nNO_PERCH:x\ndeliver 1\nR 0 REMOVED:x\n"
       "No listeners, online or stopped. Run 'kiv setup <id>' to add one.\n"},
      {"a setup waiting for a removal starts over once the lock is gone",
       R"sh("$K" setup x 2>/dev/null && "$K" stop x 2>/dev/null
          pause R unlinkat:when=3 "$K" remove x
          "$K" setup x 2>"$H/setup.err" & setup=$!
          # It says that it waits, or is done if nothing held it.
          until [ -s "$H/setup.err" ]; do sleep 0.01; done
          resume R; wait $setup; echo "setup $?"; cat "$H/setup.err"; said R
          "$K" list --all
          ls "$YEB_HOME/kivery/x" | tr '\n' ' ')sh",
       "setup 0\nkiv: another kiv command holds 'x' for a moment; waiting up to 10 s\nREADY:x\nR 0 REMOVED:x\nx 0\n"
       "lock new ready tmp "},
      {"a delivery overtaken by a stop",
       R"sh("$K" setup x 2>/dev/null
          IN=$H/body pause D fsync:when=1 "$K" deliver x s
          "$K" stop x 2>&1
          resume D; said D
          "$K" list --all; ls "$YEB_HOME/kivery/x/tmp" | wc -l)sh",
       "STOPPED:x\nD 1 NO_PERCH:x\nx 0 stopped\n0\n"},
      {"a delivery overtaken by a stop and a removal",
       R"sh("$K" setup x 2>/dev/null
          IN=$H/body pause D fsync:when=1 "$K" deliver x s
          "$K" stop x 2>&1; "$K" remove x 2>&1
          resume D; said D
          "$K" list --all 2>&1)sh",
       "STOPPED:x\nREMOVED:x\nD 1 NO_PERCH:x\nNo listeners, online or stopped. Run 'kiv setup <id>' to add one.\n"},
      {"a delivery whose file a failed removal deleted, the id set up again",
       R"sh("$K" setup x 2>/dev/null && printf kept | "$K" deliver x s 2>/dev/null
          IN=$H/body pause D fsync:when=1 "$K" deliver x s
          "$K" stop x 2>&1
          strace -o /dev/null -P "$YEB_HOME/kivery/x/new" -e inject=unlinkat:error=EIO:when=1 \
            "$K" remove x 2>/dev/null; echo "remove $?"
          "$K" setup x 2>&1
          resume D; said D
          "$K" list --all; ls "$YEB_HOME/kivery/x/tmp" | wc -l)sh",
       "STOPPED:x\nremove 1\nREADY:x\nD 1 NO_PERCH:x\nx 1\n0\n"},
      {"SIGTERM to a delivery syncing its inbox",
       R"sh("$K" setup x 2>/dev/null
          IN=$H/body pause D fsync:when=2 "$K" deliver x s
          kill -TERM "$(<"$H/D.pid")"
          resume D; said D
          "$K" list)sh",
       "D 3 SENT:x\nkiv: SIGTERM came while this was being done; it was finished first, so do not repeat it\nx 1\n"},
      {"SIGHUP to a delivery syncing its inbox",
       R"sh("$K" setup x 2>/dev/null
          IN=$H/body pause D fsync:when=2 "$K" deliver x s
          kill -HUP "$(<"$H/D.pid")"
          resume D; said D
          "$K" list)sh",
       "D 3 SENT:x\nkiv: SIGHUP came while this was being done; it was finished first, so do not repeat it\nx 1\n"},
      {"SIGTERM to a read writing its first message",
       R"sh("$K" setup x 2>/dev/null; printf m1 | "$K" deliver x s 2>/dev/null; printf m2 | "$K" deliver x s 2>/dev/null
          ON=$H/R.out pause R write:when=1 "$K" read x
          kill -TERM "$(<"$H/R.pid")"
          resume R; echo "R $(<"$H/R.status")"; grep -c '^From ' "$H/R.out"
          sed 's/ at [^,]*, was/ at T, was/' "$H/R.err"
          "$K" list)sh",
       "R 1\n1\nkiv: stopped by SIGTERM; before that, 1 message, the oldest, up to the one from s at T, was printed "
       "and removed\nx 1\n"},
      {"SIGHUP to a read writing its first message",
       R"sh("$K" setup x 2>/dev/null; printf m1 | "$K" deliver x s 2>/dev/null; printf m2 | "$K" deliver x s 2>/dev/null
          ON=$H/R.out pause R write:when=1 "$K" read x
          kill -HUP "$(<"$H/R.pid")"
          resume R; echo "R $(<"$H/R.status")"; grep -c '^From ' "$H/R.out"
          sed 's/ at [^,]*, was/ at T, was/' "$H/R.err"
          "$K" list)sh",
       "R 1\n1\nkiv: stopped by SIGHUP; before that, 1 message, the oldest, up to the one from s at T, was printed "
       "and removed\nx 1\n"},
      // As root, in a shared sticky directory where another user plants a
      // link in the moment between kiv finding a name missing and making it.
      {"a link planted where setup makes a directory",
       R"sh(mkdir -m 1777 "$H/shared"; mkdir "$H/elsewhere"
          export YEB_HOME=$H/shared/newdir/yeb
          pause S mkdirat:when=1 "$K" setup r
          ln -s "$H/elsewhere" "$H/shared/newdir"; chown -h 65534:65534 "$H/shared/newdir"
          resume S; said S
          ls "$H/elsewhere" | wc -l)sh",
       "S 1 kiv: cannot use '$H/shared/newdir/yeb': the symbolic link on the way to it belongs to another user, who "
       "could make it lead anywhere ('$H/shared/newdir' belongs to uid 65534); set YEB_HOME to a directory of your "
       "own\n0\n",
       true},
  };
  std::vector<std::pair<std::string, std::string>> env = env_;
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // LeakSanitizer cannot work under ptrace
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
#ifdef KIV_SANITIZED
    // UndefinedBehaviorSanitizer checks a virtual call by writing the object
    // into a pipe, and calls it invalid when it cannot make one.
    if (c.takes_descriptors) {
      std::cout << "skipped with a sanitized kiv: " << c.name << "\n";
      continue;
    }
#endif
    std::ofstream(home_ / "body") << "m";
    proc::RunOutput out = run(
        {"bash", {"-c", std::string("K=$0 H=$1\n") + kPauseFunctions + c.script, kiv_.string(), home_.string()}, env});
    std::string shown = out.stdout_;
    for (std::size_t at; (at = shown.find(home_.string())) != std::string::npos;)
      shown.replace(at, home_.string().size(), "$H");
    EXPECT_EQ(shown, c.shows) << out.stderr_;
    fs::remove_all(state_);
    for (const char* made : {"shared", "elsewhere"}) fs::remove_all(home_ / made);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove(entry.path(), ec);
  }
}

// A link on the way to the state root is followed only when it is the
// user's or root's, as the kernel's protected symlinks would decide: one
// that another user planted in a shared sticky directory would make root
// keep its state wherever that user chose. The refusal names the link and
// its owner, and nothing is made where it leads.
TEST_F(KivTest, StateRootLinkOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  const fs::path shared = home_ / "shared";
  const fs::path target = home_ / "root-owned";
  fs::create_directories(shared);
  fs::create_directories(target / "inner");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const struct {
    const char* link;  // in shared/, leading to root-owned/
    uid_t owner;
    const char* root;  // YEB_HOME, below shared/
    bool followed;
  } cases[] = {
      {"state", kOtherUser, "state", false},
      {"via", kOtherUser, "via/inner", false},
      {"mine", 0, "mine", true},
  };
  for (const auto& [link, owner, root, followed] : cases) {
    SCOPED_TRACE(link);
    fs::create_directory_symlink(target, shared / link);
    ASSERT_EQ(::lchown((shared / link).c_str(), owner, owner), 0);
    env_ = {{"YEB_HOME", (shared / root).string()}};
    proc::RunOutput out = kiv({"setup", "r"});
    if (followed) {
      EXPECT_EQ(out.status, 0) << out.stderr_;
      EXPECT_TRUE(fs::exists(target / "kivery" / "r" / "ready"));
    } else {
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.stderr_, "kiv: cannot use '" + (shared / root).string() +
                                 "': the symbolic link on the way to it belongs to another user, who could make it "
                                 "lead anywhere ('" +
                                 (shared / link).string() +
                                 "' belongs to uid 65534); set YEB_HOME to a directory of your own\n");
      EXPECT_FALSE(fs::exists(target / "kivery"));
      EXPECT_FALSE(fs::exists(target / "inner" / "kivery"));
    }
  }
}

#endif  // _WIN32

// A state root kiv cannot use is named with the system's reason by every
// command, and left as it was. Tests run as root, so permissions cannot make
// a root unwritable; a path through a regular file or a name the file system
// refuses can.
TEST_F(KivTest, UnusableStateRootIsReportedAndLeftAlone) {
  const std::string long_name(300, 'x');
  const struct {
    const char* what;
    fs::path root;     // YEB_HOME
    fs::path file;     // a regular file made first
    fs::path culprit;  // the path the message names
    std::string reason;
    fs::path link = {};     // where a link made as the root (or at link_at) points
    fs::path link_at = {};  // where that link is made, when not the root itself
  } roots[] = {
      {"a regular file", state_, state_, state_, "Not a directory"},
      {"below a regular file", state_ / "state", state_, state_ / "state", "Not a directory"},
      {"kivery/ a regular file", state_, state_ / "kivery", state_ / "kivery", "Not a directory"},
#ifndef _WIN32  // Windows has no such error: Wine calls the name missing, Windows invalid
      {"a name too long", home_ / long_name, {}, home_ / long_name, "File name too long"},
      // The root may be a link; these are not links kiv refuses, but links that lead nowhere.
      {"a link loop", state_, {}, state_, "Too many levels of symbolic links", state_},
      {"a dangling link",
       state_,
       {},
       state_,
       "it is a symbolic link to '" + (home_ / "nowhere").string() + "', which does not exist",
       home_ / "nowhere"},
      // Not "no state yet": that would make every command a quiet no-op.
      {"below a dangling link",
       state_ / "yeb",
       {},
       state_ / "yeb",
       "the symbolic link '" + state_.string() + "' on the way to it leads to '" + (home_ / "nowhere").string() +
           "', which does not exist",
       home_ / "nowhere",
       state_},
      {"through a link to a dangling link",
       state_ / "yeb",
       {},
       state_ / "yeb",
       "the symbolic link '" + (home_ / "middle").string() + "' on the way to it leads to '" +
           (home_ / "nowhere").string() + "', which does not exist",
       home_ / "middle",
       state_},
#endif
  };
  const std::vector<std::vector<std::string>> commands = {
      {"setup", "a"},     {"list"},           {"list", "--all"},       {"stop", "a"},
      {"stop", "--all"},  {"read", "a"},      {"read", "--keep", "a"}, {"remove", "a"},
      {"session-resume"}, {"cleanup-session"}};
  for (const auto& root : roots) {
    SCOPED_TRACE(root.what);
    fs::remove_all(state_);
    if (!root.file.empty()) {
      fs::create_directories(root.file.parent_path());
      std::ofstream(root.file) << "not a directory";
    }
    if (!root.link.empty()) fs::create_symlink(root.link, root.link_at.empty() ? root.root : root.link_at);
    fs::remove(home_ / "middle");
    if (root.link == home_ / "middle") fs::create_symlink(home_ / "nowhere", home_ / "middle");
    env_ = {{"HOME", home_.string()}, {"YEB_HOME", root.root.string()}};
    const auto before = snapshot(home_);
    std::vector<proc::RunOutput> outputs;
    for (const auto& args : commands) outputs.push_back(kiv(args));
    outputs.push_back(deliver("a", "b", "msg"));
    for (const auto& out : outputs) {
      EXPECT_EQ(out.status, 1) << out.stderr_;
      EXPECT_EQ(out.stdout_, "");
      EXPECT_NE(out.stderr_.find("'" + root.culprit.string() + "': " + root.reason), std::string::npos) << out.stderr_;
    }
    EXPECT_EQ(snapshot(home_), before);
  }
}

// Without YEB_HOME the state lives in HOME/.yeb; with neither there is no state at all.
TEST_F(KivTest, StateRootComesFromYebHomeOrHome) {
  env_ = {{"YEB_HOME", ""}, {"HOME", home_.string()}, {"USERPROFILE", home_.string()}};
  setup("a");
  EXPECT_TRUE(fs::is_regular_file(home_ / ".yeb" / "kivery" / "a" / "ready"));

#ifdef _WIN32
  // Windows takes the home from USERPROFILE alone.
  proc::RunOutput out =
      run({kiv_.string(), {"list"}, {{"YEB_HOME", ""}, {"USERPROFILE", ""}, {"HOME", home_.string()}}});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.stderr_.find("HOME"), std::string::npos) << out.stderr_;
#else
  const std::vector<std::string> no_home[] = {
      {"env", "-u", "HOME", "-u", "YEB_HOME", kiv_.string(), "list"},
      {"env", "HOME=", "YEB_HOME=", kiv_.string(), "list"},
  };
  for (const auto& args : no_home) {
    proc::RunOutput out = run({args[0], {args.begin() + 1, args.end()}, {}});
    EXPECT_EQ(out.stderr_, "kiv: cannot find the state directory: YEB_HOME and HOME are both unset or empty\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.stderr_.find("HOME"), std::string::npos) << out.stderr_;
  }
#endif
}

// A relative state root would change with the working directory: it is
// refused before anything is made. A root through a directory that does
// not exist ("a/..") makes no stray directory on the way.
TEST_F(KivTest, StateRootMustBeAbsoluteAndLeavesNoStrays) {
  const fs::path dotted = home_ / "a" / ".." / "b" / "." / "c";
  const struct {
    std::string yeb_home, home, says;
  } cases[] = {
      {"a/../b/./c", home_.string(), "kiv: YEB_HOME is 'a/../b/./c', a relative path; set it to an absolute one\n"},
#ifndef _WIN32  // Windows names its home USERPROFILE
      {"", "relative-home",
       "kiv: HOME is 'relative-home', a relative path, and YEB_HOME is not set; set either to an absolute path\n"},
      {dotted.string(), home_.string(), "kiv: cannot use '" + dotted.string() + "': No such file or directory\n"},
#endif
  };
  for (const auto& [yeb_home, home, says] : cases) {
    SCOPED_TRACE(yeb_home);
    proc::RunOutput out =
        run({kiv_.string(), {"setup", "x"}, {{"YEB_HOME", yeb_home}, {"HOME", home}, {"USERPROFILE", home}}});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderr_, says);
    EXPECT_EQ(count_files(home_), 0u);
  }
}

}  // namespace
