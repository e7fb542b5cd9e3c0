// The interface manager: scans the machine's addresses against the listen-on
// lists and keeps one interface (a UDP socket group and a TCP listener, with their
// clients) per matching address and port. A scan marks what it finds with the
// current generation; a successful scan then drops every interface it did not
// find again.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/interfaceiter.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/socket.h>

#include <dns/acl.h>
#include <tarnd/client.h>
#include <tarnd/globals.h>
#include <tarnd/interfacemgr.h>
#include <tarnd/listenlist.h>
#include <tarnd/log.h>

// Opens and closes the server's listening sockets so that they follow the machine's addresses. A
// scan raises the generation, walks the addresses, stamps the interface already held for an
// address and port or sets up another, and then purges those left with an older stamp. The
// manager's list owns an interface's first reference while the interface holds a reference to the
// manager, so ns_interfacemgr_shutdown has to empty the list before the manager can be freed.
// Listen-on lists and an ACL environment built from the scanned addresses decide what matches; a
// list set later takes effect at the next scan.
#define IFMGR_MAGIC UMO_MAGIC('I', 'F', 'M', 'G')
#define NS_INTERFACE_MAGIC UMO_MAGIC('I', ':', '-', ')')

// An address and port that a full scan found allowed by a listen-on list. It is kept apart from
// the interfaces because an IPv6 address served by the wildcard socket has no interface of its
// own.
struct ns_listenaddr {
  umo_sockaddr_t addr;
  UMO_LINK(ns_listenaddr_t) link;
};

struct ns_interfacemgr {
  unsigned int magic;
  umo_mem_t *mctx;
  // Held while the reference count changes and while one of the two listen lists is swapped.
  std::mutex lock;
  int references;
  umo_taskmgr_t *taskmgr;
  umo_socketmgr_t *socketmgr;
  dns_dispatchmgr_t *dispatchmgr;
  // Number of the current scan. An interface whose own copy differs was not seen by that scan and
  // is due for removal.
  unsigned int generation;
  ns_listenlist_t *listenon4;
  ns_listenlist_t *listenon6;
  // The localhost and localnets ACLs, rebuilt by a full scan and left as they are by an adjusting
  // one.
  dns_aclenv_t aclenv;
  UMO_LIST(ns_interface_t) interfaces;
  // Filled by a full scan and read by ns_interfacemgr_listeningon; an adjusting scan does not
  // touch it.
  UMO_LIST(ns_listenaddr_t) listenon;
};

#define LOG(level, ...) \
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_NETWORK, NS_LOGMODULE_INTERFACEMGR, (level), __VA_ARGS__)

static void purge_old_interfaces(ns_interfacemgr_t *mgr);
static void clearlistenon(ns_interfacemgr_t *mgr);

umo_result_t ns_interfacemgr_create(umo_mem_t *mctx, umo_taskmgr_t *taskmgr,
                                    umo_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                    ns_interfacemgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(ns_interfacemgr_t));
  // The structure holds a std::mutex, so it is constructed in place here and needs an explicit
  // destructor call before its memory goes back to the context.
  auto *mgr = new (mem) ns_interfacemgr_t();
  mgr->mctx = nullptr;
  umo_mem_attach(mctx, &mgr->mctx);
  // The three managers are stored as plain pointers without taking a reference, so they have to
  // outlive this object.
  mgr->taskmgr = taskmgr;
  mgr->socketmgr = socketmgr;
  mgr->dispatchmgr = dispatchmgr;
  mgr->generation = 1;
  mgr->listenon4 = nullptr;
  mgr->listenon6 = nullptr;
  UMO_LIST_INIT(mgr->interfaces);
  UMO_LIST_INIT(mgr->listenon);
  umo_result_t result = ns_listenlist_create(mctx, &mgr->listenon4);
  if (result != UMO_R_SUCCESS) goto fail;
  // Both families start out sharing one empty list, which then has two references. A scan made
  // before the setters run therefore matches no address.
  ns_listenlist_attach(mgr->listenon4, &mgr->listenon6);
  result = dns_aclenv_init(mctx, &mgr->aclenv);
  if (result != UMO_R_SUCCESS) goto fail;
  mgr->references = 1;
  // The magic number and the caller's pointer are set last, so a failed creation leaves *mgrp
  // null.
  mgr->magic = IFMGR_MAGIC;
  *mgrp = mgr;
  return UMO_R_SUCCESS;
