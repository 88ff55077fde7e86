// Runs the built kiv in a throw-away home per test and checks what it prints,
// what it exits with and what it leaves on disk.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

class KivTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kiv_)) << "kiv is not built at " << kiv_;
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "kiv_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    home_ = pattern;
    state_ = home_ / "state";
    env_ = {{"HOME", home_.string()}, {"YEB_HOME", state_.string()}};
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

  golden::RunOutput kiv(std::vector<std::string> args) {
    return run({kiv_.string(), std::move(args), env_});
  }

  // Delivers `body` through a file on standard input, exactly as given.
  golden::RunOutput deliver(const std::string& target, const std::string& sender,
                            const std::string& body) {
    fs::path file = home_ / ("body." + std::to_string(++bodies_));
    std::ofstream(file, std::ios::binary) << body;
    return run({"bash",
                {"-c", R"(exec "$0" deliver "$1" "$2" < "$3")", kiv_.string(), target, sender, file.string()},
                env_});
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

  const fs::path kiv_ = KIV_BINARY;
  fs::path home_;
  fs::path state_;
  std::vector<std::pair<std::string, std::string>> env_;
  int bodies_ = 0;
};

// Malformed command lines are refused with the usage, before any state exists.
TEST_F(KivTest, UsageErrorsExitTwoWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"setup"},
      {"setup", "a", "b"},
      {"list", "--bogus"},
      {"list", "--all", "x"},
      {"stop"},
      {"stop", "a", "b"},
      {"deliver", "a"},
      {"deliver", "a", "b", "c"},
      {"read"},
      {"session-resume", "x"},
      {"cleanup-session", "x"},
      {"--help", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    golden::RunOutput out = kiv(args);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.stdout_, "");
    EXPECT_NE(out.stderr_.find("Usage:"), std::string::npos) << out.stderr_;
  }
  golden::RunOutput unknown = kiv({"foobar"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.stderr_.rfind("kiv: unknown command 'foobar'\nUsage:", 0), 0u) << unknown.stderr_;
  EXPECT_FALSE(fs::exists(state_));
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
// any position of any command; the message shows the id as it really was.
TEST_F(KivTest, BadIdsAreRefusedBeforeAnythingIsTouched) {
  const std::pair<std::string, std::string> ids[] = {
      {"", "''"},
      {"..", "'..'"},
      {".hidden", "'.hidden'"},
      {"a/b", "'a/b'"},
      {"../../etc", "'../../etc'"},
      {"a\\b", "'a\\b'"},
      {"a b", "'a b'"},
      {"a\tb", "'a\\x09b'"},
      {"bell\x07", "'bell\\x07'"},
      {"\xc3\xa9t\xc3\xa9", "'\\xc3\\xa9t\\xc3\\xa9'"},
      {std::string(65, 'x'), "'" + std::string(65, 'x') + "'"},
  };
  for (const auto& [id, shown] : ids) {
    const std::vector<std::vector<std::string>> commands = {
        {"setup", id}, {"stop", id}, {"read", id}, {"deliver", id, "ok"}, {"deliver", "ok", id}};
    for (const auto& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      golden::RunOutput out = kiv(args);
      EXPECT_EQ(out.status, 2);
      EXPECT_EQ(out.stdout_, "");
      EXPECT_NE(out.stderr_.find(shown), std::string::npos) << out.stderr_;
    }
  }
  EXPECT_FALSE(fs::exists(state_));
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
  for (const char* id : {"b", "a", "c", "B"}) setup(id);
  deliver("b", "x", "1");
  deliver("b", "x", "2");
  kiv({"stop", "c"});

  golden::RunOutput online = kiv({"list"});
  EXPECT_EQ(online.status, 0);
  EXPECT_EQ(online.stdout_, "B 0\na 0\nb 2\n");
  EXPECT_EQ(kiv({"list", "--all"}).stdout_, "B 0\na 0\nb 2\nc 0 stopped\n");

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
  golden::RunOutput sent = run(
      {"bash",
       {"-c",
        R"(for i in $(seq 1 "$1"); do printf 'message %d' "$i" | "$0" deliver r "s$i" & done; wait)",
        kiv_.string(), std::to_string(kCount)},
       env_});
  EXPECT_EQ(lines(sent.stderr_), std::vector<std::string>(kCount, "SENT:r"));

  std::vector<golden::RunOutput> reads(4);
  std::vector<std::thread> readers;
  for (auto& out : reads)
    readers.emplace_back([&] { golden::run_command({kiv_.string(), {"read", "r"}, env_}, out); });
  for (auto& reader : readers) reader.join();

  std::map<std::string, std::string> seen;  // body -> sender
  for (const auto& out : reads) {
    EXPECT_EQ(out.status, 0) << out.stderr_;
    for (const Message& m : parse_read(out.stdout_))
      EXPECT_TRUE(seen.emplace(m.body, m.sender).second) << "twice: " << m.body;
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 1; i <= kCount; ++i)
    EXPECT_EQ(seen["message " + std::to_string(i)], "s" + std::to_string(i));
}

// The size limit is inclusive; one byte more is refused and leaves no trace.
TEST_F(KivTest, MessageOverSixteenMebibytesIsRefused) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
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
        {"-c", R"(echo $$ > "$2"; exec "$0" deliver r sender < "$1")", kiv_.string(), fifo.string(),
         pid_file.string()},
        env_};
    delivery_ = std::thread([this, command] { golden::run_command(command, output_); });
    // Opening blocks until the delivery opens its end, after it wrote its pid.
    writer_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
    std::ifstream(pid_file) >> pid_;
    ASSERT_GT(pid_, 0);
    write("first half ");
    const fs::path tmp = mailbox("r") / "tmp";
    for (int i = 0; i < 6000 && count_files(tmp) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// A state root kiv cannot use is named with the system's reason, and left as it was.
TEST_F(KivTest, UnusableStateRootIsReportedAndLeftAlone) {
  std::ofstream(state_) << "not a directory";
  const std::vector<std::vector<std::string>> commands = {
      {"setup", "a"}, {"list"}, {"list", "--all"}, {"stop", "a"}, {"stop", "--all"},
      {"read", "a"},  {"session-resume"},          {"cleanup-session"}};
  std::vector<golden::RunOutput> outputs;
  for (const auto& args : commands) outputs.push_back(kiv(args));
  outputs.push_back(deliver("a", "b", "msg"));
  for (const auto& out : outputs) {
    EXPECT_EQ(out.status, 1) << out.stderr_;
    EXPECT_EQ(out.stdout_, "");
    EXPECT_NE(out.stderr_.find("'" + state_.string() + "': Not a directory"), std::string::npos)
        << out.stderr_;
  }
  EXPECT_TRUE(fs::is_regular_file(state_));
  EXPECT_EQ(fs::file_size(state_), std::string("not a directory").size());
}

// Without YEB_HOME the state lives in HOME/.yeb; with neither there is no state at all.
TEST_F(KivTest, StateRootComesFromYebHomeOrHome) {
  env_ = {{"YEB_HOME", ""}, {"HOME", home_.string()}};
  setup("a");
  EXPECT_TRUE(fs::is_regular_file(home_ / ".yeb" / "kivery" / "a" / "ready"));

  const std::vector<std::string> no_home[] = {
      {"env", "-u", "HOME", "-u", "YEB_HOME", kiv_.string(), "list"},
      {"env", "HOME=", "YEB_HOME=", kiv_.string(), "list"},
  };
  for (const auto& args : no_home) {
    golden::RunOutput out = run({args[0], {args.begin() + 1, args.end()}, {}});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.stderr_.find("HOME"), std::string::npos) << out.stderr_;
  }
}

}  // namespace
