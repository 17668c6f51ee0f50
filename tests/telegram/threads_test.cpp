/*
 * Drives the Telegram poller and sender against FakeBotApi, which replays scripted replies per
 * method and records each request body. The poller runs on its own thread through PollerRun and
 * turns messages of the configured chat into inbox texts, while FakeClock records every pause it
 * takes. Tests then read the getUpdates bodies to see which offsets were confirmed and the getFile
 * bodies to see which files were fetched. Sender tests queue texts, close the outbox and run
 * run_telegram_sender on the test thread, or on a helper thread for deadline cases. They then read
 * the posted texts and what came back on the inbox.
 */
#include <gtest/gtest.h>

#include <thread>

#include "telegram/bot.hpp"
#include "telegram/fake_bot_api.hpp"

namespace tw {
namespace {

using test::FakeBotApi;
using namespace std::chrono_literals;

// The opening poll carries no offset, so nothing is confirmed yet.
const std::string kFirstPoll = R"({"allowed_updates":["message"],"timeout":10})";
// The offset is the last taken update id plus one: poll_after(16) yields offset 17, which confirms
// every update up to 16.
std::string poll_after(int id) {
  return R"({"allowed_updates":["message"],"offset":)" + std::to_string(id + 1) + R"(,"timeout":10})";
}

// Runs the poller on its own thread; collect() takes n texts from the inbox,
// finish() closes the inbox and lets the poller end on its next delivery.
class PollerRun {
 public:
  // clock is captured by reference, so it must outlive this object; every test declares it before
  // the run.
  PollerRun(FakeBotApi& api, Clock& clock) : api_(api) {
    auto [tx, rx] = make_channel<std::string>();
    inbox_ = std::move(rx);
    thread_ = std::thread([bot = api.bot(), tx = std::move(tx), &clock]() mutable {
      poll_telegram_updates(std::move(bot), std::move(tx), clock);
    });
  }
  // Joining here means that a failed ASSERT, which returns early, never destroys a joinable
  // std::thread, which would call std::terminate.
  ~PollerRun() { finish(); }
  // Gives up after 60 s without a text and returns what it has, so a missing text fails the
  // comparison instead of hanging the test.
  std::vector<std::string> collect(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto t = inbox_.recv_timeout(60s);
      if (!t) break;
      out.push_back(std::move(*t));
    }
    return out;
  }
  void finish() {
    // The joinable check lets finish run twice, once from the test and once from the destructor.
    if (!thread_.joinable()) return;
    // The inbox is dropped before the fake's held polls are released, so the poller's next
    // delivery finds no receiver and it ends instead of polling again.
    inbox_ = Receiver<std::string>();
    api_.release_polls();
    thread_.join();
  }

