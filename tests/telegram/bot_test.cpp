/*
 * Tests the Telegram client: message splitting, MIME choice, strict parsing of update replies,
 * sending with its Markdown and rate-limit retries, token checks, file downloads and the send
 * tool. Every network test talks to a FakeBotApi on loopback: replies are scripted per API method
 * and used up in order, and each request is recorded so the test can read back what was posted.
 * The fixture points the home folder at a temporary directory, so saved configuration never leaves
 * the test.
 */
#include "telegram/bot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/text.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"
#include "telegram/fake_bot_api.hpp"

namespace tw {
namespace {

using test::FakeBotApi;
using test::kToken;

TEST(TelegramSplit, PiecesFitCutAtLineFeedsAndAreNeverBlank) {
  const std::string a4096(4096, 'a');
  const std::string a(100, 'a'), b5000(5000, 'b');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"empty", "", {}},
      {"short", "short", {5}},
      {"at the limit", a4096, {4096}},
      {"one byte over", a4096 + "a", {4096, 1}},
      {"line feed at the cut", a4096 + "\n", {4096}},
      {"cut at the last line feed", a + "\n" + b5000, {100, 4096, 904}},
      {"a line feed only at the start does not cut", "\n" + b5000, {4096, 905}},
      {"no line feed", std::string(10000, 'a'), {4096, 4096, 1808}},
      {"a character across the limit", std::string(4095, 'a') + "\xC3\xA9" + "b", {4095, 3}},
      {"no character boundary at all", std::string(5000, '\x80'), {4096, 904}},
      // A run of line feeds at a cut goes with it, however far it reaches.
      {"two line feeds at the cut", a + "\n\n" + b5000, {100, 4096, 904}},
      {"three line feeds across the limit", std::string(4095, 'a') + "\n\n\n" + b5000, {4095, 4096, 904}},
      {"a full line then line feeds", a4096 + std::string(5000, '\n') + "b", {4096, 1}},
      {"a full line then only line feeds", a4096 + std::string(5000, '\n'), {4096}},
      {"blank lines across the limit", a + "\n" + std::string(5000, ' ') + "\n" + std::string(10, 'b'), {100, 915}},
      {"a blank line before the cut", " \n" + b5000, {4096, 906}},
  };
  // The limit is 4096 bytes, and a cut prefers the last line feed that still leaves a non-blank
  // piece. For 100 "a", a line feed and 5000 "b", the first cut is after the 100 bytes and the
  // feed is dropped. The 5000 bytes with no feed are then cut hard into 4096 and 904. A blank
  // piece is dropped whole: with 5000 spaces between feeds, the first 4096 spaces vanish and 904
  // spaces, the feed and 10 "b" make the 915-byte piece.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = telegram::split_message(c.text);
    std::vector<std::size_t> sizes;
    // The pieces are the text in order, with only white space between them.
    std::size_t at = 0;
    for (std::string_view piece : pieces) {
      sizes.push_back(piece.size());
      EXPECT_FALSE(trim(piece).empty());
      // The offset comes from pointer arithmetic, so each piece must be a view into c.text itself,
      // not a copy.
      const std::size_t offset = static_cast<std::size_t>(piece.data() - c.text.data());
      ASSERT_GE(offset, at);
      EXPECT_TRUE(trim(std::string_view(c.text).substr(at, offset - at)).empty());
      at = offset + piece.size();
    }
    EXPECT_TRUE(trim(std::string_view(c.text).substr(at)).empty());
    EXPECT_EQ(sizes, c.sizes);
  }
}

