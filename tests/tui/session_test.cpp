/*
 * Checks how conversations are saved and restored. Covered are the exact file text, which inputs
 * the reader accepts, the cap of ten files, the naming that never overwrites a file, error
 * messages, file modes, the size cap, and what the resume command shows. The fixture moves the
 * home folders into a temporary directory and sets the time zone to UTC, so ids and timestamps
 * from FakeClock are fixed. It also makes a fresh folder the working directory, so the saved cwd
 * is known. Its helpers place, list and read files in the sessions folder that the session code
 * writes to.
 */
#include "tui/session.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/file_io.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// FakeClock's wall time 1'700'000'000 s reads 2023-11-14 22:13:20 in UTC.
class SessionTest : public ::testing::Test {
 protected:
  // Runs before each test; every step below has to happen first because the expectations depend on
  // it.
  void SetUp() override {
    // Points the home folders into tmp_, which is why dir() sits under tmp_/xdg.
    test::isolate_home(tmp_);
    // Timestamps are formatted in local time, so pinning TZ and calling tzset makes them match the
    // UTC strings written in the tests.
    setenv("TZ", "UTC", 1);
    tzset();
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    // build_session records the process's working directory, which
    // BuildSessionCopiesTheConversationAtOneInstant compares with work_.
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }

  // Where the session code is expected to put its files once isolate_home has run.
  fs::path dir() const { return tmp_.path() / "xdg" / "tarnwick" / "sessions"; }

  // Sorted file names in the sessions folder, or an empty list when the folder does not exist.
  // Sorting makes comparisons independent of directory order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(dir())) return out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Places a file straight into the sessions folder, bypassing save_session, so tests can set up
  // clashes, junk and corrupt files.
  void put(const std::string& name, const std::string& content) const { tmp_.write("xdg/tarnwick/sessions/" + name, content); }

  // The session in the file, or none when it is missing or cannot be read.
  static std::optional<Session> loaded(const std::string& id) {
    // load_session yields an error or an optional session; both an error and an absent file
    // collapse to nullopt here.
    auto r = load_session(id);
    return r ? *r : std::nullopt;
  }

  // A minimal session. The fixed short fields keep its serialized size dependent only on the text,
  // which the size-limit test relies on.
  static Session sample(const std::string& id, const std::string& text = "hello") {
    Session s;
    s.id = id;
    s.timestamp = "t";
    s.cwd = "/w";
    s.messages = {{MessageKind::User, text}};
    return s;
  }

  test::TempDir tmp_;
  fs::path work_;
};

TEST_F(SessionTest, FileIsCompactInFieldOrderAndReadsBackEqual) {
  Session s;
  s.id = "20231114-221320";
  s.timestamp = "2023-11-14 22:13:20";
  s.cwd = "/home/u/proj é";
  s.messages = {
      {MessageKind::User, "line1\nline2 \"quoted\" back\\slash /path"},
      {MessageKind::Assistant, "tab\t cr\r bs\b ff\f ctl\x01\x1f del\x7f 😀"},
      {MessageKind::ToolCall, "read_file({\"path\":\"a\"})"},
      {MessageKind::ToolResult, ""},
      {MessageKind::Status, "s"},
      {MessageKind::Error, "e"},
      {MessageKind::ModelInfo, "m"},
  };
  s.input_history = {"first", "two\nlines"};
  // The largest 64-bit value, to show totals are written and read without loss.
  s.total_input_tokens = 18446744073709551615ull;
  s.total_output_tokens = 0;
  s.total_thinking_tokens = 7;

  // The saved file is named after the session id plus ".json".
  ASSERT_TRUE(save_session(s).has_value());
  const std::string expected =
      R"({"id":"20231114-221320","timestamp":"2023-11-14 22:13:20","cwd":"/home/u/proj é","messages":[)"
      R"({"User":"line1\nline2 \"quoted\" back\\slash /path"},)"
      "{\"Assistant\":\"tab\\t cr\\r bs\\b ff\\f ctl\\u0001\\u001f del\x7f 😀\"},"
      R"x({"ToolCall":"read_file({\"path\":\"a\"})"},{"ToolResult":""},{"Status":"s"},{"Error":"e"},{"ModelInfo":"m"}],)x"
      R"("input_history":["first","two\nlines"],"total_input_tokens":18446744073709551615,)"
      R"("total_output_tokens":0,"total_thinking_tokens":7})";
  EXPECT_EQ(test::read_file(dir() / "20231114-221320.json"), expected);
  EXPECT_EQ(files(), std::vector<std::string>{"20231114-221320.json"});  // no temporary left behind

  const auto back = loaded("20231114-221320");
  ASSERT_TRUE(back.has_value());
  // Reading the file back must give a session equal in every field, escaped characters included.
  EXPECT_EQ(*back, s);
}

