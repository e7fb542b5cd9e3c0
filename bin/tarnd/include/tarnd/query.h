#pragma once
// Query processing: the answer to a QUERY from the view's zones.
#include <umo/types.h>

#include <dns/types.h>

typedef struct ns_client ns_client_t;

typedef struct ns_query {
  unsigned int attributes;
  unsigned int restarts;
  dns_name_t *qname;          // the current query name (a restart moves it)
  dns_name_t *origqname;
  dns_rdatatype_t qtype;
  bool authoritative;
  bool timerset;
} ns_query_t;

#define NS_QUERY_MAXRESTARTS 16

void ns_query_init(ns_client_t *client);
void ns_query_free(ns_client_t *client);
// Answers the request the client has parsed; ends in ns_client_send/error/next.
void ns_query_start(ns_client_t *client);
void ns_query_cancel(ns_client_t *client);
