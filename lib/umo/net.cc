// Network facility probes and family switches. Each probe runs once (the answer
// cannot change while the process runs) and is then read without a lock.
#include <umo/net.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <umo/result.h>

namespace {

// Switches that probed() checks on top of the stored probe result. They never alter that result,
// so enabling a family again brings back what the kernel reported.
std::atomic<bool> ipv4_disabled{false};
std::atomic<bool> ipv6_disabled{false};

std::once_flag probe_once;
// Written only by probe_all(). They need no atomics because std::call_once in probed() makes the
// writes visible to each thread that reads them afterwards.
umo_result_t ipv4_result, ipv6_result, ipv6only_result, ipv6pktinfo_result, unix_result;

umo_result_t try_socket(int pf, int type) {
  int fd = socket(pf, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // These codes mean the kernel lacks the family or socket type; other failures, such as having
    // no free descriptors, say nothing about support and become UMO_R_UNEXPECTED.
    return (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == EINVAL)
               ? UMO_R_NOTIMPLEMENTED
               : UMO_R_UNEXPECTED;
  }
  close(fd);
  return UMO_R_SUCCESS;
}

// Binds to ::1 as well, because a kernel may hand out IPv6 sockets while no IPv6 address is
// configured. Port 0 lets the kernel choose, so the probe cannot clash with a port in use.
umo_result_t try_ipv6() {
  int fd = socket(PF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return UMO_R_NOTIMPLEMENTED;
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  umo_result_t r = bind(fd, (struct sockaddr *)&sin6, sizeof(sin6)) == 0 ? UMO_R_SUCCESS
                                                                        : UMO_R_NOTIMPLEMENTED;
  close(fd);
  return r;
}

// IPV6_V6ONLY must be accepted on both UDP and TCP sockets to count as supported; the first
// refusal ends the loop.
umo_result_t try_ipv6opt(int opt) {
  int on = 1;
  umo_result_t r = UMO_R_NOTIMPLEMENTED;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(PF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return UMO_R_NOTIMPLEMENTED;
    r = setsockopt(fd, IPPROTO_IPV6, opt, &on, sizeof(on)) == 0 ? UMO_R_SUCCESS
                                                                : UMO_R_NOTIMPLEMENTED;
    close(fd);
    // Packet information matters for UDP only.
    if (r != UMO_R_SUCCESS || opt == IPV6_RECVPKTINFO) break;
  }
  return r;
}

void probe_all() {
  ipv4_result = try_socket(PF_INET, SOCK_DGRAM);
  ipv6_result = try_ipv6();
  // Needs ipv6_result from the step before: without working IPv6 the option probes are skipped and
  // marked not implemented.
  if (ipv6_result == UMO_R_SUCCESS) {
    ipv6only_result = try_ipv6opt(IPV6_V6ONLY);
    ipv6pktinfo_result = try_ipv6opt(IPV6_RECVPKTINFO);
  } else {
    ipv6only_result = ipv6pktinfo_result = UMO_R_NOTIMPLEMENTED;
  }
  unix_result = try_socket(PF_UNIX, SOCK_STREAM);
}

// Takes a pointer, not a value, because the result must be read after call_once has filled it in.
// A null disabled means the family has no switch, as for Unix sockets.
umo_result_t probed(umo_result_t *which, const std::atomic<bool> *disabled) {
  std::call_once(probe_once, probe_all);
  if (disabled != nullptr && disabled->load(std::memory_order_relaxed))
    return UMO_R_NOTIMPLEMENTED;
  return *which;
}

}  // namespace

umo_result_t umo_net_probeipv4(void) { return probed(&ipv4_result, &ipv4_disabled); }
umo_result_t umo_net_probeipv6(void) { return probed(&ipv6_result, &ipv6_disabled); }
umo_result_t umo_net_probe_ipv6only(void) { return probed(&ipv6only_result, &ipv6_disabled); }
umo_result_t umo_net_probe_ipv6pktinfo(void) {
  return probed(&ipv6pktinfo_result, &ipv6_disabled);
}
umo_result_t umo_net_probeunix(void) { return probed(&unix_result, nullptr); }

void umo_net_disableipv4(void) { ipv4_disabled = true; }
void umo_net_disableipv6(void) { ipv6_disabled = true; }
void umo_net_enableipv4(void) { ipv4_disabled = false; }
void umo_net_enableipv6(void) { ipv6_disabled = false; }

// Returns 1 on success, 0 when src does not parse and -1 with errno set for another family.
int umo_net_pton(int af, const char *src, void *dst) {
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return inet_pton(af, src, dst);
}

const char *umo_net_ntop(int af, const void *src, char *dst, unsigned int size) {
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  return inet_ntop(af, src, dst, (socklen_t)size);
}

umo_result_t umo_net_getudpportrange(int af, in_port_t *low, in_port_t *high) {
  (void)af;  // Linux has one range for both families
  *low = 1024;
  *high = 65535;
  FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (f == nullptr) return UMO_R_SUCCESS;
  unsigned int lo = 0, hi = 0;
  // Both values must parse and fit 16 bits before the casts; otherwise the defaults 1024 to 65535
  // stay.
  if (fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0 && lo <= hi && hi <= 65535) {
    *low = (in_port_t)lo;
    *high = (in_port_t)hi;
  }
  fclose(f);
  return UMO_R_SUCCESS;
}
