// The same DNS-ish UDP responder as bench-loop-udp, written directly on epoll:
// N threads, each with its own SO_REUSEPORT socket, reading until EAGAIN and
// answering each datagram (QR bit flipped) at once. The yardstick for the
// library's cost.
//
//   bench-epoll-udp [-a address] -p port -n threads
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Answers UDP datagrams on several threads until SIGINT or SIGTERM arrives. main binds the sockets
// first, then gives each one to a serve thread with its own epoll instance and buffer, and waits
// in sigwait. The threads share just the stop flag and the answer total: main sets the flag, joins
// the threads, and then closes the sockets and prints the total.
std::atomic<bool> stopping{false};
std::atomic<uint64_t> answered{0};

void serve(int fd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  // Edge-triggered: epoll reports new arrivals, not data left unread, so the loop below has to
  // drain the socket until EAGAIN before it waits again.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  unsigned char buf[4096];
  uint64_t n = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    struct epoll_event out;
    // The 100 ms timeout lets an idle thread get back to the stop check.
    int k = epoll_wait(ep, &out, 1, 100);
    if (k <= 0) continue;
    for (;;) {
      struct sockaddr_storage from;
      // recvfrom overwrites the length with the sender's address size, so it is reset for each
      // datagram.
      socklen_t fromlen = sizeof(from);
      ssize_t cc = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
      if (cc < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // one bad datagram never stops the listener
      }
      // A DNS header is 12 bytes; the test also guarantees that buf[2] came from this datagram.
      if (cc < 12) continue;
      buf[2] |= 0x80;
      (void)sendto(fd, buf, (size_t)cc, 0, (struct sockaddr *)&from, fromlen);
      n++;
    }
  }
  // Counted locally and added once at the end, which keeps the threads off a shared counter while
  // they serve.
  answered.fetch_add(n);
  close(ep);
}

void usage() {
  fprintf(stderr, "usage: bench-epoll-udp [-a address] -p port -n threads\n");
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  const char *address = "127.0.0.1";
  int port = 0, nthreads = 1, ch;
  while ((ch = getopt(argc, argv, "a:p:n:")) != -1) {
    switch (ch) {
      case 'a': address = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'n': nthreads = atoi(optarg); break;
      default: usage();
    }
  }
  if (port <= 0 || port > 65535 || nthreads < 1 || nthreads > 256) usage();
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before the threads start, because they inherit the mask; the signals then stay pending
  // for sigwait.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, address, &sin.sin_addr) != 1) usage();
  std::vector<int> fds;
  for (int i = 0; i < nthreads; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Needed on each socket before its bind, or the second bind to the same address and port would
    // fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
      perror("bench-epoll-udp: bind");
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<std::thread> threads;
  for (int fd : fds) threads.emplace_back(serve, fd);
  fprintf(stderr, "bench-epoll-udp: listening on %s#%d with %d threads\n", address, port, nthreads);
  int sig;
  sigwait(&sigs, &sig);
  stopping = true;
  for (auto &t : threads) t.join();
  for (int fd : fds) close(fd);
  fprintf(stderr, "bench-epoll-udp: %llu answers\n", (unsigned long long)answered.load());
  return 0;
}
