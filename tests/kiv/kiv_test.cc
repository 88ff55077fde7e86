// Runs the built kiv in a throw-away home per test and checks what it prints,
// what it exits with and what it leaves on disk.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "golden_kiv/platform.h"
#include "runner.h"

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

// Every path under `root` with its contents ("/" for a directory), so a test
// can tell that a refused command changed nothing at all. The body files the
// deliver() helper writes beside the state are left out.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root).string();
    if (name.starts_with("body.")) continue;
    if (it->is_directory()) {
      tree[name] = "/";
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
  if (golden::make_private_temp_dir(dir)) return {};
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

  golden::RunOutput run(const golden::Command& command) {
    golden::RunOutput output;
    std::error_code ec = golden::run_command(command, output);
    EXPECT_FALSE(ec) << "cannot start " << command.program << ": " << ec.message();
    return output;
  }

  golden::RunOutput kiv(std::vector<std::string> args) { return run({kiv_.string(), std::move(args), env_}); }

  // Delivers `body` through a file on standard input, exactly as given.
  golden::RunOutput deliver(const std::string& target, const std::string& sender, const std::string& body) {
    return run(deliver_command(target, sender, body));
  }

  golden::Command deliver_command(const std::string& target, const std::string& sender, const std::string& body) {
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
    golden::RunOutput out = kiv({"setup", id});
    ASSERT_EQ(out.status, 0) << out.stderr_;
  }

  std::vector<Message> read(const std::string& id) {
    golden::RunOutput out = kiv({"read", id});
    EXPECT_EQ(out.status, 0) << out.stderr_;
    return parse_read(out.stdout_);
  }

  fs::path mailbox(const std::string& id) const { return state_ / "kivery" / id; }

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
    golden::RunOutput out = kiv(args);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.stdout_, "");
    EXPECT_EQ(out.stderr_.rfind("kiv: " + problem + "\nUsage:", 0), 0u) << out.stderr_;
  }
  EXPECT_EQ(snapshot(home_), before);
}

// Help is data: it goes to standard output and succeeds.
TEST_F(KivTest, HelpPrintsUsageOnStdout) {
  for (const char* flag : {"--help", "-h"}) {
    golden::RunOutput out = kiv({flag});
    EXPECT_EQ(out.status, 0) << flag;
    EXPECT_EQ(out.stdout_.rfind("Usage:", 0), 0u) << out.stdout_;
    EXPECT_EQ(out.stderr_, "");
  }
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
    const std::pair<std::vector<std::string>, std::string> commands[] = {{{"setup", id}, "id"},
                                                                         {{"stop", id}, "id"},
                                                                         {{"read", id}, "id"},
                                                                         {{"deliver", id, "ok"}, "target id"},
                                                                         {{"deliver", "ok", id}, "sender id"}};
    for (const auto& [args, role] : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      golden::RunOutput out = kiv(args);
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
      {{"session-resume"}, ""},
      {{"cleanup-session"}, ""},
  };
  for (const auto& [args, stderr_text] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    golden::RunOutput out = kiv(args);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stdout_, "");
    if (stderr_text) {
      EXPECT_EQ(out.stderr_, *stderr_text);
    }
  }
  golden::RunOutput out = deliver("nosuchid", "fromid", "msg\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.stderr_, "NO_PERCH:nosuchid\n");
  EXPECT_FALSE(fs::exists(state_));
}

// setup brings an id online and never throws away what it already holds.
TEST_F(KivTest, SetupMakesIdReadyAndKeepsItsInbox) {
  golden::RunOutput out = kiv({"setup", "recvr"});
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

  golden::RunOutput online = kiv({"list"});
  EXPECT_EQ(online.status, 0);
  EXPECT_EQ(online.stdout_, std::string(upper) + " 0\na 0\nb 2\n");
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, std::string(upper) + " 0\na 0\nb 2\nc 0 stopped\n");

  kiv({"stop", "--all"});
  golden::RunOutput none = kiv({"list"});
  EXPECT_EQ(none.stdout_, "");
  EXPECT_EQ(none.stderr_, kNoOnline);
}

// A stopped id refuses deliveries but keeps, and later hands out, what it had.
TEST_F(KivTest, StopKeepsMessages) {
  setup("r");
  deliver("r", "s", "kept");
  golden::RunOutput out = kiv({"stop", "r"});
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
  golden::RunOutput out = kiv({"stop", "--all"});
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
  golden::RunOutput out = kiv({"session-resume"});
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
  std::vector<golden::Command> commands;
  for (int i = 1; i <= kCount; ++i)
    commands.push_back(deliver_command("r", "s" + std::to_string(i), "message " + std::to_string(i)));
  std::vector<golden::RunOutput> sent(kCount);
  std::vector<std::thread> senders;
  for (int t = 0; t < 16; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 16) golden::run_command(commands[i], sent[i]);
    });
  }
  for (auto& sender : senders) sender.join();
  for (const auto& out : sent) EXPECT_EQ(out.stderr_, "SENT:r\n");
