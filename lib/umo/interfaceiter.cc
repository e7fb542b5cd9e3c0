// Interface iterator over getifaddrs(3). The list is read once at creation so a
// scan sees one consistent picture even while addresses come and go; entries
// that are not IPv4 or IPv6 addresses (AF_PACKET link entries, addressless
// devices) are skipped.
#include <umo/interfaceiter.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#define IFITER_MAGIC UMO_MAGIC('I', 'F', 'I', 'G')

// Owns the getifaddrs list until destroy. pos is null before the first call to
// umo_interfaceiter_first and again once the scan has run out; while it is set, current holds a
// converted copy of that entry.
struct umo_interfaceiter {
  unsigned int magic;
  umo_mem_t *mctx;
  struct ifaddrs *list;
  struct ifaddrs *pos;
  umo_interface_t current;
};

// Zeroes the result and sets the family before looking at sa, so a missing address or one of
// another family comes out as all zeros in the wanted family.
static void copy_addr(umo_netaddr_t *na, const struct sockaddr *sa, unsigned int family) {
  memset(na, 0, sizeof(*na));
  na->family = family;
  if (sa == nullptr || sa->sa_family != family) return;
  if (family == AF_INET) {
    na->type.in = ((const struct sockaddr_in *)sa)->sin_addr;
  } else {
    const auto *sin6 = (const struct sockaddr_in6 *)sa;
    na->type.in6 = sin6->sin6_addr;
    // Link-local IPv6 addresses are ambiguous without their scope, so it is kept beside the
    // address.
    na->zone = sin6->sin6_scope_id;
  }
}

static bool usable(const struct ifaddrs *ifa) {
  return ifa->ifa_addr != nullptr &&
         (ifa->ifa_addr->sa_family == AF_INET || ifa->ifa_addr->sa_family == AF_INET6);
}

// Moves to the first usable entry at or after p and fills `current`.
static umo_result_t settle(umo_interfaceiter_t *it, struct ifaddrs *p) {
  while (p != nullptr && !usable(p)) p = p->ifa_next;
  // Stored even when null: that makes a later next return UMO_R_NOMORE and a later current fail
  // its REQUIRE.
  it->pos = p;
  if (p == nullptr) return UMO_R_NOMORE;
  umo_interface_t *d = &it->current;
  memset(d, 0, sizeof(*d));
  // The copy stops one byte short of the zeroed field, so a long name is cut but still terminated.
  strncpy(d->name, p->ifa_name != nullptr ? p->ifa_name : "", sizeof(d->name) - 1);
  d->af = p->ifa_addr->sa_family;
  copy_addr(&d->address, p->ifa_addr, d->af);
  copy_addr(&d->netmask, p->ifa_netmask, d->af);
  if (p->ifa_flags & IFF_UP) d->flags |= UMO_INTERFACE_FLAG_UP;
  if (p->ifa_flags & IFF_LOOPBACK) d->flags |= UMO_INTERFACE_FLAG_LOOPBACK;
  // On Linux the destination address shares storage with the broadcast address, so it is read only
  // when this flag is set.
  if (p->ifa_flags & IFF_POINTOPOINT) {
    d->flags |= UMO_INTERFACE_FLAG_POINTTOPOINT;
    copy_addr(&d->dstaddress, p->ifa_dstaddr, d->af);
  } else {
    copy_addr(&d->dstaddress, nullptr, d->af);
  }
  return UMO_R_SUCCESS;
}

// Leaves the iterator unpositioned: call umo_interfaceiter_first before current or next. On
// failure *iterp stays null and the list is released.
umo_result_t umo_interfaceiter_create(umo_mem_t *mctx, umo_interfaceiter_t **iterp) {
  REQUIRE(iterp != nullptr && *iterp == nullptr);
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return UMO_R_FAILURE;
  auto *it = static_cast<umo_interfaceiter_t *>(umo_mem_get(mctx, sizeof(umo_interfaceiter_t)));
  if (it == nullptr) {
    freeifaddrs(list);
    return UMO_R_NOMEMORY;
  }
  memset(it, 0, sizeof(*it));
  it->magic = IFITER_MAGIC;
  umo_mem_attach(mctx, &it->mctx);
  it->list = list;
  *iterp = it;
  return UMO_R_SUCCESS;
}

// Rescans the list taken at creation; it does not ask the system again.
umo_result_t umo_interfaceiter_first(umo_interfaceiter_t *it) {
  REQUIRE(UMO_MAGIC_VALID(it, IFITER_MAGIC));
  return settle(it, it->list);
}

umo_result_t umo_interfaceiter_current(umo_interfaceiter_t *it, umo_interface_t *ifdata) {
  REQUIRE(UMO_MAGIC_VALID(it, IFITER_MAGIC) && it->pos != nullptr);
  *ifdata = it->current;
  return UMO_R_SUCCESS;
}

umo_result_t umo_interfaceiter_next(umo_interfaceiter_t *it) {
  REQUIRE(UMO_MAGIC_VALID(it, IFITER_MAGIC));
  // Covers both an exhausted scan and one that was never started.
  if (it->pos == nullptr) return UMO_R_NOMORE;
  return settle(it, it->pos->ifa_next);
}

void umo_interfaceiter_destroy(umo_interfaceiter_t **iterp) {
  REQUIRE(iterp != nullptr && UMO_MAGIC_VALID(*iterp, IFITER_MAGIC));
  umo_interfaceiter_t *it = *iterp;
  *iterp = nullptr;
  freeifaddrs(it->list);
  it->magic = 0;
  umo_mem_t *mctx = it->mctx;  // the block holding it goes first
  umo_mem_putanddetach(&mctx, it, sizeof(*it));
}