 private:
  FakeBotApi& api_;
  Receiver<std::string> inbox_;
  std::thread thread_;
};

// An empty message leaves out the message field, giving an update the poller must skip yet still
// confirm.
std::string update(int id, const std::string& message) {
  return R"({"update_id":)" + std::to_string(id) + (message.empty() ? "" : R"(,"message":)" + message) + "}";
}
// The chat defaults to test::kChat; any other id gives a message the poller must ignore.
std::string msg(const std::string& fields, std::int64_t chat = test::kChat) {
  return R"({"message_id":1,"chat":{"id":)" + std::to_string(chat) + "}" + (fields.empty() ? "" : "," + fields) + "}";
}

TEST(TelegramPoller, MessagesOfTheChatBecomeInboxTexts) {
  FakeBotApi api;
  FakeClock clock;
  api.file("photos/big.jpg", "abc");
  api.file("docs/blob.xyz", "hello");
  api.file("docs/r.png", "png");
  // getFile answers in the order the downloads happen.
  api.ok("getFile", R"({"file_path":"photos/big.jpg"})");
  // The second and third getFile replies fail in two ways, ok false and then HTTP 400. Update 5, a
  // captionless photo, is then dropped, while update 6 keeps its caption without data.
  api.script("getFile", {200, R"({"ok":false,"description":"gone"})"});
  api.script("getFile", {400, "{}"});
  api.ok("getFile", R"({"file_path":"docs/blob.xyz"})");
  api.ok("getFile", R"({"file_path":"docs/r.png"})");
  api.ok("getFile", R"({"file_path":"photos/big.jpg"})");
  // The fake serves no file at missing, so updates 13 and 14 get no data: 13, with no caption,
  // yields nothing, and 14 keeps its caption.
  api.ok("getFile", R"({"file_path":"missing"})");
  api.ok("getFile", R"({"file_path":"missing"})");
  const std::string batch = "[" +
      update(1, msg(R"("text":"from elsewhere")", 99)) + "," +
      update(2, "") + "," +
      update(3, msg(R"("text":"hello","from":{"id":5,"first_name":"U"})")) + "," +
      update(4, msg(R"("caption":"look","photo":[{"file_id":"small","width":1,"height":1},{"file_id":"big","width":9,"height":9}])")) + "," +
      update(5, msg(R"("photo":[{"file_id":"p","width":1,"height":1}])")) + "," +
      update(6, msg(R"("caption":"cap","photo":[{"file_id":"p","width":1,"height":1}])")) + "," +
      update(7, msg(R"("document":{"file_id":"d1"})")) + "," +
      update(8, msg(R"("caption":"report","document":{"file_id":"d2","file_name":"r.pdf","mime_type":"application/pdf"})")) + "," +
      update(9, msg(R"("caption":"lonely")")) + "," +
      update(10, msg(R"("text":"")")) + "," +
      update(11, msg(R"("photo":[],"text":"no sizes")")) + "," +
      update(12, msg(R"("caption":"","photo":[{"file_id":"big","width":9,"height":9}])")) + "," +
      update(13, msg(R"("document":{"file_id":"d3"})")) + "," +
      update(14, msg(R"("caption":"c","document":{"file_id":"d4","file_name":"n.txt"})")) + "," +
      update(15, msg(R"("text":"also elsewhere")", -7)) + "," +
      update(16, "") + "]";
  api.ok("getUpdates", batch);

  PollerRun run(api, clock);
  // Update 4 fetches its largest size, big, and the jpg path gives image/jpeg. Update 8 takes its
  // type from the served path r.png, not its pdf mime_type. An unnamed document is called
  // document. Caption-only, empty-text and other-chat updates give no text. An empty photo list
  // falls back to the text, and an empty caption becomes [Photo attached].
  const std::vector<std::string> want = {
      "hello",
      "[Photo] look\n[data:image/jpeg:YWJj]",
      "[Photo] cap",
      "[Document: document]\n[data:application/octet-stream:aGVsbG8=]",
      "[Document: r.pdf] report\n[data:image/png:cG5n]",
      "no sizes",
      "[Photo attached]\n[data:image/jpeg:YWJj]",
      "[Document: n.txt] c",
  };
  EXPECT_EQ(run.collect(want.size()), want);
  run.finish();

  auto polls = api.bodies("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0], kFirstPoll);
  EXPECT_EQ(polls[1], poll_after(16));  // skipped updates are taken too
  // One getFile per media message, in update order; update 11's empty photo list asks for none.
  EXPECT_EQ(api.bodies("getFile"),
            (std::vector<std::string>{R"({"file_id":"big"})", R"({"file_id":"p"})", R"({"file_id":"p"})", R"({"file_id":"d1"})",
                                      R"({"file_id":"d2"})", R"({"file_id":"big"})", R"({"file_id":"d3"})", R"({"file_id":"d4"})"}));
  EXPECT_TRUE(clock.sleeps().empty());  // a successful poll is followed at once by the next
}

// The poll replies come in this order: a good batch, then a batch whose update 5 has no chat, then
// another rejected batch, three failed calls, an empty result and a good batch. The five failures
// deliver nothing and keep the offset at 4, so lost never reaches the inbox. The empty batch keeps
// the offset too.
TEST(TelegramPoller, FailedPollsPauseAndKeepTheOffset) {
  FakeBotApi api;
  FakeClock clock;
  api.ok("getUpdates", "[" + update(3, msg(R"("text":"first")")) + "]");
  api.ok("getUpdates", "[" + update(4, msg(R"("text":"lost")")) + "," + update(5, R"({"message_id":2})") + "]");
  api.ok("getUpdates", "[" + update(4, msg(R"("text":"lost","from":{"id":1}})")) + "]");
  api.script("getUpdates", {200, R"({"ok":false,"description":"Conflict"})"});
  api.script("getUpdates", {502, "{}"});
  api.script("getUpdates", {200, "not json"});
  api.script("getUpdates", {200, R"({"ok":true})"});  // no result: an empty batch
  api.ok("getUpdates", "[" + update(6, msg(R"("text":"second")")) + "]");

  PollerRun run(api, clock);
  EXPECT_EQ(run.collect(2), (std::vector<std::string>{"first", "second"}));
  run.finish();

  auto polls = api.bodies("getUpdates");
  ASSERT_GE(polls.size(), 9u);
  EXPECT_EQ(polls[0], kFirstPoll);
  // Polls 1 to 7 answer the seven replies after the first, all still confirming only update 3.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(polls[i], poll_after(3)) << i;
  EXPECT_EQ(polls[8], poll_after(6));
  // One 5 s pause after each of the five failures; none after the empty batch.
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>(5, 5s));
}

TEST(TelegramPoller, EndsWhenTheInboxIsGone) {
  FakeBotApi api;
  FakeClock clock;
  PollerRun run(api, clock);
  // The first poll is held open; the inbox closes before its reply arrives.
  run.finish();
  // The batch that could not be delivered is never confirmed by a later poll.
  auto polls = api.bodies("getUpdates");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0], kFirstPoll);
}