#else
  golden::RunOutput sent =
      run({"bash",
           {"-c", R"(for i in $(seq 1 "$1"); do printf 'message %d' "$i" | "$0" deliver r "s$i" & done; wait)",
            kiv_.string(), std::to_string(kCount)},
           env_});
  EXPECT_EQ(lines(sent.stderr_), std::vector<std::string>(kCount, "SENT:r"));
#endif

  std::vector<golden::RunOutput> reads(4);
  std::vector<std::thread> readers;
  for (auto& out : reads) readers.emplace_back([&] { golden::run_command({kiv_.string(), {"read", "r"}, env_}, out); });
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
  golden::RunOutput over = deliver("r", "s", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.stderr_.find("16 MiB"), std::string::npos) << over.stderr_;
  EXPECT_EQ(count_files(mailbox("r") / "new"), 0u);
  EXPECT_EQ(count_files(mailbox("r") / "tmp"), 0u);

  golden::RunOutput at = deliver("r", "s", std::string(kLimit, 'y'));
  EXPECT_EQ(at.status, 0) << at.stderr_;
  std::vector<Message> messages = read("r");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body.size(), kLimit);
}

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
    golden::Command command{
        "bash",
        {"-c", R"(echo $$ > "$2"; exec "$0" deliver r sender < "$1")", kiv_.string(), fifo.string(), pid_file.string()},
        env_};
    delivery_ = std::thread([this, command] { golden::run_command(command, output_); });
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

  void TearDown() override {
    if (pid_ > 0 && delivery_.joinable()) ::kill(pid_, SIGKILL);
    finish();
    KivTest::TearDown();
  }

  std::thread delivery_;
  golden::RunOutput output_;
  int writer_ = -1;
  pid_t pid_ = 0;
};

// A delivery killed mid-message shows readers nothing; clean-up then removes its leftovers.
TEST_F(PendingDeliveryTest, KilledDeliveryLeavesNothingVisible) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  finish();
  EXPECT_EQ(output_.status, -1) << "the delivery was not killed";

  golden::RunOutput out = kiv({"read", "r"});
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
    golden::RunOutput out = attempt(sender, i == 0 ? "0" : delay);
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
        golden::RunOutput out;
        golden::run_command(
            {"bash",
             {"-c", R"(printf %s "$1" | "$0" deliver r "$2")", kiv_.string(), body, "s" + std::to_string(t)},
             env_},
            out);
        if (out.status == 0 && out.stderr_ == "SENT:r\n") {
          sent[t].push_back(body);
        } else if (out.status == 1 && out.stderr_ == "NO_PERCH:r\n") {
          refused[t].push_back(body);
        } else {
          problems[t] += "deliver: " + std::to_string(out.status) + " " + out.stderr_;
        }
      }
      --senders_left;
    });
  }
  for (int t = 0; t < kTogglers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kToggles; ++i) {
        for (const char* command : {"stop", "setup"}) {
          golden::RunOutput out;
          golden::run_command({kiv_.string(), {command, "r"}, env_}, out);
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
        golden::RunOutput out;
        golden::run_command({kiv_.string(), {"read", "r"}, env_}, out);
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
    const char* reason;
  } roots[] = {
      {"a regular file", state_, state_, state_, "Not a directory"},
      {"below a regular file", state_ / "state", state_, state_ / "state", "Not a directory"},
      {"kivery/ a regular file", state_, state_ / "kivery", state_ / "kivery", "Not a directory"},
#ifndef _WIN32  // Windows has no such error: Wine calls the name missing, Windows invalid
      {"a name too long", home_ / long_name, {}, home_ / long_name, "File name too long"},
#endif
  };
  const std::vector<std::vector<std::string>> commands = {{"setup", "a"},     {"list"},           {"list", "--all"},
                                                          {"stop", "a"},      {"stop", "--all"},  {"read", "a"},
                                                          {"session-resume"}, {"cleanup-session"}};
  for (const auto& root : roots) {
    SCOPED_TRACE(root.what);
    fs::remove_all(state_);
    if (!root.file.empty()) {
      fs::create_directories(root.file.parent_path());
      std::ofstream(root.file) << "not a directory";
    }
    env_ = {{"HOME", home_.string()}, {"YEB_HOME", root.root.string()}};
    const auto before = snapshot(home_);
    std::vector<golden::RunOutput> outputs;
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
  golden::RunOutput out =
      run({kiv_.string(), {"list"}, {{"YEB_HOME", ""}, {"USERPROFILE", ""}, {"HOME", home_.string()}}});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.stderr_.find("HOME"), std::string::npos) << out.stderr_;
#else
  const std::vector<std::string> no_home[] = {
      {"env", "-u", "HOME", "-u", "YEB_HOME", kiv_.string(), "list"},
      {"env", "HOME=", "YEB_HOME=", kiv_.string(), "list"},
  };
  for (const auto& args : no_home) {
    golden::RunOutput out = run({args[0], {args.begin() + 1, args.end()}, {}});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.stderr_.find("HOME"), std::string::npos) << out.stderr_;
  }
#endif
}

}  // namespace
