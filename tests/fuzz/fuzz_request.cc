// fuzz-lib: tarnd-core
// Arbitrary bytes as a UDP request to the name server, taken through the whole
// intake road of a detached client (after the look-up hint a listener's batch
// gives for it): source checks, header peek, parse, EDNS,
// view selection with TSIG verification against the view's keys, opcode
// dispatch, query processing and the rendering of the reply or error reply.
// Whatever comes in, the request must end (a reply or silence), a reply must be
// a well-formed response to the request's id that fits the UDP limit, and no
// memory may stay in use once the client is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/sockaddr.h>

#include <dns/acl.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/message.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <tarnd/client.h>
#include <tarnd/globals.h>
#include <tarnd/interfacemgr.h>
#include <tarnd/main.h>
#include <tarnd/server.h>

// The entry point's early-message hooks, which the server modules call; the
// fuzzer has no main() of the server's.
void ns_main_earlywarning(const char *, ...) {}
void ns_main_earlyfatal(const char *, ...) { abort(); }
void ns_main_setmemstats(const char *) {}

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct outcome {
  unsigned int replies;
  const unsigned char *request;
  size_t requestlen;
};

// The key the one view knows, so that signed inputs reach verification.
const unsigned char secret[] = "fuzz-request-key-0123456789abcdef";

void sent(void *arg, const umo_region_t *reply) {
  auto *o = static_cast<outcome *>(arg);
  o->replies++;
  check(reply->length >= 12 && reply->length <= NS_CLIENT_UDPBUFSIZE);
  check((reply->base[2] & 0x80) != 0);  // QR
  check(o->requestlen >= 2 && memcmp(reply->base, o->request, 2) == 0);
}

struct world {
  umo_mem_t *mctx = nullptr;
  ns_server_t *server = nullptr;
  ns_interface_t *ifp = nullptr;
  dns_view_t *view = nullptr;
};

// One zone in the view, so that questions reach a zone's data: answers, a
// CNAME and a DNAME, a wildcard, a delegation with glue, no data, no name.
const char zonetext[] =
    "$TTL 300\n"
    "@ SOA ns hostmaster 1 3600 900 604800 300\n"
    "@ NS ns\n"
    "@ MX 10 mail\n"
    "ns A 192.0.2.1\n"
    "www A 192.0.2.2\n"
    "www AAAA 2001:db8::2\n"
    "mail A 192.0.2.3\n"
    "alias CNAME www\n"
    "out CNAME www.elsewhere.test.\n"
    "old DNAME example.net.\n"
    "*.wild TXT \"wild\"\n"
    "sub NS ns.sub\n"
    "ns.sub A 192.0.2.4\n";

void add_zone(world *w) {
  unsigned char originwire[] = "\x07""example\x00";
  dns_name_t origin;
  dns_name_init(&origin, nullptr);
  umo_region_t r = {originwire, sizeof(originwire) - 1};
  dns_name_fromregion(&origin, &r);
  dns_db_t *db = nullptr;
  check(dns_db_create(w->mctx, "rbt", &origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                      &db) == UMO_R_SUCCESS);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  check(dns_db_beginload(db, &cb) == UMO_R_SUCCESS);
  umo_buffer_t b;
  umo_buffer_init(&b, const_cast<char *>(zonetext), sizeof(zonetext) - 1);
  umo_buffer_add(&b, sizeof(zonetext) - 1);
  check(dns_master_loadbuffer(&b, &origin, &origin, dns_rdataclass_in, DNS_MASTER_ZONE, &cb,
                              w->mctx) == UMO_R_SUCCESS);
  check(dns_db_endload(db, &cb) == UMO_R_SUCCESS);
  dns_zone_t *zone = nullptr;
  check(dns_zone_create(&zone, w->mctx) == UMO_R_SUCCESS);
  check(dns_zone_setorigin(zone, &origin) == UMO_R_SUCCESS);
  dns_zone_settype(zone, dns_zone_master);
  dns_zone_setclass(zone, dns_rdataclass_in);
  check(dns_zone_replacedb(zone, db, false) == UMO_R_SUCCESS);
  dns_db_detach(&db);
  dns_zone_setview(zone, w->view);
  check(dns_view_addzone(w->view, zone) == UMO_R_SUCCESS);
  dns_zone_detach(&zone);
}

