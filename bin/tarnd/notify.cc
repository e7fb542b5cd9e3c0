// Incoming NOTIFY. Until refreshes are driven from it, a NOTIFY is answered
// "not implemented" so that a master does not keep retrying in silence.
#include <dns/result.h>
#include <tarnd/client.h>
#include <tarnd/notify.h>

void ns_notify_start(ns_client_t *client) { ns_client_error(client, DNS_R_NOTIMP); }