// Id and timestamp come from a single reading of the clock, as compact and readable forms of the
// same second. Messages, input history and the three totals are copied from the App.
TEST_F(SessionTest, BuildSessionCopiesTheConversationAtOneInstant) {
  App app;
  app.messages = {{MessageKind::User, "hi"}, {MessageKind::Assistant, "hello"}};
  app.input_history = {"hi"};
  app.total_input_tokens = 10;
  app.total_output_tokens = 20;
  app.total_thinking_tokens = 30;
  FakeClock clock;
  const Session s = build_session(app, clock);
  EXPECT_EQ(s.id, "20231114-221320");
  EXPECT_EQ(s.timestamp, "2023-11-14 22:13:20");
  EXPECT_EQ(s.cwd, work_.string());
  EXPECT_EQ(s.messages, app.messages);
  EXPECT_EQ(s.input_history, app.input_history);
  EXPECT_EQ(s.total_input_tokens, 10u);
  EXPECT_EQ(s.total_output_tokens, 20u);
  EXPECT_EQ(s.total_thinking_tokens, 30u);
}

// The same text is fed both to deserialize_session and, through a file, to load_session, which
// must agree. Objects may have any key order, whitespace and unknown keys. The second case repeats
// the unknown key "extra" and is still read, whereas a repeated known key such as "id" is refused.
// An array of exactly eight values in field order is also accepted.
TEST_F(SessionTest, ReadingRules) {
  const std::string tail = R"("input_history":[],"total_input_tokens":1,"total_output_tokens":2,"total_thinking_tokens":3})";
  const std::string head = R"({"id":"a","timestamp":"b","cwd":"c",)";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  } cases[] = {
      {"plain", head + R"("messages":[{"User":"x"}],)" + tail, true},
      {"any key order, white space, unknown keys",
       " {\n \"total_thinking_tokens\" : 3, \"extra\": {\"id\": 5}, \"messages\": [ { \"Error\" : \"x\" } ],\n"
       "\t\"cwd\":\"c\", \"input_history\":[\"h\"], \"timestamp\":\"b\", \"total_output_tokens\":2,"
       " \"id\":\"a\", \"total_input_tokens\":1, \"extra\": null } \n",
       true},
      {"eight-value array", R"(["a","b","c",[{"ModelInfo":"m"}],["h"],1,2,3])", true},
      {"largest total", head + R"("messages":[],"input_history":[],"total_input_tokens":18446744073709551615,)"
                                   R"("total_output_tokens":0,"total_thinking_tokens":0})",
       true},
      {"duplicate key", head + R"("id":"again","messages":[],)" + tail, false},
      {"negative total", head + R"("messages":[],"input_history":[],"total_input_tokens":-1,)"
                                    R"("total_output_tokens":2,"total_thinking_tokens":3})",
       false},
      {"fractional total", head + R"("messages":[],"input_history":[],"total_input_tokens":1.0,)"
                                      R"("total_output_tokens":2,"total_thinking_tokens":3})",
       false},
      {"total beyond 64 bits", head + R"("messages":[],"input_history":[],"total_input_tokens":18446744073709551616,)"
                                          R"("total_output_tokens":2,"total_thinking_tokens":3})",
       false},
      {"message with two keys", head + R"("messages":[{"User":"x","Error":"y"}],)" + tail, false},
      {"message with no key", head + R"("messages":[{}],)" + tail, false},
      {"bare kind name", head + R"("messages":["User"],)" + tail, false},
      {"unknown kind", head + R"("messages":[{"System":"x"}],)" + tail, false},
      {"kind in other case", head + R"("messages":[{"user":"x"}],)" + tail, false},
      {"message text not a string", head + R"("messages":[{"User":1}],)" + tail, false},
      {"missing field", R"({"id":"a","timestamp":"b","cwd":"c","messages":[],"input_history":[],)"
                        R"("total_input_tokens":1,"total_output_tokens":2})",
       false},
      {"seven-value array", R"(["a","b","c",[],[],1,2])", false},
      {"nine-value array", R"(["a","b","c",[],[],1,2,3,4])", false},
      {"trailing text", head + R"("messages":[],)" + tail + "x", false},
      {"not UTF-8", head + "\"messages\":[{\"User\":\"\xff\"}]," + tail, false},
  };
  // Each case is written to the same x.json, so every pass overwrites the previous one.
  for (const auto& c : cases) {
    const auto got = deserialize_session(c.text);
    // On an unexpected result, the case name and, on failure, the reader's reason are printed.
    EXPECT_EQ(got.has_value(), c.readable) << c.name << ": " << (got ? "read" : got.error());
    // An unreadable file says why, unlike a missing one.
    put("x.json", c.text);
    // The argument is the id without ".json".
    const auto file = load_session("x");
    EXPECT_EQ(file.has_value(), c.readable) << c.name;
    if (file) {
      // A readable file yields a present session, not an empty optional.
      EXPECT_TRUE(file->has_value()) << c.name;
    } else {
      EXPECT_FALSE(file.error().empty()) << c.name;
    }
  }
  // cases[1] is the reordered object; this checks the values were really parsed and not just
  // accepted.
  const auto s = deserialize_session(cases[1].text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->messages, (std::vector<ChatMessage>{{MessageKind::Error, "x"}}));
  EXPECT_EQ(s->input_history, std::vector<std::string>{"h"});
  // The totals there are 1, 2 and 3, so their sum is 6.
  EXPECT_EQ(s->total_input_tokens + s->total_output_tokens + s->total_thinking_tokens, 6u);
}