// Only the lowercase endings listed here are known; "a.JPG" and unknown or missing endings fall
// back to the caller's type.
TEST(TelegramMime, FileEndingWinsOverFallback) {
  struct Case {
    const char* path;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"photos/file_1.jpg", "image/jpeg", "image/jpeg"},
      {"a.jpeg", "x/y", "image/jpeg"},
      {"a.png", "application/pdf", "image/png"},
      {"a.gif", "x/y", "image/gif"},
      {"a.webp", "x/y", "image/webp"},
      {"a.pdf", "text/plain", "application/pdf"},
      {"a.JPG", "application/octet-stream", "application/octet-stream"},
      {"a.txt", "text/plain", "text/plain"},
      {"noending", "image/jpeg", "image/jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(telegram::mime_type_for(c.path, c.fallback), c.want) << c.path;
}

TEST(TelegramReplies, RecordsFollowTheReadingRules) {
  // Extra keys anywhere are fine; a user without first_name, a photo size
  // without width or a message without chat spoils the whole reply.
  auto good = telegram::read_updates_reply(
      R"({"ok":true,"extra":1,"result":[{"update_id":9,"x":[],"message":{"message_id":1,"chat":{"id":-5,"type":"group"},)"
      R"("from":{"id":3,"first_name":"A","is_bot":false},"photo":[{"file_id":"f","width":1,"height":2,"file_size":7}],)"
      R"("document":{"file_id":"d","file_name":null},"caption":"c"}}]})");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->result->size(), 1u);
  const auto& m = *(*good->result)[0].message;
  EXPECT_EQ(m.chat.id, -5);
  EXPECT_EQ(m.photo->at(0).file_id, "f");
  EXPECT_FALSE(m.document->file_name);

  // Each text fails the strict reading: a missing required member, a duplicated "ok", a string
  // where a bool or number is expected, or no "ok" at all. All share the same error prefix.
  const char* bad[] = {
      R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":1}}]})",
      R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":1,"chat":{"id":1},"from":{"id":2}}}]})",
      R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":1,"chat":{"id":1},"photo":[{"file_id":"f","height":1}]}}]})",
      R"({"ok":true,"ok":true,"result":[]})",
      R"({"ok":"true"})",
      R"({"result":[]})",
      R"({"ok":true,"result":[{"update_id":"1"}]})",
  };
  for (const char* text : bad) {
    auto r = telegram::read_updates_reply(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("Failed to read JSON: ")) << r.error();
  }
  // A field of the wrong JSON kind is reported with the name of the record type it should have
  // filled.
  auto wrong = telegram::read_updates_reply(R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":1,"chat":7}}]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("struct Chat"), std::string::npos) << wrong.error();
}

class TelegramApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the home folder at home_, so save_telegram_config writes there. A new fake serves
    // each test.
    test::isolate_home(home_);
    api_ = std::make_unique<FakeBotApi>();
  }
  test::TempDir home_;
  std::unique_ptr<FakeBotApi> api_;
};

TEST_F(TelegramApi, SendMessageBodyAndSplitting) {
  ASSERT_TRUE(send_telegram_message(api_->bot(), "*hi*"));
  // Empty text posts nothing and still counts as success, so exactly one sendMessage is recorded.
  ASSERT_TRUE(send_telegram_message(api_->bot(), ""));  // nothing is sent
  auto seen = api_->seen("sendMessage");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].verb, "POST");
  EXPECT_EQ(seen[0].token, kToken);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"chat_id":42,"disable_web_page_preview":true,"parse_mode":"Markdown","text":"*hi*"})");

  // 10000 bytes with no line feed split into 4096, 4096 and 1808. Three more posts after the first
  // make four bodies.
  ASSERT_TRUE(send_telegram_message(api_->bot(), std::string(10000, 'x')));
  auto bodies = api_->bodies("sendMessage");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(Json::parse(bodies[3])["text"].get<std::string>().size(), 1808u);
}

