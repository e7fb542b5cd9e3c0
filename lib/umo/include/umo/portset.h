#pragma once
// Sets of UDP/TCP port numbers (a 65536-bit map): the ports a dispatch may pick a
// random query source port from, minus the ones the administrator excluded.
#include <netinet/in.h>

#include <umo/types.h>

umo_result_t umo_portset_create(umo_mem_t *mctx, umo_portset_t **portsetp);
void umo_portset_destroy(umo_mem_t *mctx, umo_portset_t **portsetp);

umo_boolean_t umo_portset_isset(const umo_portset_t *portset, in_port_t port);
unsigned int umo_portset_nports(const umo_portset_t *portset);
void umo_portset_add(umo_portset_t *portset, in_port_t port);
void umo_portset_remove(umo_portset_t *portset, in_port_t port);
// Inclusive ranges; REQUIRE lo <= hi.
void umo_portset_addrange(umo_portset_t *portset, in_port_t lo, in_port_t hi);
void umo_portset_removerange(umo_portset_t *portset, in_port_t lo, in_port_t hi);