fail:
  if (mgr->listenon4 != nullptr) ns_listenlist_detach(&mgr->listenon4);
  if (mgr->listenon6 != nullptr) ns_listenlist_detach(&mgr->listenon6);
  mgr->~ns_interfacemgr_t();
  umo_mem_putanddetach(&mgr->mctx, mem, sizeof(ns_interfacemgr_t));
  return result;
}

// Runs once the last reference is gone. Listed interfaces hold references to the manager, so the
// interface list is already empty here and needs no cleanup.
static void interfacemgr_destroy(ns_interfacemgr_t *mgr) {
  dns_aclenv_destroy(&mgr->aclenv);
  ns_listenlist_detach(&mgr->listenon4);
  ns_listenlist_detach(&mgr->listenon6);
  clearlistenon(mgr);
  mgr->magic = 0;
  // The context pointer is copied out first because the field goes away with the structure, while
  // the context is still needed to take the memory back.
  umo_mem_t *mctx = mgr->mctx;
  mgr->~ns_interfacemgr_t();
  void *mem = mgr;
  umo_mem_putanddetach(&mctx, mem, sizeof(ns_interfacemgr_t));
}

void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **target) {
  std::lock_guard<std::mutex> g(source->lock);
  INSIST(source->references > 0);
  source->references++;
  *target = source;
}

void ns_interfacemgr_detach(ns_interfacemgr_t **mgrp) {
  ns_interfacemgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  // The decision is carried out of the locked block because the destructor destroys the mutex,
  // which must not be held at that moment.
  bool last;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    INSIST(mgr->references > 0);
    last = --mgr->references == 0;
  }
  if (last) interfacemgr_destroy(mgr);
}

// Raising the generation without scanning makes the stamp of each listed interface stale, so the
// purge drops them all. This also breaks the cycle of references between the manager and its
// interfaces.
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr) {
  mgr->generation++;
  purge_old_interfaces(mgr);
}

// The manager takes its own reference to value, and the caller still has to release the one it
// holds. Open sockets are unaffected until the next scan.
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  std::lock_guard<std::mutex> g(mgr->lock);
  ns_listenlist_detach(&mgr->listenon4);
  ns_listenlist_attach(value, &mgr->listenon4);
}

void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  std::lock_guard<std::mutex> g(mgr->lock);
  ns_listenlist_detach(&mgr->listenon6);
  ns_listenlist_attach(value, &mgr->listenon6);
}

dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr) { return &mgr->aclenv; }

// Looks at the addresses recorded by the last full scan rather than at the open interfaces, so an
// IPv6 address reached through the wildcard socket is recognised too. The port takes part in the
// comparison.
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const umo_sockaddr_t *addr) {
  for (ns_listenaddr_t *la = UMO_LIST_HEAD(mgr->listenon); la != nullptr;
       la = UMO_LIST_NEXT(la, link))
    if (umo_sockaddr_equal(&la->addr, addr)) return true;
  return false;
}

static void clearlistenon(ns_interfacemgr_t *mgr) {
  ns_listenaddr_t *la;
  while ((la = UMO_LIST_HEAD(mgr->listenon)) != nullptr) {
    UMO_LIST_UNLINK(mgr->listenon, la, link);
    umo_mem_put(mgr->mctx, la, sizeof(*la));
  }
}

// --- Interfaces --------------------------------------------------------------------