// Each save is an hour later, so ids grow and sort in time order. After the eleventh save, only
// the first is pruned.
TEST_F(SessionTest, ElevenSavesKeepTheTenNewest) {
  FakeClock clock;
  App app;
  app.messages = {{MessageKind::User, "x"}};
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    const Session s = build_session(app, clock);
    ids.push_back(s.id + ".json");
    ASSERT_TRUE(save_session(s).has_value());
    clock.advance(1h);
  }
  // The first id is the one that should be pruned, leaving the ten newest.
  ids.erase(ids.begin());
  EXPECT_EQ(files(), ids);
}

// Pruning sorts .json names by name and removes the lowest ones except the file just written. For
// example, ten stray names plus the new one make eleven, so the lowest other name, zz1.json, goes.
// The same happens when the new id sorts below everything because the clock was set back.
TEST_F(SessionTest, RetentionNeverDeletesTheFileJustWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string saved;
    std::vector<std::string> kept;
  } cases[] = {
      {"stray names above every id",
       {"zzz.json", "zz1.json", "zz2.json", "zz3.json", "zz4.json", "zz5.json", "zz6.json", "zz7.json", "zz8.json",
        "zz9.json"},
       "20231114-221320",
       {"20231114-221320.json", "zz2.json", "zz3.json", "zz4.json", "zz5.json", "zz6.json", "zz7.json", "zz8.json",
        "zz9.json", "zzz.json"}},
      {"clock set back",
       {"20300101-000000.json", "20300101-000001.json", "20300101-000002.json", "20300101-000003.json",
        "20300101-000004.json", "20300101-000005.json", "20300101-000006.json", "20300101-000007.json",
        "20300101-000008.json", "20300101-000009.json"},
       "20231114-221320",
       {"20231114-221320.json", "20300101-000001.json", "20300101-000002.json", "20300101-000003.json",
        "20300101-000004.json", "20300101-000005.json", "20300101-000006.json", "20300101-000007.json",
        "20300101-000008.json", "20300101-000009.json"}},
      // Names without the extension "json" are neither counted nor pruned.
      {"other names untouched",
       {".json", "notes.JSON", "a.txt", "20231114-000001.json", "20231114-000002.json", "20231114-000003.json",
        "20231114-000004.json", "20231114-000005.json", "20231114-000006.json", "20231114-000007.json",
        "20231114-000008.json", "20231114-000009.json", "zzz.json"},
       "20231114-221320",
       {".json", "20231114-000002.json", "20231114-000003.json", "20231114-000004.json", "20231114-000005.json",
        "20231114-000006.json", "20231114-000007.json", "20231114-000008.json", "20231114-000009.json",
        "20231114-221320.json", "a.txt", "notes.JSON", "zzz.json"}},
  };
  for (const auto& c : cases) {
    // Clears the folder so each case starts from its own files only.
    fs::remove_all(dir());
    // The content does not matter; pruning only looks at names.
    for (const auto& name : c.present) put(name, "{}");
    ASSERT_TRUE(save_session(sample(c.saved)).has_value()) << c.name;
    EXPECT_EQ(files(), c.kept) << c.name;
  }
}

