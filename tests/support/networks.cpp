/*
 * Moves the process into fresh network and mount namespaces where the only name server is a bound
 * UDP socket that nobody reads. Lookups therefore hang until the resolver gives up.
 */
#include "support/networks.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tw::test {

std::string enter_network_with_a_silent_name_server() {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
  // Private propagation keeps the later bind mount over /etc/resolv.conf inside this namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("make / private");

  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) return failed("read the loopback flags");
  lo.ifr_flags = short(lo.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) return failed("bring loopback up");
  // The questions queue up on this socket, which stays open for the process.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind port 53");

  char dir[] = "/tmp/tw-resolv-XXXXXX";
  if (!::mkdtemp(dir)) return failed("mkdtemp");
  const std::string conf = std::string(dir) + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  // The file in the fresh temporary folder is bind-mounted over the real one, which is left
  // untouched outside this namespace.
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return failed("bind resolv.conf");
  return {};
}

}  // namespace tw::test