TEST_F(TelegramApi, SendFailuresAndThePlainTextRetry) {
  const std::string entities = R"({"ok":false,"description":"Bad Request: can't parse entities: x"})";
  const std::string kTooMany =
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})";
  const std::string entities400 =
      R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities: Can't find end of the )"
      R"(entity starting at byte offset 3"})";
  // From the cases: a refusal whose description contains lowercase "parse" is posted once more
  // without parse_mode. Any other refusal ends the send with "Telegram API error: " and the
  // description. Bodies of 400, 401, 403 and 429 replies are read for their description, and the
  // token is masked as "***". A 500, or a 400 body that is unreadable or cut short, gives only the
  // status code. A 200 body that can't be read gives a parse error.
  struct Case {
    const char* name;
    std::vector<test::FakeReply> replies;
    std::string error;  // empty: success
    std::vector<bool> markdown;  // parse_mode present, per request made
  } cases[] = {
      {"entities then ok", {{200, entities}, {200, R"({"ok":true,"result":{}})"}}, "", {true, false}},
      {"parse then refused", {{200, R"({"ok":false,"description":"cannot parse"})"}, {200, R"({"ok":false,"description":"again"})"}},
       "Telegram API error: again", {true, false}},
      {"entities then refused without description", {{200, entities}, {200, R"({"ok":false})"}},
       "Telegram API error: ", {true, false}},
      {"other description", {{200, R"({"ok":false,"description":"chat not found"})"}}, "Telegram API error: chat not found", {true}},
      {"capital Parse", {{200, R"({"ok":false,"description":"Parse"})"}}, "Telegram API error: Parse", {true}},
      {"no description", {{200, R"({"ok":false})"}}, "Telegram API error: ", {true}},
      // The live service refuses Markdown it cannot parse with a 400 that says so in its body.
      {"400 entities then ok", {{400, entities400}, {200, R"({"ok":true,"result":{}})"}}, "", {true, false}},
      {"400 entities twice", {{400, entities400}, {400, entities400}},
       "Telegram API error: Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 3",
       {true, false}},
      {"400 other description", {{400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"}},
       "Telegram API error: Bad Request: chat not found", {true}},
      {"400 echoing the token", {{400, std::string(R"({"ok":false,"description":"bad )") + kToken + "\"}"}},
       "Telegram API error: bad ***", {true}},
      {"400 body unreadable", {{400, "<html>Bad Request</html>"}}, "Telegram send failed: status code 400", {true}},
      {"400 body cut short", {{400, entities400, true}}, "Telegram send failed: status code 400", {true}},
      // Every refusal says why in its body.
      {"403 blocked", {{403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})"}},
       "Telegram API error: Forbidden: bot was blocked by the user", {true}},
      {"401", {{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}},
       "Telegram API error: Unauthorized", {true}},
      {"429 with nobody to wait", {{429, kTooMany}}, "Telegram API error: Too Many Requests: retry after 3", {true}},
      {"500 body unread", {{500, R"({"ok":false,"description":"Internal Server Error: can't parse"})"}},
       "Telegram send failed: status code 500", {true}},
      {"entities then 500", {{200, entities}, {500, "{}"}}, "Telegram send failed: status code 500", {true, false}},
      {"not json", {{200, "<html>"}}, "Telegram parse error: Failed to read JSON: expected value at line 1 column 1", {true}},
      {"body cut short", {{200, R"({"ok":true})", true}},
       "Telegram parse error: Failed to read JSON: Network Error: the connection closed before the end of the body", {true}},
      {"ok missing", {{200, R"({"result":1})"}}, "Telegram parse error: Failed to read JSON: missing field `ok` at line 1 column 12", {true}},
  };
  // A fresh fake per case keeps the scripted replies and recorded bodies apart.
  for (const auto& c : cases) {
    FakeBotApi api;
    for (const auto& r : c.replies) api.script("sendMessage", r);
    auto sent = send_telegram_message(api.bot(), "*hi*");
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << c.name << ": " << sent.error();
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error(), c.error) << c.name;
    }
    // Records, per post, whether Markdown was asked for; the text must be the same on every post,
    // retry included.
    std::vector<bool> markdown;
    for (const auto& b : api.bodies("sendMessage")) {
      Json j = Json::parse(b);
      EXPECT_EQ(j["text"], "*hi*") << c.name;
      markdown.push_back(j.contains("parse_mode"));
    }
    EXPECT_EQ(markdown, c.markdown) << c.name;
  }
}

TEST_F(TelegramApi, RateRefusalsWaitAndPostTheSamePieceAgain) {
  // Builds a 429 whose parameters.retry_after asks the sender to wait the given number of seconds.
  const auto too_many = [](int after) {
    return test::FakeReply{429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after )" +
                                    std::to_string(after) + R"(","parameters":{"retry_after":)" + std::to_string(after) +
                                    "}}"};
  };
  const test::FakeReply ok{200, R"({"ok":true,"result":{}})"};
  const test::FakeReply entities{400, R"({"ok":false,"description":"Bad Request: can't parse entities"})"};
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<test::FakeReply> replies;
    // The second member passed to send_telegram_message is called with each wait, and returning
    // false gives up the post.
    bool give_up;  // the wait says the post is to be given up
    std::string error;  // empty: success
    std::vector<std::string> posted;  // the piece of each request, "1" to "3"
    std::vector<seconds> waits;
  } cases[] = {
      {"waits as asked, at most 30 s, at least 1 s",
       {ok, too_many(3), ok, too_many(100), too_many(0), ok}, false, "", {"1", "2", "2", "3", "3", "3"},
       {seconds(3), seconds(30), seconds(1)}},
      {"the plain resend is the one posted again", {entities, too_many(2), ok, ok, ok}, false, "",
       {"1", "1", "1", "2", "3"}, {seconds(2)}},
      {"given up", {too_many(3)}, true, "Telegram API error: Too Many Requests: retry after 3", {"1"}, {seconds(3)}},
      {"refused again and again",
       {too_many(1), too_many(1), too_many(1), too_many(1), too_many(1), too_many(1)}, false,
       "Telegram API error: Too Many Requests: retry after 1", {"1", "1", "1", "1", "1", "1"},
       std::vector<seconds>(MAX_RATE_RETRIES, seconds(1))},
      // The retries are counted for the whole text, not per piece.
      {"refusals spread over the pieces",
       {too_many(1), too_many(1), ok, too_many(1), too_many(1), too_many(1), ok, too_many(1)}, false,
       "Telegram API error: Too Many Requests: retry after 1", {"1", "1", "1", "2", "2", "2", "2", "3"},
       std::vector<seconds>(MAX_RATE_RETRIES, seconds(1))},
  };
  // Three pieces, told apart by their first byte.
  const std::string text = std::string(4096, '1') + std::string(4096, '2') + std::string(10, '3');
  // Worked from the first case: retry_after 3 is waited as 3 s, 100 is capped at 30 s and 0 is
  // raised to 1 s, and each refused piece is posted again. The retries are counted for the whole
  // text: in the last case piece 1 uses two and piece 2 three. The sixth refusal, on piece 3, then
  // ends the send without a wait. These cases expect the budget, MAX_RATE_RETRIES, to be five.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBotApi api;
    for (const auto& r : c.replies) api.script("sendMessage", r);
    std::vector<seconds> waits;
    auto sent = send_telegram_message(api.bot(), text, {{}, [&](seconds d) {
                                                          waits.push_back(d);
                                                          return !c.give_up;
                                                        }});
    EXPECT_EQ(sent ? "" : sent.error(), c.error);
    std::vector<std::string> posted;
    for (const auto& b : api.bodies("sendMessage")) posted.push_back(Json::parse(b)["text"].get<std::string>().substr(0, 1));
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(TelegramApi, AStoppedSendPostsNothingMore) {
  // Stopped after the first post: neither the second piece nor the first
  // one's retry goes out, whatever the wait would have said.
  const test::FakeReply ok{200, R"({"ok":true,"result":{}})"};
  // The stop check runs before each post, including a retry after a wait. When the wait itself
  // sets stopped, the retry is never posted.
  for (bool refuse_first : {false, true}) {
    SCOPED_TRACE(refuse_first);
    FakeBotApi api;
    api.script("sendMessage", refuse_first ? test::FakeReply{429, R"({"ok":false,"parameters":{"retry_after":1}})"} : ok);
    bool stopped = false;
    auto sent = send_telegram_message(api.bot(), std::string(4096, '1') + std::string(10, '2'),
                                      {[&] { return stopped; }, [&](std::chrono::seconds) {
                                         stopped = true;
                                         return true;
                                       }});
    if (!refuse_first) {
      EXPECT_TRUE(sent);
      // Not stopped: every piece went.
      EXPECT_EQ(api.bodies("sendMessage").size(), 2u);
      stopped = true;
      // Already stopped: nothing is posted, and the result is the stop error, not success.
      sent = send_telegram_message(api.bot(), "late", {[&] { return stopped; }, {}});
      EXPECT_EQ(api.bodies("sendMessage").size(), 2u);
    } else {
      EXPECT_EQ(api.bodies("sendMessage").size(), 1u);
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), SEND_STOPPED_TEXT);
  }
}