// When the id's file already exists, the save moves forward one second at a time until it finds a
// free name. It rewrites both id and timestamp to match that second.
TEST_F(SessionTest, SaveNeverReplacesAnotherConversation) {
  // "/new" followed at once by quitting: two saves in the same second.
  FakeClock clock;
  App app;
  app.messages = {{MessageKind::User, "first conversation"}};
  ASSERT_TRUE(save_session(build_session(app, clock)).has_value());
  app.messages = {{MessageKind::User, "second conversation"}};
  ASSERT_TRUE(save_session(build_session(app, clock)).has_value());

  // The second save landed one second later, not on top of the first.
  EXPECT_EQ(files(), (std::vector<std::string>{"20231114-221320.json", "20231114-221321.json"}));
  const auto first = loaded("20231114-221320");
  const auto second = loaded("20231114-221321");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->messages.front().text, "first conversation");
  EXPECT_EQ(second->messages.front().text, "second conversation");
  EXPECT_EQ(second->id, "20231114-221321");
  EXPECT_EQ(second->timestamp, "2023-11-14 22:13:21");

  // The second moves on across a day and a year boundary, past every taken name.
  put("20240101-000000.json", "{}");
  // Takes 20231231-235959.json.
  ASSERT_TRUE(save_session(sample("20231231-235959")).has_value());
  // 20231231-235959 and the planted 20240101-000000 are both taken, so this save lands on
  // 20240101-000001. Its timestamp is rebuilt from that id rather than kept as the sample's "t".
  ASSERT_TRUE(save_session(sample("20231231-235959", "later")).has_value());
  const auto moved = loaded("20240101-000001");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->timestamp, "2024-01-01 00:00:01");
  EXPECT_EQ(moved->messages.front().text, "later");
  // The planted file that caused the skip is left unchanged.
  EXPECT_EQ(test::read_file(dir() / "20240101-000000.json"), "{}");
}

