#pragma once
// The TCP message reader: reads one DNS message from a stream socket in the
// RFC 1035 framing (a 2-byte big-endian length, then that many bytes) and
// reports it as one event.
//
// Every dns_tcpmsg_readmessage that succeeds posts exactly one event of type
// DNS_EVENT_TCPMSG (0x40007) to the task it names, with the action and argument
// it was given and the reader as the sender. When it runs, tcpmsg->result says
// how the read ended:
//   0   the message is in tcpmsg->buffer (its used region, tcpmsg->size bytes)
//   14  the peer closed the connection between messages
//   24  the peer closed inside a message, or announced a length of 0
//   41  the message is longer than the maximum size (setmaxsize)
//   20  the read was cancelled (dns_tcpmsg_cancelread)
//   or the socket's failure.
// The event lives in the reader and is reused for every read: umo_event_free on it
// is allowed and releases nothing. The bytes stay the reader's until the next read,
// keepbuffer or invalidate. One read at a time; call the reader from the task its
// reads report to.
#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/types.h>

#include <dns/events.h>
#include <dns/types.h>

#define DNS_TCPMSG_MAGIC UMO_MAGIC('T', 'C', 'P', 'm')
#define DNS_TCPMSG_VALID(t) UMO_MAGIC_VALID(t, DNS_TCPMSG_MAGIC)

// The maximum message size when none is set (the framing's own limit).
#define DNS_TCPMSG_DEFAULTMAXSIZE 65535u

typedef struct dns_tcpmsg {
  unsigned int magic;
  uint16_t size;              // length of the message read
  umo_buffer_t buffer;        // the message (base NULL when none is held)
  unsigned int maxsize;
  umo_mem_t *mctx;            // attached by init
  umo_socket_t *sock;         // attached by init, detached by invalidate
  umo_task_t *task;           // while a read is outstanding
  umo_taskaction_t action;
  void *arg;
  umo_event_t event;          // the completion, reused
  umo_result_t result;        // of the last read
  umo_sockaddr_t address;     // the peer (when the socket knows it)
  umo_boolean_t reading;      // a read is outstanding
  unsigned char lenbuf[2];    // the length while it is read
} dns_tcpmsg_t;

// Sets up the reader on a connected socket (the reader keeps a reference).
void dns_tcpmsg_init(umo_mem_t *mctx, umo_socket_t *sock, dns_tcpmsg_t *tcpmsg);
// Messages longer than maxsize end the read with 41 (1..65535).
void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize);
// Starts reading the next message (the previous message's buffer is released
// unless it was kept). A failure to start is returned and posts no event;
// success means exactly one event follows.
umo_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, umo_task_t *task,
                                    umo_taskaction_t action, void *arg);
// Ends the outstanding read, whose event then comes with 20; does nothing when
// no read is outstanding.
void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg);
// Hands the last message's buffer to the caller, who later releases its memory
// with umo_mem_put(mctx, buffer->base, buffer->length) on the reader's memory
// context. The reader forgets it. A reader holding no message gives an
// invalidated buffer (base NULL).
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, umo_buffer_t *buffer);
// Releases the buffer and the socket reference. No read may be outstanding:
// cancel it and wait for its event first.
void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg);