// The second piece is refused without retry_after, so it is not retried, and the third piece is
// never posted.
TEST_F(TelegramApi, FirstFailedPieceEndsTheSend) {
  api_->ok("sendMessage", "{}");
  api_->script("sendMessage", {200, R"({"ok":false,"description":"Too Many Requests"})"});
  auto sent = send_telegram_message(api_->bot(), std::string(10000, 'x'));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Telegram API error: Too Many Requests");
  EXPECT_EQ(api_->bodies("sendMessage").size(), 2u);
}

TEST_F(TelegramApi, NoTextCarriesTheToken) {
  TelegramBot bot = api_->bot();
  // A port with nobody listening makes both calls fail at the connection, and that error text must
  // not show the token.
  bot.api_origin = "http://127.0.0.1:" + std::to_string(test::unused_port());
  auto sent = send_telegram_message(bot, "hi");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Telegram send failed: ")) << sent.error();
  auto verified = verify_bot_token(bot);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().text.starts_with("Telegram verify failed: ")) << verified.error().text;
  // A reply that echoes the token is masked too.
  api_->script("sendMessage", {200, std::string(R"({"ok":false,"description":"bad bot )") + kToken + "\"}"});
  sent = send_telegram_message(api_->bot(), "hi");
  ASSERT_FALSE(sent);
  // Checks both error texts, the connection one and the masked reply one, for any trace of the
  // token.
  for (const std::string& text : {sent.error(), verified.error().text}) EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