// Writes past `bytes` fail ("File too large") while the object lives.
struct FileSizeLimit {
  // Saves the current limits so the destructor can restore them. The new soft limit is bytes, and
  // the hard limit stays as it was.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Ignoring SIGXFSZ makes an oversized write fail with EFBIG, which the save can report,
    // instead of killing the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    // A new soft limit above the hard one would be refused, so the hard limit is kept.
    const rlimit now{bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  // Restores only the size limit; the SIGXFSZ setting stays ignored.
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
  rlimit old{};
};

// Errors take the form "<what>: <path>: <system message> (os error <errno>)".
TEST_F(SessionTest, SaveFailuresNameTheFileAndLeaveExistingFilesAlone) {
  // The configuration folder is a plain file.
  tmp_.write("xdg/tarnwick", "");
  auto r = save_session(sample("20231114-221320"));
  ASSERT_FALSE(r.has_value());
  // Creating sessions/ under a plain file fails with ENOTDIR, errno 20.
  EXPECT_EQ(r.error(), "Failed to create sessions dir: " + dir().string() + ": Not a directory (os error 20)");

  // Removes the blocking file so the folder can be created again.
  fs::remove(tmp_.path() / "xdg" / "tarnwick");
  // Takes the id so the save below moves to 221321, which shows the error names the final file.
  put("20231114-221320.json", "old");
  {
    // The block keeps the limit only for this save; later reads run without it.
    FileSizeLimit limit(16);
    r = save_session(sample("20231114-221320"));
  }
  ASSERT_FALSE(r.has_value());
  // The 16-byte cap is smaller than any session, so the write fails with EFBIG, errno 27.
  EXPECT_EQ(r.error(), "Write error: " + (dir() / "20231114-221321.json").string() + ": File too large (os error 27)");
  EXPECT_EQ(files(), std::vector<std::string>{"20231114-221320.json"});  // no temporary file left
  // The existing conversation is neither replaced nor truncated.
  EXPECT_EQ(test::read_file(dir() / "20231114-221320.json"), "old");
}

// The sessions folder is created 0700 and its files 0600, whatever the umask.
TEST_F(SessionTest, ConversationsAreOwnerOnly) {
  // A known umask makes the parent's expected mode 0777 & ~022 = 0755.
  const mode_t mask = ::umask(022);
  fs::create_directories(dir().parent_path());
  ASSERT_TRUE(save_session(sample("20231114-221320")).has_value());
  EXPECT_EQ(fs::status(dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir() / "20231114-221320.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The parent is made by the test, so it follows the umask, unlike the sessions folder.
  EXPECT_EQ(fs::status(dir().parent_path()).permissions(), static_cast<fs::perms>(0755));
  // A folder that is there keeps its mode.
  fs::permissions(dir(), static_cast<fs::perms>(0750));
  ASSERT_TRUE(save_session(sample("20231114-221321")).has_value());
  EXPECT_EQ(fs::status(dir()).permissions(), static_cast<fs::perms>(0750));
  ::umask(mask);
}

// Saving has no size cap. Loading refuses files over SESSION_FILE_LIMIT, the limit quoted in the
// error (67108864 bytes).
TEST_F(SessionTest, AConversationOfAnySizeIsSavedAndResumingItSaysWhyNot) {
  // One byte over what the reader takes: saved all the same, so "/new" and
  // quitting keep it; "/resume" says why it will not read it.
  const std::size_t overhead = serialize_session(sample("20231114-221320", "")).size();
  Session s = sample("20231114-221320", std::string(SESSION_FILE_LIMIT - overhead + 1, 'a'));
  ASSERT_TRUE(save_session(s).has_value());
  EXPECT_EQ(fs::file_size(dir() / "20231114-221320.json"), SESSION_FILE_LIMIT + 1);
  const std::string why = "file is larger than 67108864 bytes";
  const auto back = load_session("20231114-221320");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), why);

  App app;
  // A resume by id that cannot read the file reports the loader's reason as an Error message.
  resume_command(app, std::string("20231114-221320"));
  EXPECT_EQ(app.messages, (std::vector<ChatMessage>{
                              {MessageKind::Error, "Session '20231114-221320' cannot be read: " + why}}));
}

// Without an id, resume looks at the five newest files. Exactly one readable file among them is
// restored at once; otherwise it lists them.
TEST_F(SessionTest, ResumeWithoutId) {
  App app;
  FakeClock clock;  // the conversation saved before a restore sorts below the 2024 files
  // No sessions folder at all.
  resume_command(app, std::nullopt);
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages.back(), (ChatMessage{MessageKind::Status, "No saved sessions found."}));