static umo_result_t ns_interface_create(ns_interfacemgr_t *mgr, const umo_sockaddr_t *addr,
                                        const char *name, ns_interface_t **ifpret) {
  void *mem = umo_mem_get(mgr->mctx, sizeof(ns_interface_t));
  auto *ifp = new (mem) ns_interface_t();
  ifp->mgr = nullptr;
  // Stamping with the current generation keeps a newly made interface alive through the purge that
  // follows the same scan.
  ifp->generation = mgr->generation;
  ifp->addr = *addr;
  umo_netaddr_fromsockaddr(&ifp->netaddr, addr);
  ifp->anyaddr = false;
  snprintf(ifp->name, sizeof(ifp->name), "%s", name);
  for (auto &s : ifp->udpsocket) s = nullptr;
  ifp->nudpdispatch = 0;
  ifp->tcpsocket = nullptr;
  // Number of TCP clients that ns_interface_accepttcp asks for when the listener starts.
  ifp->ntcptarget = 1;
  ifp->ntcpcurrent = 0;
  ifp->ntcpoverquota = 0;
  ifp->clientmgr = nullptr;
  // Made before the interface is linked or holds the manager, so the failure path has just the
  // structure itself to undo. The real cause goes to the log and the caller gets UMO_R_UNEXPECTED.
  umo_result_t result = ns_clientmgr_create(mgr->mctx, mgr->taskmgr, ns_g_timermgr, &ifp->clientmgr);
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "ns_clientmgr_create() failed: %s", umo_result_totext(result));
    ifp->~ns_interface_t();
    umo_mem_put(mgr->mctx, mem, sizeof(ns_interface_t));
    return UMO_R_UNEXPECTED;
  }
  ns_interfacemgr_attach(mgr, &ifp->mgr);
  UMO_LINK_INIT(ifp, link);
  UMO_LIST_APPEND(mgr->interfaces, ifp, link);
  // This single reference belongs to the manager's list. The pointer handed back through ifpret is
  // borrowed, and a caller that wants to keep it must attach.
  ifp->references = 1;
  ifp->magic = NS_INTERFACE_MAGIC;
  *ifpret = ifp;
  return UMO_R_SUCCESS;
}

static void release_udp(ns_interface_t *ifp) {
  // Goes through every slot instead of stopping at nudpdispatch, because that count is still 0
  // when opening the sockets failed halfway.
  for (int i = 0; i < NS_INTERFACE_MAXUDP; i++)
    if (ifp->udpsocket[i] != nullptr) umo_socket_detach(&ifp->udpsocket[i]);
  ifp->nudpdispatch = 0;
}

static umo_result_t ns_interface_listenudp(ns_interface_t *ifp) {
  // The configured number is forced into the range 1 to NS_INTERFACE_MAXUDP: 0 gives one socket,
  // and a value above the maximum gives the maximum.
  int n = static_cast<int>(ns_g_udpdisp);
  if (n >= NS_INTERFACE_MAXUDP) n = NS_INTERFACE_MAXUDP;
  if (n < 1) n = 1;
  int pf = umo_sockaddr_pf(&ifp->addr);
  umo_result_t result = umo_socket_create(ifp->mgr->socketmgr, pf, umo_sockettype_udp,
                                          &ifp->udpsocket[0]);
  if (result == UMO_R_SUCCESS) {
    umo_socket_setname(ifp->udpsocket[0], "dispatcher", nullptr);
    // Keeps the IPv6 socket off IPv4 traffic, which has sockets of its own. It is set before the
    // bind because the option has to be in place by then.
    if (pf == PF_INET6) umo_socket_ipv6only(ifp->udpsocket[0], true);
    result = umo_socket_bind(ifp->udpsocket[0], &ifp->addr, UMO_SOCKET_REUSEADDRESS);
  }
  // Slot 0 is the one bound socket and the rest are duplicates of it, so the address is bound
  // once. With n at 4, slots 1 to 3 are filled, and the loop ends at the first failure.
  for (int i = 1; result == UMO_R_SUCCESS && i < n; i++)
    result = umo_socket_dup(ifp->udpsocket[0], &ifp->udpsocket[i]);
  // Sockets opened before the failure stay in their slots. ns_interface_setup then detaches the
  // interface, and that releases them.
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "could not listen on UDP socket: %s", umo_result_totext(result));
    return result;
  }
  ifp->nudpdispatch = n;
  // Asks for as many UDP clients as there are sockets; the final false tells the client manager
  // that they are not TCP clients.
  result = ns_clientmgr_createclients(ifp->clientmgr, static_cast<unsigned int>(n), ifp, false);
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "UDP ns_clientmgr_createclients(): %s", umo_result_totext(result));
    release_udp(ifp);
    return result;
  }
  return UMO_R_SUCCESS;
}

