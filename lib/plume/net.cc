// Address text for the protocol's address records.
#include <plume/net.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <umo/list.h>

// Converts addresses between text and the protocol's record, using inet_pton and inet_ntop behind
// wrappers that turn other families away first. plume_addr_fromtext clears the record and tries
// IPv4 before IPv6. plume_addr_totext goes the other way and wants family and length to agree
// before it formats anything.
int plume_net_pton(int af, const char *src, void *dst) {
  if (af != AF_INET && af != AF_INET6) return -1;
  return inet_pton(af, src, dst);
}

const char *plume_net_ntop(int af, const void *src, char *dst, size_t size) {
  if (af != AF_INET && af != AF_INET6) return nullptr;
  return inet_ntop(af, src, dst, (socklen_t)size);
}

plume_result_t plume_addr_fromtext(const char *text, plume_addr_t *addr) {
  std::memset(addr, 0, sizeof(*addr));
  UMO_LINK_INIT(addr, link);
  if (inet_pton(AF_INET, text, addr->address) == 1) {
    addr->family = PLUME_ADDRTYPE_V4;
    addr->length = 4;
    return PLUME_R_SUCCESS;
  }
  std::string t(text);
  size_t pct = t.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == t.size()) return PLUME_R_FAILURE;  // an empty scope
    t.resize(pct);
  }
  if (inet_pton(AF_INET6, t.c_str(), addr->address) == 1) {
    addr->family = PLUME_ADDRTYPE_V6;
    addr->length = 16;
    return PLUME_R_SUCCESS;
  }
  std::memset(addr->address, 0, sizeof(addr->address));
  return PLUME_R_FAILURE;
}

plume_result_t plume_addr_totext(const plume_addr_t *addr, char *buf, size_t size) {
  int af;
  if (addr->family == PLUME_ADDRTYPE_V4 && addr->length == 4)
    af = AF_INET;
  else if (addr->family == PLUME_ADDRTYPE_V6 && addr->length == 16)
    af = AF_INET6;
  else
    return PLUME_R_FAILURE;
  if (inet_ntop(af, addr->address, buf, (socklen_t)size) == nullptr) {
    // With size 0 there is no room even for the NUL, so buf is not touched.
    if (size > 0) buf[0] = '\0';
    return PLUME_R_TOOLARGE;
  }
  return PLUME_R_SUCCESS;
}