// The second post's failure goes to the inbox prefixed TELEGRAM_ERR: and sending goes on; the
// empty text is never posted. Once the closed outbox is drained, the sender returns and drops its
// inbox sender, so the second receive reports Disconnected.
TEST(TelegramSender, SendsEveryQueuedTextThenEnds) {
  FakeBotApi api;
  api.ok("sendMessage", "{}");
  api.script("sendMessage", {200, R"({"ok":false,"description":"chat not found"})"});
  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [in_tx, in_rx] = make_channel<std::string>();
  for (const char* text : {"one", "two", "", "three"}) out_tx.send(text);
  out_tx = Sender<std::string>();  // the interface is gone; queued texts still go out

  run_telegram_sender(api.config(), std::move(out_rx), std::move(in_tx), std::make_shared<SenderDeadline>(), api.origin());

  std::vector<std::string> texts;
  for (const auto& b : api.bodies("sendMessage")) texts.push_back(Json::parse(b)["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(in_rx.try_recv(), "TELEGRAM_ERR:Telegram API error: chat not found");
  EXPECT_EQ(in_rx.try_recv().error(), RecvError::Disconnected);
}

// Builds a 429 reply whose parameters.retry_after carries the wait in seconds, in the shape the
// Bot API uses.
test::FakeReply too_many(int after) {
  return {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after )" + std::to_string(after) +
                   R"(","parameters":{"retry_after":)" + std::to_string(after) + "}}"};
}

std::vector<std::string> posted_texts(const FakeBotApi& api) {
  std::vector<std::string> texts;
  for (const auto& b : api.bodies("sendMessage")) texts.push_back(Json::parse(b)["text"]);
  return texts;
}

// Seven replies for five texts: two and four are each refused once with a one-second wait, then
// posted again before the next text, and no error reaches the inbox.
TEST(TelegramSender, ARateLimitedChatGetsEveryPostInOrder) {
  FakeBotApi api;
  const test::FakeReply ok{200, R"({"ok":true,"result":{}})"};
  for (const auto& r : {ok, too_many(1), ok, ok, too_many(1), ok, ok}) api.script("sendMessage", r);
  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [in_tx, in_rx] = make_channel<std::string>();
  for (const char* text : {"one", "two", "three", "four", "five"}) out_tx.send(text);
  out_tx = Sender<std::string>();

  run_telegram_sender(api.config(), std::move(out_rx), std::move(in_tx), std::make_shared<SenderDeadline>(), api.origin());

  // Each refused post went again, before the next one; nothing failed.
  EXPECT_EQ(posted_texts(api), (std::vector<std::string>{"one", "two", "two", "three", "four", "four", "five"}));
  EXPECT_EQ(in_rx.try_recv().error(), RecvError::Disconnected);
}