// Returns nothing because TCP trouble is not fatal: a failing step is logged, the socket is let go
// and the interface carries on with UDP alone.
static void ns_interface_accepttcp(ns_interface_t *ifp) {
  int pf = umo_sockaddr_pf(&ifp->addr);
  umo_result_t result =
      umo_socket_create(ifp->mgr->socketmgr, pf, umo_sockettype_tcp, &ifp->tcpsocket);
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "creating TCP socket: %s", umo_result_totext(result));
    return;
  }
  umo_socket_setname(ifp->tcpsocket, "dispatcher", nullptr);
  umo_socket_ipv6only(ifp->tcpsocket, true);
  result = umo_socket_bind(ifp->tcpsocket, &ifp->addr, UMO_SOCKET_REUSEADDRESS);
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "binding TCP socket: %s", umo_result_totext(result));
    umo_socket_detach(&ifp->tcpsocket);
    return;
  }
  result = umo_socket_listen(ifp->tcpsocket, static_cast<unsigned int>(ns_g_listen));
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "listening on TCP socket: %s", umo_result_totext(result));
    umo_socket_detach(&ifp->tcpsocket);
    return;
  }
  (void)umo_socket_filter(ifp->tcpsocket, "dataready");
  result = ns_clientmgr_createclients(ifp->clientmgr, static_cast<unsigned int>(ifp->ntcptarget),
                                      ifp, true);
  if (result != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "TCP ns_clientmgr_createclients(): %s", umo_result_totext(result));
    umo_socket_detach(&ifp->tcpsocket);
  }
}

static umo_result_t ns_interface_setup(ns_interfacemgr_t *mgr, const umo_sockaddr_t *addr,
                                       const char *name, ns_interface_t **ifpret,
                                       bool accept_tcp, bool anyaddr) {
  ns_interface_t *ifp = nullptr;
  umo_result_t result = ns_interface_create(mgr, addr, name, &ifp);
  if (result != UMO_R_SUCCESS) return result;
  // Set before any client runs: intake then takes each request's destination
  // from the packet information.
  ifp->anyaddr = anyaddr;
  result = ns_interface_listenudp(ifp);
  if (result != UMO_R_SUCCESS) {
    // The interface was linked when it was created, so it has to leave the list before the list's
    // reference is dropped; otherwise the list would point at freed memory.
    UMO_LIST_UNLINK(mgr->interfaces, ifp, link);
    ns_interface_detach(&ifp);
    return result;
  }
  if (accept_tcp) ns_interface_accepttcp(ifp);
  *ifpret = ifp;
  return UMO_R_SUCCESS;
}

// Stops the clients while other holders may still keep the interface object. Both the purge and
// the last detach call it, hence the null test.
void ns_interface_shutdown(ns_interface_t *ifp) {
  if (ifp->clientmgr != nullptr) ns_clientmgr_destroy(&ifp->clientmgr);
}

void ns_interface_attach(ns_interface_t *source, ns_interface_t **target) {
  std::lock_guard<std::mutex> g(source->lock);
  INSIST(source->references > 0);
  source->references++;
  *target = source;
}

void ns_interface_detach(ns_interface_t **targetp) {
  ns_interface_t *ifp = *targetp;
  *targetp = nullptr;
  bool last;
  {
    std::lock_guard<std::mutex> g(ifp->lock);
    INSIST(ifp->references > 0);
    last = --ifp->references == 0;
  }
  if (!last) return;
  // Clients are stopped before the sockets they use are released.
  ns_interface_shutdown(ifp);
  release_udp(ifp);
  if (ifp->tcpsocket != nullptr) umo_socket_detach(&ifp->tcpsocket);
  ifp->magic = 0;
  ns_interfacemgr_t *mgr = ifp->mgr;
  umo_mem_t *mctx = nullptr;
  // The interface's memory came from the manager's context, so that context is held across the
  // free. The manager is detached last because this may be its final reference.
  umo_mem_attach(mgr->mctx, &mctx);
  ifp->~ns_interface_t();
  void *mem = ifp;
  umo_mem_put(mctx, mem, sizeof(ns_interface_t));
  umo_mem_detach(&mctx);
  ns_interfacemgr_detach(&mgr);
}

static ns_interface_t *find_matching_interface(ns_interfacemgr_t *mgr,
                                               const umo_sockaddr_t *addr) {
  for (ns_interface_t *ifp = UMO_LIST_HEAD(mgr->interfaces); ifp != nullptr;
       ifp = UMO_LIST_NEXT(ifp, link))
    if (umo_sockaddr_equal(&ifp->addr, addr)) return ifp;
  return nullptr;
}

