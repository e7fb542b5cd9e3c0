// A trivial DNS-ish UDP responder on the base library: N worker loops, each with
// its own socket of one SO_REUSEPORT group (the first bound, the others dups) and
// one task that receives into a preallocated event, flips the QR bit and sends
// the datagram straight back with the immediate flag. It measures what the
// library's loops, tasks and sockets cost on the query path.
//
//   bench-loop-udp [-a address] -p port -n threads
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <umo/event.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/task.h>

namespace {

struct worker {
  umo_socket_t *sock = nullptr;
  umo_task_t *task = nullptr;
  umo_socketevent_t *recvev = nullptr;
  umo_socketevent_t *sendev = nullptr;
  bool sendbusy = false;  // sendev is out with a send that had to wait
  unsigned char buf[4096];
  std::atomic<uint64_t> answered{0};
};

umo_mem_t *mctx;

void recv_done(umo_task_t *task, umo_event_t *event);

void arm(worker *w) {
  umo_region_t r = {w->buf, sizeof(w->buf)};
  umo_result_t result = umo_socket_recv2(w->sock, &r, 0, w->task, w->recvev, 0);
  if (result != UMO_R_SUCCESS) fprintf(stderr, "recv2: %s\n", umo_result_totext(result));
}

void send_done(umo_task_t *, umo_event_t *event) {
  worker *w = static_cast<worker *>(event->ev_arg);
  w->sendbusy = false;
}

void spare_send_done(umo_task_t *, umo_event_t *event) { umo_event_free(&event); }

void recv_done(umo_task_t *task, umo_event_t *event) {
  worker *w = static_cast<worker *>(event->ev_arg);
  umo_socketevent_t *ev = reinterpret_cast<umo_socketevent_t *>(event);
  if (ev->result == UMO_R_CANCELED) return;  // shutting down
  if (ev->result == UMO_R_SUCCESS && ev->n >= 12) {
    w->buf[2] |= 0x80;  // QR: this is a response
    umo_region_t r = {w->buf, ev->n};
    if (!w->sendbusy) {
      umo_result_t result = umo_socket_sendto2(w->sock, &r, task, &ev->address, nullptr, w->sendev,
                                               UMO_SOCKFLAG_IMMEDIATE);
      if (result == UMO_R_INPROGRESS) w->sendbusy = true;
    } else {
      (void)umo_socket_sendto(w->sock, &r, task, spare_send_done, w, &ev->address, nullptr);
    }
    w->answered.fetch_add(1, std::memory_order_relaxed);
  }
  arm(w);
}

void usage() {
  fprintf(stderr, "usage: bench-loop-udp [-a address] -p port -n threads\n");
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

  // The loops inherit this mask; the main thread takes the signals with sigwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  umo_taskmgr_t *taskmgr = nullptr;
  umo_socketmgr_t *sockmgr = nullptr;
  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS ||
      umo_taskmgr_create(mctx, (unsigned)nthreads, 0, &taskmgr) != UMO_R_SUCCESS ||
      umo_socketmgr_create(mctx, &sockmgr) != UMO_R_SUCCESS) {
    fprintf(stderr, "bench-loop-udp: set-up failed\n");
    return 1;
  }

  umo_sockaddr_t addr;
  struct in_addr in;
  if (inet_pton(AF_INET, address, &in) != 1) usage();
  umo_sockaddr_fromin(&addr, &in, (in_port_t)port);

  std::vector<worker *> workers;
  for (int i = 0; i < nthreads; i++) {
    worker *w = new worker;
    umo_result_t result;
    if (i == 0) {
      result = umo_socket_create(sockmgr, PF_INET, umo_sockettype_udp, &w->sock);
      if (result == UMO_R_SUCCESS) result = umo_socket_bind(w->sock, &addr, UMO_SOCKET_REUSEADDRESS);
    } else {
      result = umo_socket_dup(workers[0]->sock, &w->sock);
    }
    if (result == UMO_R_SUCCESS) result = umo_task_create(taskmgr, 0, &w->task);
    if (result != UMO_R_SUCCESS) {
      fprintf(stderr, "bench-loop-udp: socket %d: %s\n", i, umo_result_totext(result));
      return 1;
    }
    umo_task_setname(w->task, "responder", w);
    w->recvev = umo_socket_socketevent(mctx, w, UMO_SOCKEVENT_RECVDONE, recv_done, w);
    w->sendev = umo_socket_socketevent(mctx, w, UMO_SOCKEVENT_SENDDONE, send_done, w);
    workers.push_back(w);
  }
  // Tasks go to the loops in turn; each socket belongs to the loop of the task
  // that reads it first.
  for (worker *w : workers) arm(w);
  fprintf(stderr, "bench-loop-udp: listening on %s#%d with %d loops\n", address, port, nthreads);

  int sig;
  sigwait(&sigs, &sig);

  uint64_t total = 0;
  for (worker *w : workers) {
    umo_socket_cancel(w->sock, w->task, UMO_SOCKCANCEL_ALL);
    total += w->answered.load();
  }
  for (worker *w : workers) {
    umo_socket_detach(&w->sock);
    umo_task_detach(&w->task);
  }
  umo_taskmgr_destroy(&taskmgr);
  umo_socketmgr_destroy(&sockmgr);
  for (worker *w : workers) {
    umo_event_t *e = &w->recvev->ev;
    umo_event_free(&e);
    e = &w->sendev->ev;
    umo_event_free(&e);
    delete w;
  }
  umo_mem_destroy(&mctx);
  fprintf(stderr, "bench-loop-udp: %llu answers\n", (unsigned long long)total);
  return 0;
}
