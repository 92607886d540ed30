// Bare TCP connects to a loopback port at a steady rate, from a list of source addresses
// in turn, each left open and silent (the newest --keep of them) until SIGTERM or the
// time given. Prints "made N failed F seconds S" at the end, then how the failed ones
// failed: at once (no socket, no port, refused), with an error later, or not completed
// within 5 s (a full listen queue drops the handshake).
//
//   connectflood --port P --rate R --sources 127.0.0.2,127.0.0.3 [--keep K] [--seconds S]
//
// Non-blocking connects on one epoll: a Python loop of blocking connects cannot keep a
// few thousand a second.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void onTerm(int) { stopping = 1; }

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point since;
};

void usage() {
  std::fprintf(stderr, "usage: connectflood --port P --rate R --sources A,B,... [--keep K] [--seconds S]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double rate = 0, seconds = 0;
  size_t keep = 3000;
  std::vector<sockaddr_in> sources;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") {
      port = std::atoi(v.c_str());
    } else if (k == "--rate") {
      rate = std::atof(v.c_str());
    } else if (k == "--keep") {
      keep = static_cast<size_t>(std::atol(v.c_str()));
    } else if (k == "--seconds") {
      seconds = std::atof(v.c_str());
    } else if (k == "--sources") {
      size_t at = 0;
      while (at <= v.size()) {
        const size_t comma = v.find(',', at);
        const std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::inet_pton(AF_INET, one.c_str(), &a.sin_addr) != 1) usage();
        sources.push_back(a);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else {
      usage();
    }
  }
  if (port <= 0 || port > 65535 || rate <= 0 || sources.empty()) usage();

  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return 1;
  std::unordered_map<int, Pending> pending;
  std::deque<int> held;
  unsigned long long made = 0, failed = 0, started = 0, atOnce = 0, overdue = 0;
  const auto t0 = Clock::now();
  const auto connectTimeout = std::chrono::seconds(5);
  epoll_event events[256];
  auto lastSweep = t0;

  auto fail = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    ++failed;
  };
  auto failAtOnce = [&](int fd) {
    if (fd >= 0) ::close(fd);
    ++failed;
    ++atOnce;
  };

  while (!stopping) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    if (seconds > 0 && elapsed >= seconds) break;
    // Catch up to the rate, a burst at most, so that a stall is not made up all at once.
    const auto due = static_cast<unsigned long long>(elapsed * rate);
    for (int burst = 0; started < due && burst < 64; ++burst, ++started) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        failAtOnce(-1);
        continue;
      }
      const int one = 1;
      // The port is picked at connect, per destination: 28,000 a source address are not
      // enough for a long flood when bind() has to find one free for every peer.
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      const sockaddr_in& from = sources[started % sources.size()];
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        failAtOnce(fd);
        continue;
      }
      const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (r == 0) {
        ++made;
        held.push_back(fd);
        continue;
      }
      if (errno != EINPROGRESS) {
        failAtOnce(fd);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        failAtOnce(fd);
        continue;
      }
      pending[fd] = Pending{now};
    }
    while (held.size() > keep) {
      ::close(held.front());
      held.pop_front();
    }
    const int n = ::epoll_wait(ep, events, 256, 1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (!pending.erase(fd)) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        fail(fd);
        continue;
      }
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      ++made;
      held.push_back(fd);
    }
    // A connect the listener's full backlog keeps waiting past the time-out fails.
    if (Clock::now() - lastSweep > std::chrono::milliseconds(100)) {
      lastSweep = Clock::now();
      const auto late = lastSweep - connectTimeout;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.since < late) {
          const int fd = it->first;
          it = pending.erase(it);
          fail(fd);
          ++overdue;
        } else {
          ++it;
        }
      }
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& p : pending) ::close(p.first);
  failed += pending.size();
  for (int fd : held) ::close(fd);
  ::close(ep);
  std::printf("made %llu failed %llu seconds %.2f at-once %llu error %llu late %llu\n", made, failed, took, atOnce,
              failed - atOnce - overdue - pending.size(), overdue + pending.size());
  return 0;
}