static void purge_old_interfaces(ns_interfacemgr_t *mgr) {
  ns_interface_t *ifp, *next;
  for (ifp = UMO_LIST_HEAD(mgr->interfaces); ifp != nullptr; ifp = next) {
    // Read before the unlink and the detach, since the detach may free ifp.
    next = UMO_LIST_NEXT(ifp, link);
    if (ifp->generation == mgr->generation) continue;
    UMO_LIST_UNLINK(mgr->interfaces, ifp, link);
    char sabuf[256];
    umo_sockaddr_format(&ifp->addr, sabuf, sizeof(sabuf));
    LOG(UMO_LOG_INFO, "no longer listening on %s", sabuf);
    // Shutdown is separate from the detach because another reference can keep the object alive,
    // and listening has to end now in that case too.
    ns_interface_shutdown(ifp);
    ns_interface_detach(&ifp);
  }
}

// --- Scanning ----------------------------------------------------------------------

static umo_result_t setup_locals(ns_interfacemgr_t *mgr, const umo_interface_t *iface) {
  // A full-length prefix covers exactly one address: 32 bits for IPv4 and 128 for IPv6. It is
  // added before the netmask is examined, so an address left out of localnets still counts as
  // localhost.
  unsigned int hostbits = iface->af == AF_INET ? 32 : 128;
  umo_result_t result = dns_acl_addprefix(mgr->aclenv.localhost, &iface->address, hostbits, false);
  if (result != UMO_R_SUCCESS) return result;
  unsigned int prefixlen;
  result = umo_netaddr_masktoprefixlen(&iface->netmask, &prefixlen);
  if (result != UMO_R_SUCCESS) {
    // An unusable mask is an error for IPv6, which makes the caller skip the address. For IPv4 it
    // costs no more than the localnets entry.
    if (iface->af == AF_INET6) return result;
    LOG(UMO_LOG_WARNING, "omitting IPv4 interface %s from localnets ACL: %s", iface->name,
        umo_result_totext(result));
    return UMO_R_SUCCESS;
  }
  // A prefix of length 0 would match every address of the family and turn localnets into "any".
  if (prefixlen == 0) {
    LOG(UMO_LOG_WARNING,
        "omitting %s interface %s from localnets ACL: zero prefix length detected",
        iface->af == AF_INET ? "IPv4" : "IPv6", iface->name);
    return UMO_R_SUCCESS;
  }
  // The interface's own prefix goes into localnets: an IPv4 mask with 24 leading one bits admits
  // the 256 addresses sharing those bits.
  return dns_acl_addprefix(mgr->aclenv.localnets, &iface->address, prefixlen, false);
}

static bool listenon_has(ns_interfacemgr_t *mgr, const umo_sockaddr_t *addr) {
  return ns_interfacemgr_listeningon(mgr, addr);
}

