#pragma once
// Client information handed to database finds: modules that serve different data
// to different clients (module-backed zones, response policy) ask `sourceip` for
// the address the query came from. Plain C layout: module authors see the same
// structs through the module interface.
#include <cstdint>

#include <umo/types.h>

#define DNS_CLIENTINFO_VERSION 1
#define DNS_CLIENTINFOMETHODS_VERSION 1
#define DNS_CLIENTINFOMETHODS_AGE 0

typedef struct dns_clientinfo dns_clientinfo_t;
typedef struct dns_clientinfomethods dns_clientinfomethods_t;

// Sets *addrp to the client's source address (owned by the client); 23 when unknown.
typedef umo_result_t (*dns_clientinfo_sourceip_t)(dns_clientinfo_t *client,
                                                  umo_sockaddr_t **addrp);

struct dns_clientinfomethods {
  uint16_t version;
  uint16_t age;
  dns_clientinfo_sourceip_t sourceip;
};

struct dns_clientinfo {
  uint16_t version;
  void *data;  // the caller's client object
};

void dns_clientinfomethods_init(dns_clientinfomethods_t *methods,
                                dns_clientinfo_sourceip_t sourceip);
void dns_clientinfo_init(dns_clientinfo_t *ci, void *data);
