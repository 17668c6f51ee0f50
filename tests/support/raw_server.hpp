// A loopback listener that answers each connection with fixed bytes, whatever
// was asked: for replies no HTTP server library would send.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace tw::test {

// A listening socket on a free port of host; throws when there is none.
inline int listen_on(const std::string& host, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

class RawServer {
 public:
  // web_fetch refuses "127.0.0.1" by its text, so 127.0.0.2 is the default.
  explicit RawServer(std::string reply, std::string host = "127.0.0.2") : reply_(std::move(reply)), host_(host) {
    fd_ = listen_on(host_, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, std::size_t(n));
        }
        (void)!::write(c, reply_.data(), reply_.size());
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  std::string reply_;
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that takes connections (the kernel completes them) and
// never reads or answers a byte: a server that has stalled.
class SilentServer {
 public:
  explicit SilentServer(std::string host = "127.0.0.2") : host_(std::move(host)) {
    fd_ = listen_on(host_, port_);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tw::test