TEST_F(TelegramApi, VerifyBotToken) {
  const std::string too_many =
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})";
  struct Case {
    test::FakeReply reply;
    std::string want;  // "@..." on success, else the error
    bool token_refused = false;
    std::optional<std::int64_t> retry_after = std::nullopt;
  } cases[] = {
      {{200, R"({"ok":true,"result":{"id":7,"first_name":"Tarn Bot","username":"tarn_bot"}})"}, "@Tarn Bot"},
      {{200, R"({"ok":true})"}, "No bot info returned"},
      // Only 401 and 404 say that the token is wrong.
      {{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}, "Invalid bot token: Unauthorized", true},
      {{404, R"({"ok":false,"error_code":404,"description":"Not Found"})"}, "Invalid bot token: Not Found", true},
      {{401, "<html>401</html>"}, "Invalid bot token: status code 401", true},
      {{404, R"({"ok":false})"}, "Invalid bot token: ", true},
      {{429, too_many}, "Telegram verify failed: Too Many Requests: retry after 7", false, 7},
      {{429, "<html>slow down</html>"}, "Telegram verify failed: status code 429"},
      {{403, R"({"ok":false,"error_code":403,"description":"Forbidden"})"}, "Telegram verify failed: Forbidden"},
      {{500, R"({"ok":false,"description":"Internal Server Error"})"}, "Telegram verify failed: status code 500"},
      {{200, R"({"ok":false,"description":"Unauthorized"})"}, "Telegram verify failed: Unauthorized"},
      {{200, R"({"ok":true,"result":{"id":7}})"},
       "Telegram parse error: Failed to read JSON: missing field `first_name` at line 1 column 28"},
  };
  // Each case scripts one getMe reply, which its own verify call uses up. Success gives "@"
  // followed by first_name, not username. Only 401 and 404 set token_refused, and a 429 passes its
  // retry_after on.
  for (const auto& c : cases) {
    api_->script("getMe", c.reply);
    auto got = verify_bot_token(api_->bot());
    EXPECT_EQ(got ? *got : got.error().text, c.want);
    if (!got) {
      EXPECT_EQ(got.error().token_refused, c.token_refused) << c.want;
      EXPECT_EQ(got.error().retry_after, c.retry_after) << c.want;
    }
  }
  // Every verify is a plain GET with no body.
  for (const auto& r : api_->seen("getMe")) {
    EXPECT_EQ(r.verb, "GET");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(TelegramApi, DownloadGivesBase64AndTheTypeUpToTwoMebibytes) {
  api_->ok("getFile", R"({"file_id":"a","file_path":"docs/r.png"})");
  api_->file("docs/r.png", "abc");
  auto got = download_telegram_file(api_->bot(), "a", "application/pdf");
  ASSERT_TRUE(got);
  // Base64 of "abc". The ".png" ending wins over the caller's fallback type.
  EXPECT_EQ(got->first, "YWJj");
  EXPECT_EQ(got->second, "image/png");
  EXPECT_EQ(api_->bodies("getFile").at(0), R"({"file_id":"a"})");

  const std::string limit(telegram::MAX_DOWNLOAD_BYTES, 'z');
  api_->ok("getFile", R"({"file_path":"big.bin"})");
  api_->file("big.bin", limit);
  got = download_telegram_file(api_->bot(), "b", "x/y");
  ASSERT_TRUE(got);
  // The limit is inclusive: a file of exactly MAX_DOWNLOAD_BYTES is returned, with base64 length
  // ceil(n / 3) * 4. One byte more below gives none.
  EXPECT_EQ(got->first.size(), (limit.size() + 2) / 3 * 4);
  EXPECT_EQ(got->second, "x/y");

  api_->ok("getFile", R"({"file_path":"bigger.bin"})");
  api_->file("bigger.bin", limit + "z");
  EXPECT_FALSE(download_telegram_file(api_->bot(), "c", "x/y"));

  // getFile refusals and a missing file all give none.
  api_->script("getFile", {200, R"({"ok":false,"description":"file is too big"})"});
  api_->script("getFile", {200, R"({"ok":true})"});
  api_->ok("getFile", R"({"file_id":"x"})");
  api_->ok("getFile", R"({"file_path":"missing.bin"})");
  // Four scripted getFile replies, used in order: refused, no result, no file_path, and a path the
  // fake does not serve (404).
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(download_telegram_file(api_->bot(), "d", "x/y")) << i;
}

TEST_F(TelegramApi, SendTelegramTool) {
  const std::string not_configured = "Telegram not configured. Use /telegram setup <bot_token> <chat_id> to configure.";
  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {Json{{"message", ""}}, "message is required"},
      {Json{{"message", 5}}, "message is required"},
      {Json(nullptr), "message is required"},
      {Json{{"message", "hi"}}, not_configured},
  };
  // The message must be a non-empty string. The last case fails because no configuration has been
  // saved in the fresh home.
  for (const auto& c : refused) EXPECT_EQ(tool_send_telegram(c.args, api_->origin()), (Json{{"error", c.error}}));

  // A saved but disabled configuration counts as not configured.
  TelegramConfig config = api_->config();
  config.enabled = false;
  ASSERT_TRUE(save_telegram_config(config));
  EXPECT_EQ(tool_send_telegram(Json{{"message", "hi"}}, api_->origin()), (Json{{"error", not_configured}}));

  ASSERT_TRUE(save_telegram_config(api_->config()));  // each call reads the file anew
  EXPECT_EQ(tool_send_telegram(Json{{"message", "hi"}}, api_->origin()),
            (Json{{"message", "Message sent to Telegram"}, {"success", true}}));
  // The send error passes through unchanged. Two posts in all: the earlier success and this 500.
  api_->script("sendMessage", {500, "{}"});
  EXPECT_EQ(tool_send_telegram(Json{{"message", "hi"}}, api_->origin()),
            (Json{{"error", "Telegram send failed: status code 500"}}));
  EXPECT_EQ(api_->bodies("sendMessage").size(), 2u);
}

