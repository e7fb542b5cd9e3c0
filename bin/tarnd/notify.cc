// Incoming NOTIFY: checks the question section, finds the zone in the client's
// view and hands the message to the zone, which decides whether the sender may
// notify it and whether a refresh is due. The reply carries the response code of
// the zone's verdict, authoritative only when it is NOERROR.
#include <tarnd/notify.h>

#include <cstdarg>
#include <cstdio>

#include <umo/log.h>
#include <umo/result.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <tarnd/client.h>
#include <tarnd/log.h>

namespace {

// The attribute has the compiler check calls against fmt, which is parameter 3 with its values
// from parameter 4 on. It needs this separate declaration because GCC rejects an attribute placed
// there on a function definition.
void notify_log(ns_client_t *client, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void notify_log(ns_client_t *client, int level, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign in a logged name is not read as a
  // format again.
  ns_client_log(client, DNS_LOGCATEGORY_NOTIFY, NS_LOGMODULE_NOTIFY, level, "%s", msg);
}

// Ends the request on both paths, turning the request message into its reply in place. Callers
// therefore log first and return right after it.
void respond(ns_client_t *client, umo_result_t result) {
  dns_message_t *message = client->message;
  dns_rcode_t rcode = dns_result_torcode(result);
  umo_result_t msg_result = dns_message_reply(message, true);
  // The first try keeps the question section; the second does without it, so a message with an
  // unusable question can still be answered. If both fail, nothing is sent.
  if (msg_result != UMO_R_SUCCESS) msg_result = dns_message_reply(message, false);
  if (msg_result != UMO_R_SUCCESS) {
    ns_client_next(client, msg_result);
    return;
  }
  message->rcode = rcode;
  if (rcode == dns_rcode_noerror)
    message->flags |= DNS_MESSAGEFLAG_AA;
  else
    message->flags &= ~DNS_MESSAGEFLAG_AA;
  ns_client_send(client);
}

}  // namespace

void ns_notify_start(ns_client_t *client) {
  dns_message_t *request = client->message;

  // The question: exactly one name with exactly one set, of type SOA.
  umo_result_t result = dns_message_firstname(request, DNS_SECTION_QUESTION);
  if (result != UMO_R_SUCCESS) {
    notify_log(client, UMO_LOG_NOTICE, "notify question section empty");
    respond(client, DNS_R_FORMERR);
    return;
  }
  dns_name_t *zonename = nullptr;
  dns_message_currentname(request, DNS_SECTION_QUESTION, &zonename);
  dns_rdataset_t *zone_rdataset = UMO_LIST_HEAD(zonename->list);
  // The order matters: nextname moves the section's cursor and runs only once the name is known to
  // hold exactly one set. UMO_R_NOMORE then means no second name follows.
  if (zone_rdataset == nullptr || UMO_LIST_NEXT(zone_rdataset, link) != nullptr ||
      dns_message_nextname(request, DNS_SECTION_QUESTION) != UMO_R_NOMORE) {
    notify_log(client, UMO_LOG_NOTICE, "notify question section contains multiple RRs");
    respond(client, DNS_R_FORMERR);
    return;
  }
  if (zone_rdataset->type != dns_rdatatype_soa) {
    notify_log(client, UMO_LOG_NOTICE, "notify question section contains no SOA");
    respond(client, DNS_R_FORMERR);
    return;
  }

  // Stays empty for an unsigned message, so the log lines can append it unconditionally. One key
  // name fits even at its longest: 8 + 1023 + 1 characters and the terminator make 1033.
  char tsigbuf[1034] = "";
  dns_tsigkey_t *tsigkey = dns_message_gettsigkey(request);
  if (tsigkey != nullptr) {
    char namebuf[1024];
    dns_name_format(&tsigkey->name, namebuf, sizeof(namebuf));
    if (tsigkey->generated && tsigkey->creator != nullptr) {
      char creatorbuf[1024];
      dns_name_format(tsigkey->creator, creatorbuf, sizeof(creatorbuf));
      // A text that does not fit is cut.
      if (snprintf(tsigbuf, sizeof(tsigbuf), ": TSIG '%s' (%s)", namebuf, creatorbuf) < 0)
        tsigbuf[0] = '\0';
    } else {
      if (snprintf(tsigbuf, sizeof(tsigbuf), ": TSIG '%s'", namebuf) < 0) tsigbuf[0] = '\0';
    }
  }

  char namebuf[1024];
  dns_name_format(zonename, namebuf, sizeof(namebuf));
  dns_zone_t *zone = nullptr;
  // This start value makes a client without a view or zone table end in NOTAUTH.
  result = UMO_R_NOTFOUND;
  if (client->view != nullptr && client->view->zonetable != nullptr)
    result = dns_zt_find(client->view->zonetable, zonename, 0, nullptr, &zone);
  // An enclosing zone is not enough: for a.example with only example served, the lookup gives
  // DNS_R_PARTIALMATCH and the answer is NOTAUTH.
  if (result == UMO_R_SUCCESS) {
    dns_zonetype_t type = dns_zone_gettype(zone);
    if (type == dns_zone_master || type == dns_zone_slave || type == dns_zone_stub) {
      notify_log(client, UMO_LOG_INFO, "received notify for zone '%s'%s", namebuf, tsigbuf);
      result = dns_zone_notifyreceive(zone, &client->peeraddr, request);
      dns_zone_detach(&zone);
      respond(client, result);
      return;
    }
  }
  // A partial match or a zone of another type still holds a reference here.
  if (zone != nullptr) dns_zone_detach(&zone);
  notify_log(client, UMO_LOG_NOTICE, "received notify for zone '%s'%s: not authoritative",
             namebuf, tsigbuf);
  respond(client, DNS_R_NOTAUTH);
}