static umo_result_t do_scan(ns_interfacemgr_t *mgr, ns_listenlist_t *ext_listen, bool verbose) {
  // An extra list means an adjusting scan: the ACL environment and recorded addresses of the last
  // full scan are reused, and sockets it adds in the address loop take UDP only.
  bool adjusting = ext_listen != nullptr;
  bool scan_ipv4 = umo_net_probeipv4() == UMO_R_SUCCESS;
  bool scan_ipv6 = umo_net_probeipv6() == UMO_R_SUCCESS;
  int level = verbose ? UMO_LOG_INFO : UMO_LOG_DEBUG(1);
  if (!scan_ipv6) LOG(level, "no IPv6 interfaces found");
  if (!scan_ipv4) LOG(level, "no IPv4 interfaces found");
  // One wildcard socket serves every IPv6 address when the kernel can keep it
  // off IPv4 and tell each datagram's destination (the reply must leave from
  // it); otherwise each address is bound on its own.
  bool ipv6only = scan_ipv6 && umo_net_probe_ipv6only() == UMO_R_SUCCESS;
  bool ipv6pktinfo = scan_ipv6 && umo_net_probe_ipv6pktinfo() == UMO_R_SUCCESS;
  bool ipv6wild = ipv6only && ipv6pktinfo;
  bool log_explicit = scan_ipv6 && !ipv6wild;

  // Runs in both kinds of scan, since a wildcard interface that is not stamped here would be
  // purged afterwards. Elements whose ACL is exactly "any" qualify, one socket per port: "any" on
  // ports 53 and 5353 gives two.
  if (ipv6wild) {
    for (ns_listenelt_t *le = UMO_LIST_HEAD(mgr->listenon6->elts); le != nullptr;
         le = UMO_LIST_NEXT(le, link)) {
      if (!dns_acl_isany(le->acl)) continue;
      umo_sockaddr_t listen_addr;
      umo_sockaddr_any6(&listen_addr);
      umo_sockaddr_setport(&listen_addr, le->port);
      ns_interface_t *ifp = find_matching_interface(mgr, &listen_addr);
      if (ifp != nullptr) {
        ifp->generation = mgr->generation;
        continue;
      }
      LOG(UMO_LOG_INFO, "listening on IPv6 interfaces, port %u", static_cast<unsigned>(le->port));
      if (ns_interface_setup(mgr, &listen_addr, "<any>", &ifp, true, true) != UMO_R_SUCCESS)
        LOG(UMO_LOG_ERROR, "listening on all IPv6 interfaces failed");
    }
  }

  umo_interfaceiter_t *iter = nullptr;
  umo_result_t result = umo_interfaceiter_create(mgr->mctx, &iter);
  // A failure here or later makes the caller skip the purge, so sockets that are already open stay
  // open.
  if (result != UMO_R_SUCCESS) return result;

  if (!adjusting) {
    dns_acl_t *acl = nullptr;
    result = dns_acl_create(mgr->mctx, 0, &acl);
    if (result != UMO_R_SUCCESS) goto cleanup;
    if (mgr->aclenv.localhost != nullptr) dns_acl_detach(&mgr->aclenv.localhost);
    mgr->aclenv.localhost = acl;
    // Ownership has moved to the environment. The variable is cleared so that it can receive the
    // second ACL.
    acl = nullptr;
    result = dns_acl_create(mgr->mctx, 0, &acl);
    if (result != UMO_R_SUCCESS) goto cleanup;
    if (mgr->aclenv.localnets != nullptr) dns_acl_detach(&mgr->aclenv.localnets);
    mgr->aclenv.localnets = acl;
    clearlistenon(mgr);
  }

  for (result = umo_interfaceiter_first(iter); result == UMO_R_SUCCESS;
       result = umo_interfaceiter_next(iter)) {
    umo_interface_t iface;
    if (umo_interfaceiter_current(iter, &iface) != UMO_R_SUCCESS) continue;
    if (iface.af != AF_INET && iface.af != AF_INET6) continue;
    if ((iface.af == AF_INET && !scan_ipv4) || (iface.af == AF_INET6 && !scan_ipv6)) continue;
    umo_netaddr_t zero;
    if (iface.af == AF_INET)
      umo_netaddr_any(&zero);
    else
      umo_netaddr_any6(&zero);
    // An unspecified address names no particular destination, so it is neither recorded nor bound.
    if (umo_netaddr_equal(&iface.address, &zero)) continue;
    const char *family = iface.af == AF_INET ? "IPv4" : "IPv6";
    if (!adjusting) {
      // Done before the listen-on ACLs are tested, so that an ACL relying on localhost or
      // localnets can match the very address being looked at.
      umo_result_t r = setup_locals(mgr, &iface);
      if (r != UMO_R_SUCCESS) {
        LOG(UMO_LOG_ERROR, "ignoring %s interface %s: %s", family, iface.name,
            umo_result_totext(r));
        continue;
      }
    }
    ns_listenlist_t *ll = iface.af == AF_INET ? mgr->listenon4 : mgr->listenon6;
    bool recorded = false;
    for (ns_listenelt_t *le = UMO_LIST_HEAD(ll->elts); le != nullptr;
         le = UMO_LIST_NEXT(le, link)) {
      umo_sockaddr_t listen_addr;
      umo_sockaddr_fromnetaddr(&listen_addr, &iface.address, le->port);
      // Starts at 0, and just a positive result counts as permission; an address that matches
      // nothing or matches a negated entry is passed over.
      int match = 0;
      (void)dns_acl_match(&iface.address, nullptr, le->acl, &mgr->aclenv, &match, nullptr);
      if (match <= 0) continue;
      // One entry is recorded per address, from the first element that matches. If ports 53 and
      // 5353 both match, 53 is recorded when it comes first, although both are bound.
      if (!adjusting && !recorded) {
        recorded = true;
        if (!listenon_has(mgr, &listen_addr)) {
          auto *la = static_cast<ns_listenaddr_t *>(umo_mem_get(mgr->mctx, sizeof(ns_listenaddr_t)));
          la->addr = listen_addr;
          UMO_LINK_INIT(la, link);
          UMO_LIST_APPEND(mgr->listenon, la, link);
        }
      }
      bool wildcard = iface.af == AF_INET6 && ipv6wild && dns_acl_isany(le->acl);
      if (adjusting) {
        bool found = false;
        for (ns_listenelt_t *ele = UMO_LIST_HEAD(ext_listen->elts); ele != nullptr;
             ele = UMO_LIST_NEXT(ele, link)) {
          int m = 0;
          (void)dns_acl_match(&iface.address, nullptr, ele->acl, nullptr, &m, nullptr);
          // Port 0 in the extra list stands for any port. For an element on port 53, an extra
          // entry with port 0 or 53 matches and one with 5353 does not.
          if (m > 0 && (ele->port == le->port || ele->port == 0)) {
            found = true;
            break;
          }
        }
        // The wildcard listener already takes this address unless the extra
        // list asks for it to be bound on its own.
        if (wildcard && !found) continue;
      }
      // An adjusting scan has already skipped a wildcard address that is no longer asked for, so
      // its separate socket keeps the old stamp and is purged.
      ns_interface_t *ifp = find_matching_interface(mgr, &listen_addr);
      if (ifp != nullptr) {
        ifp->generation = mgr->generation;
        continue;
      }
      // Tested after the lookup so that a full scan keeps a separate socket that an earlier
      // adjusting scan added, while opening none of its own for an address the wildcard covers.
      if (!adjusting && wildcard) continue;
      if (log_explicit && !adjusting && iface.af == AF_INET6 && dns_acl_isany(le->acl)) {
        LOG(level, "IPv6 socket API is incomplete; explicitly binding to each IPv6 address "
                   "separately");
        // Cleared so that the explanation appears once per scan instead of once per address.
        log_explicit = false;
      }
      char sabuf[64];
      umo_sockaddr_format(&listen_addr, sabuf, sizeof(sabuf));
      LOG(UMO_LOG_INFO, "%slistening on %s interface %s, %s", adjusting ? "additionally " : "",
          family, iface.name, sabuf);
      umo_result_t r = ns_interface_setup(mgr, &listen_addr, iface.name, &ifp, !adjusting, false);
      // One address that cannot be bound does not fail the scan; the loop goes on and the purge
      // still takes place.
      if (r != UMO_R_SUCCESS)
        LOG(UMO_LOG_ERROR, "creating %s interface %s failed; interface ignored", family,
            iface.name);
    }
  }
  // Running out of addresses is the normal end of the loop. Another code means the list was
  // incomplete, and returning it prevents a purge of interfaces that were simply not reached.
  if (result == UMO_R_NOMORE) {
    result = UMO_R_SUCCESS;
  } else {
    LOG(UMO_LOG_ERROR, "interface iteration failed: %s", umo_result_totext(result));
  }
cleanup:
  umo_interfaceiter_destroy(&iter);
  return result;
}

static void ns_interfacemgr_scan0(ns_interfacemgr_t *mgr, ns_listenlist_t *ext_listen,
                                  bool verbose) {
  // Raised before scanning so that what the scan stamps or creates carries a number that older
  // interfaces lack.
  mgr->generation++;
  if (do_scan(mgr, ext_listen, verbose) == UMO_R_SUCCESS) purge_old_interfaces(mgr);
  if (ext_listen == nullptr && UMO_LIST_EMPTY(mgr->interfaces) && !ns_g_plumedonly)
    LOG(UMO_LOG_WARNING, "not listening on any interfaces");
}

void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose) {
  ns_interfacemgr_scan0(mgr, nullptr, verbose);
}

// The list must not be null, since a null list would turn this into a full scan.
void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose) {
  ns_interfacemgr_scan0(mgr, list, verbose);
}
