// A loopback stand-in for the Bot API: scripted replies per method, recorded
// requests, downloadable files, and a getUpdates that, once its script is
// used up, holds the poll open until the test releases it.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "telegram/bot.hpp"

namespace tw::test {

// Download requests are checked against this token, while API method calls only record the token
// in the path.
inline constexpr const char* kToken = "123456:SECRET-token";
// Chat id put into bot() and config(); it shows up as "chat_id":42 in sent bodies.
inline constexpr std::int64_t kChat = 42;

struct FakeReply {
  int status = 200;
  std::string body;
  // Served by a content provider that announces 100 bytes more than the body and then stops
  // writing.
  bool truncated = false;  // the connection closes before the announced length
};

struct SeenRequest {
  std::string verb;
  // The path segment between "/bot" and the method name, as sent.
  std::string token;
  std::string method;
  std::string body;
  std::string content_type;
};

class FakeBotApi {
 public:
  FakeBotApi() {
    auto method = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The same handler serves POST and GET. Group 1 is the token and group 2 the method name,
    // which handle uses as keys.
    fake_.server.Post(R"(/bot([^/]*)/(\w+))", method);
    fake_.server.Get(R"(/bot([^/]*)/(\w+))", method);
    fake_.server.Get(R"(/file/bot([^/]*)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = files_.find(req.matches[2].str());
      // A wrong token or an unregistered path gives 404 with no body.
      if (req.matches[1].str() != kToken || it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Routes are added before start, which returns the origin the clients are pointed at.
    origin_ = fake_.start();
  }
  ~FakeBotApi() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock before notify_all, so a getUpdates handler held in wait wakes and
      // returns before the server stops.
      stopping_ = true;
    }
    cv_.notify_all();
    fake_.stop();
  }

  const std::string& origin() const { return origin_; }
  TelegramBot bot() const {
    TelegramBot b;
    b.bot_token = kToken;
    b.chat_id = kChat;
    b.api_origin = origin_;
    return b;
  }
  TelegramConfig config() const { return TelegramConfig{kToken, kChat, true}; }

  void script(const std::string& method, FakeReply reply) {
    std::lock_guard lock(mu_);
    // Replies queue per method and are used first-in, first-out, one per request.
    scripts_[method].push_back(std::move(reply));
  }
  void ok(const std::string& method, const std::string& result) {
    // Wraps result in the success envelope, so tests give only the result JSON.
    script(method, {200, R"({"ok":true,"result":)" + result + "}"});
  }
  void file(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(bytes);
  }
  // Lets held polls (and every later one) answer with one message of the chat.
  void release_polls() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<SeenRequest> seen(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<SeenRequest> out;
    // Copies the matching requests in arrival order under the lock, since handlers record them on
    // server threads.
    for (const auto& r : seen_)
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::vector<std::string> bodies(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : seen(method)) out.push_back(r.body);
    return out;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    const std::string method = req.matches[2].str();
    seen_.push_back({req.method, req.matches[1].str(), method, req.body, req.get_header_value("Content-Type")});
    auto& queue = scripts_[method];
    // Reply used when the method's queue is empty. getUpdates, though, first waits for release or
    // shutdown.
    FakeReply reply{200, R"({"ok":true,"result":true})"};
    if (!queue.empty()) {
      reply = std::move(queue.front());
      queue.pop_front();
    } else if (method == "getUpdates") {
      cv_.wait(lock, [&] { return released_ || stopping_; });
      reply.body = R"({"ok":true,"result":[{"update_id":1000,"message":{"message_id":1,"chat":{"id":42},"text":"late"}}]})";
    }
    res.status = reply.status;
    if (reply.truncated) {
      res.set_content_provider(reply.body.size() + 100, "application/json",
                               [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size());
                                 // Returning false after the first write ends the response short
                                 // of the announced length, so the client sees the connection
                                 // close mid-body.
                                 return offset == 0;
                               });
      return;
    }
    res.set_content(reply.body, "application/json");
  }

  FakeServer fake_;
  std::string origin_;
  // Mutable so the const seen() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  // Queues are created on first use by operator[], including in handle for unscripted methods.
  std::map<std::string, std::deque<FakeReply>> scripts_;
  std::map<std::string, std::string> files_;
  std::vector<SeenRequest> seen_;
};

}  // namespace tw::test