TEST(TelegramSender, TheDeadlineEndsAWaitAtOnceAndNothingIsPostedAfterIt) {
  // The chat asks for 30 s: a deadline sooner than that, or one moved to now
  // (the user skips the posts), ends the sender at once, and the posts
  // still queued are not sent.
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_after;  // from when the sender waits
  } cases[] = {{"a wait that would pass the deadline", 10s}, {"posts skipped", 0ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBotApi api;
    api.script("sendMessage", too_many(30));
    auto [out_tx, out_rx] = make_channel<std::string>();
    auto [in_tx, in_rx] = make_channel<std::string>();
    out_tx.send("first");
    out_tx.send("second");
    auto deadline = std::make_shared<SenderDeadline>();
    auto [done_tx, done_rx] = make_channel<Signal>();
    std::thread sender([&, rx = std::move(out_rx), tx = std::move(in_tx), done = std::move(done_tx)]() mutable {
      run_telegram_sender(api.config(), std::move(rx), std::move(tx), deadline, api.origin());
      // Dropping the done sender is how the thread signals that run_telegram_sender returned.
      done = Sender<Signal>();
    });
    // Waits up to 5 s (500 × 10 ms) for the first post, so the deadline is set while the sender
    // waits out the 30 s.
    for (int i = 0; i < 500 && api.bodies("sendMessage").empty(); ++i) std::this_thread::sleep_for(10ms);
    // A 10 s deadline falls before the 30 s wait would end; 0 ms moves it to now.
    deadline->set(Clock::now() + c.deadline_after);
    const auto set_at = Clock::now();
    EXPECT_EQ(done_rx.recv_timeout(20s).error(), RecvError::Disconnected);
    // Ending within 5 s, far short of 30 s, shows the wait was cut rather than served.
    EXPECT_LT(Clock::now() - set_at, 5s);
    sender.join();
    // first is not retried, and second is never posted.
    EXPECT_EQ(posted_texts(api), std::vector<std::string>{"first"});
    EXPECT_TRUE(deadline->over());
  }

  // Once the deadline has passed, texts still queued are not posted.
  FakeBotApi api;
  auto [out_tx, out_rx] = make_channel<std::string>();
  auto [in_tx, in_rx] = make_channel<std::string>();
  out_tx.send("late");
  out_tx = Sender<std::string>();
  auto deadline = std::make_shared<SenderDeadline>();
  // The deadline is already reached before the sender starts.
  deadline->set(Clock::now());
  run_telegram_sender(api.config(), std::move(out_rx), std::move(in_tx), deadline, api.origin());
  EXPECT_TRUE(api.bodies("sendMessage").empty());
}

// A 500 reply is a failure whose report has nowhere to go, since the inbox receiver is gone, yet
// the sender still posts after. With enabled false it builds no bot and returns at once, even
// though the outbox sender stays open.
TEST(TelegramSender, GoesOnWhenTheInboxIsGoneAndStopsWithoutABot) {
  FakeBotApi api;
  api.script("sendMessage", {500, "{}"});
  {
    auto [out_tx, out_rx] = make_channel<std::string>();
    auto [in_tx, in_rx] = make_channel<std::string>();
    in_rx = Receiver<std::string>();
    out_tx.send("fails");
    out_tx.send("after");
    out_tx = Sender<std::string>();
    run_telegram_sender(api.config(), std::move(out_rx), std::move(in_tx), std::make_shared<SenderDeadline>(), api.origin());
    EXPECT_EQ(api.bodies("sendMessage").size(), 2u);
  }
  {
    auto [out_tx, out_rx] = make_channel<std::string>();
    auto [in_tx, in_rx] = make_channel<std::string>();
    out_tx.send("never");  // the sender holds no bot and returns at once, outbox still open
    TelegramConfig off = api.config();
    off.enabled = false;
    run_telegram_sender(off, std::move(out_rx), std::move(in_tx), std::make_shared<SenderDeadline>(), api.origin());
    // The fake is shared, so a count still at two means nothing was posted.
    EXPECT_EQ(api.bodies("sendMessage").size(), 2u);
  }
}

}  // namespace
}  // namespace tw