  // Unreadable files among the five newest are listed with the reason, a
  // good one below them is not.
  put("20230101-000000.json", serialize_session(sample("20230101-000000")));
  for (const char* name : {"20240101-000001.json", "20240101-000002.json", "20240101-000003.json",
                           "20240101-000004.json", "20240101-000005.json"})
    put(name, R"({"id":"x"})");
  fs::remove(dir() / "20240101-000003.json");
  // A FIFO at a session name must be reported without being opened for reading.
  ASSERT_EQ(::mkfifo((dir() / "20240101-000003.json").c_str(), 0600), 0);
  app.messages.clear();
  resume_command(app, std::nullopt);
  const std::string missing = "cannot be read: missing field `timestamp` at line 1 column 10\n";
  EXPECT_EQ(app.messages, (std::vector<ChatMessage>{{MessageKind::Status,
                                                     "Recent sessions:\n\n"
                                                     "  20240101-000005 | " + missing +
                                                     "  20240101-000004 | " + missing +
                                                     "  20240101-000003 | cannot be read: not a regular file\n"
                                                     "  20240101-000002 | " + missing +
                                                     "  20240101-000001 | " + missing +
                                                     "\nUse /resume <id> to restore a session."}}));

  // One readable file alone among the five newest: restored at once.
  for (const char* name : {"20230101-000000.json", "20240101-000001.json", "20240101-000002.json",
                           "20240101-000003.json", "20240101-000004.json", "20240101-000005.json"})
    fs::remove(dir() / name);
  Session s = sample("20240101-000005");
  s.messages = {{MessageKind::User, "q"}, {MessageKind::Assistant, "a"}};
  s.input_history = {"q"};
  s.total_input_tokens = 4;
  s.total_output_tokens = 5;
  s.total_thinking_tokens = 6;
  put("20240101-000005.json", serialize_session(s));
  // The messages on screen are replaced by the restored ones, and nothing is saved because talked
  // is false.
  app.messages = {{MessageKind::User, "current"}};
  app.context_tokens = 99;
  resume_command(app, std::nullopt, clock);
  EXPECT_EQ(app.messages,
            (std::vector<ChatMessage>{
                {MessageKind::User, "q"},
                {MessageKind::Assistant, "a"},
                {MessageKind::Status,
                 "Session 20240101-000005 restored (2 messages). Note: AI context was not restored — it starts fresh."}}));
  EXPECT_EQ(app.input_history, std::vector<std::string>{"q"});
  EXPECT_EQ(app.total_input_tokens, 4u);
  EXPECT_EQ(app.total_output_tokens, 5u);
  EXPECT_EQ(app.total_thinking_tokens, 6u);
  // context_tokens is not part of a session and keeps its value.
  EXPECT_EQ(app.context_tokens, 99u);

  // Several: one listing, newest first, at most five rows.
  Session other = sample("20240101-000004");
  other.timestamp = "2024-01-01 00:00:04";
  other.cwd = "/p";
  put("20240101-000004.json", serialize_session(other));
  app.messages.clear();
  resume_command(app, std::nullopt);
  ASSERT_EQ(app.messages.size(), 1u);
  // Each row reads "id | timestamp | cwd | N msgs", with no singular form, as in "1 msgs".
  EXPECT_EQ(app.messages[0], (ChatMessage{MessageKind::Status,
                                          "Recent sessions:\n\n"
                                          "  20240101-000005 | t | /w | 2 msgs\n"
                                          "  20240101-000004 | 2024-01-01 00:00:04 | /p | 1 msgs\n"
                                          "\nUse /resume <id> to restore a session."}));
}