world *setup() {
  auto *w = new world();
  umo_mem_create(0, 0, &w->mctx);
  w->server = new ns_server_t();
  w->server->magic = NS_SERVER_MAGIC;
  check(dns_aclenv_init(w->mctx, &w->server->aclenv) == UMO_R_SUCCESS);
  UMO_LIST_INIT(w->server->viewlist);
  check(dns_view_create(w->mctx, dns_rdataclass_in, "_default", &w->view) == UMO_R_SUCCESS);
  dns_tsigkey_t *key = nullptr;
  dns_name_t keyname;
  dns_name_init(&keyname, nullptr);
  unsigned char keywire[] = "\x04""fuzz\x00";
  umo_region_t r = {keywire, sizeof(keywire) - 1};
  dns_name_fromregion(&keyname, &r);
  dns_tsig_keyring_t *ring = nullptr;
  check(dns_tsigkeyring_create(w->mctx, &ring) == UMO_R_SUCCESS);
  check(dns_tsigkey_create(&keyname, dns_tsig_hmacsha256_name, secret, sizeof(secret) - 1, false,
                           nullptr, 0, 0, w->mctx, ring, &key) == UMO_R_SUCCESS);
  dns_tsigkey_detach(&key);
  dns_view_setkeyring(w->view, ring);
  add_zone(w);
  dns_view_freeze(w->view);
  UMO_LIST_APPEND(w->server->viewlist, w->view, link);
  w->ifp = new ns_interface_t();
  struct in_addr lo;
  inet_pton(AF_INET, "127.0.0.1", &lo);
  umo_sockaddr_fromin(&w->ifp->addr, &lo, 53);
  // Logging is never set up here (nothing would log), but the category and
  // module tables must exist for their entries' addresses.
  static umo_logcategory_t categories[16] = {};
  static umo_logmodule_t modules[16] = {};
  ns_g_categories = categories;
  ns_g_modules = modules;
  ns_g_server = w->server;
  ns_g_udpsize = 4096;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static world *w = setup();
  if (size < 2 || size > NS_CLIENT_UDPBUFSIZE) return 0;
  // The first two bytes choose the source port (suspicious ones included).
  static const in_port_t ports[] = {53, 7, 464, 1024, 33000, 19, 37, 13};
  in_port_t port = ports[data[0] & 7];
  data += 1;
  size -= 1;
  size_t inuse = umo_mem_inuse(w->mctx);
  // First as a datagram still to come in a listener's batch (twice over, as
  // the same question may come twice), then as the request itself.
  umo_region_t ahead[2] = {{const_cast<uint8_t *>(data), static_cast<unsigned int>(size)},
                           {const_cast<uint8_t *>(data), static_cast<unsigned int>(size)}};
  ns_client_batchhint(ahead, 2);
  outcome o{0, data, size};
  ns_client_t *client = nullptr;
  check(ns_client_createdetached(w->mctx, w->ifp, sent, &o, &client) == UMO_R_SUCCESS);
  struct in_addr peer;
  inet_pton(AF_INET, "192.0.2.7", &peer);
  umo_sockaddr_t from;
  umo_sockaddr_fromin(&from, &peer, port);
  ns_client_detachedrequest(client, &from, data, static_cast<unsigned int>(size));
  check(o.replies <= 1);
  // A second request on the same client: nothing of the first may linger.
  o.replies = 0;
  ns_client_detachedrequest(client, &from, data, static_cast<unsigned int>(size));
  check(o.replies <= 1);
  ns_client_destroydetached(&client);
  check(umo_mem_inuse(w->mctx) == inuse);
  return 0;
}