TEST_F(TelegramApi, SendTelegramToolGivesUpTheRateWaitAtTheCancel) {
  ASSERT_TRUE(save_telegram_config(api_->config()));
  api_->script("sendMessage", {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 20",)"
                                    R"("parameters":{"retry_after":20}})"});
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Cancelled half a second into the 20 s the chat asks for.
  const auto cancelled = [&] { return Clock::now() - start > std::chrono::milliseconds(500); };
  EXPECT_EQ(tool_send_telegram(Json{{"message", "hi"}}, api_->origin(), cancelled),
            (Json{{"error", "Cancelled by the user"}}));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Gives any late retry time to arrive, then checks that only the first post was ever made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(api_->bodies("sendMessage").size(), 1u);
}

// A post the service never answers (a stalled link) ends at the cancel, not
// at the post's 10 s limit.
TEST_F(TelegramApi, SendTelegramToolEndsAPostInFlightAtTheCancel) {
  ASSERT_TRUE(save_telegram_config(api_->config()));
  // Accepts connections and never answers, so only the cancel can end the post.
  test::SilentServer stalled;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto cancelled = [&] { return Clock::now() - start > std::chrono::milliseconds(300); };
  EXPECT_EQ(tool_send_telegram(Json{{"message", "hi"}}, stalled.origin(), cancelled),
            (Json{{"error", "Cancelled by the user"}}));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tw