// When talked is true, resume first saves the conversation on screen, under the clock's second. It
// then restores the old file, the only readable one in the folder before that save.
TEST_F(SessionTest, ResumeSavesTheConversationOnScreenFirst) {
  FakeClock clock;
  put("20240101-000000.json", serialize_session(sample("20240101-000000", "old")));
  App app;
  const std::vector<ChatMessage> current = {{MessageKind::User, "new question"}, {MessageKind::Assistant, "new answer"}};
  app.messages = current;
  app.talked = true;
  resume_command(app, std::nullopt, clock);
  EXPECT_EQ(app.messages.front(), (ChatMessage{MessageKind::User, "old"}));
  const auto kept = loaded("20231114-221320");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->messages, current);

  // Command replies alone are not worth a file.
  app.messages = {{MessageKind::User, "/help"}, {MessageKind::Assistant, "📖 Available Commands"}};
  app.talked = false;
  // With talked false, resume by id writes nothing, so the folder still holds just the two files.
  resume_command(app, std::string("20240101-000000"), clock);
  EXPECT_EQ(app.messages.front(), (ChatMessage{MessageKind::User, "old"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"20231114-221320.json", "20240101-000000.json"}));

  // A conversation that cannot be saved stays, and nothing is restored.
  fs::remove(dir() / "20231114-221320.json");  // one readable session again
  // The limit stays until the end of the test, covering both resumes below.
  FileSizeLimit limit(16);
  // Covers both forms of the command: without an id and with an id.
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("20240101-000000")}) {
    app.messages = current;
    app.talked = true;
    resume_command(app, id, clock);
    std::vector<ChatMessage> want = current;
    want.push_back({MessageKind::Error, "Failed to save session: Write error: " +
                                            (dir() / "20231114-221320.json").string() + ": File too large (os error 27)"});
    // A failed save keeps the messages on screen, appends the error and restores nothing.
    EXPECT_EQ(app.messages, want);
  }
}

// save_conversation reports whether it wrote a file.
TEST_F(SessionTest, OnlyAConversationIsSaved) {
  // What makes one is App::talked (the interface's tests say when it is set).
  FakeClock clock;
  put("20240101-000000.json", serialize_session(sample("20240101-000000", "old")));
  App app;
  app.messages = {{MessageKind::User, "/help"}, {MessageKind::Assistant, "help text"}};
  // Command output alone, with talked false, writes no file.
  EXPECT_EQ(save_conversation(app, clock), false);
  EXPECT_EQ(files().size(), 1u);

  // Resuming saves the conversation on screen; the restored one is saved
  // again only once its file has gone.
  app.talked = true;
  resume_command(app, std::string("20240101-000000"), clock);
  EXPECT_EQ(files().size(), 2u);
  // Restoring clears talked, so the restored conversation counts as already saved.
  EXPECT_FALSE(app.talked);
  // The restored session's file still exists, so nothing is written.
  EXPECT_EQ(save_conversation(app, clock), false);
  fs::remove(dir() / "20240101-000000.json");
  // With its file gone, the restored conversation is saved again, making two files with the one
  // written by the resume.
  EXPECT_EQ(save_conversation(app, clock), true);
  EXPECT_EQ(files().size(), 2u);
}

// A FIFO and a symlink to a character device are listed like other session files, but loading
// refuses them as not regular files. So it never blocks on the FIFO or reads endless data from
// /dev/zero.
TEST_F(SessionTest, SpecialFilesAmongTheSessionsNeverBlock) {
  put("20240101-000000.json", serialize_session(sample("20240101-000000", "good")));
  ASSERT_EQ(::mkfifo((dir() / "20240101-000001.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir() / "20240101-000002.json");
  const auto listed = list_sessions();
  ASSERT_EQ(listed.size(), 3u);
  // Listing is newest first, so the oldest id, the only readable one, is last.
  EXPECT_EQ(listed[2].id, "20240101-000000");
  for (const char* id : {"20240101-000001", "20240101-000002"}) {
    const auto r = load_session(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), "not a regular file");
  }
}

TEST_F(SessionTest, ResumeWithId) {
  App app;
  resume_command(app, std::string("20990101-000000"));
  // An id without a file gives "not found", which differs from the "cannot be read" message for a
  // file that exists.
  EXPECT_EQ(app.messages, (std::vector<ChatMessage>{{MessageKind::Error, "Session '20990101-000000' not found."}}));

  // Same number of entries as the current history: the restored ones replace them.
  put("20240101-000000.json", serialize_session(sample("20240101-000000", "restored")));
  resume_command(app, std::string("20240101-000000"));
  ASSERT_EQ(app.messages.size(), 2u);
  EXPECT_EQ(app.messages[0], (ChatMessage{MessageKind::User, "restored"}));
  // After the restored message comes a status line.
  EXPECT_EQ(app.messages[1].kind, MessageKind::Status);
}

}  // namespace
}  // namespace tw
