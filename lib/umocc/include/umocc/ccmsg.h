#pragma once
// The framed reader: reads one command-channel frame (4-byte big-endian length,
// then that many bytes) from a stream socket and reports it as one event.
//
// Every umocc_ccmsg_readmessage posts exactly one event of type 0x80000
// (UMOCC_EVENT_CCMSG) to the task it names, with the action and argument it was
// given. When it runs, m->result says how the read ended:
//   0   the message is in m->buffer (m->length bytes, its used region)
//   14  the peer closed the connection between frames
//   24  the peer closed the connection inside a frame
//   41  the frame announced a length of 0 or above the maximum size
//   20  the read was cancelled (umocc_ccmsg_cancelread)
//   or the socket's failure.
// The event lives in the reader and is reused: umo_event_free on it is allowed
// and releases nothing. The bytes stay valid until the next read or
// invalidate. One read at a time; call the reader's functions from the task
// its reads report to.
#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/socket.h>
#include <umo/types.h>

#include <umocc/types.h>

#define UMOCC_EVENT_CCMSG (UMO_EVENTCLASS_UMOCC + 0)
// The maximum size when none is set.
#define UMOCC_CCMSG_DEFAULTMAXSIZE (1024u * 1024u)

struct umocc_ccmsg {
  unsigned int magic;
  umo_socket_t *sock;    // attached by init, detached by invalidate
  umo_result_t result;   // of the last read
  umo_buffer_t *buffer;  // the last message read (NULL before the first)
  uint32_t length;       // its length
  uint32_t maxsize;
  umo_task_t *task;
  umo_taskaction_t action;
  void *arg;
  umo_mem_t *mctx;
  umo_event_t event;          // the completion, reused for every read
  umo_boolean_t reading;      // a read is outstanding
  unsigned char lenbuf[4];    // the frame's length while it is read
};

// Sets up the reader on a connected socket (the reader keeps a reference).
void umocc_ccmsg_init(umo_mem_t *mctx, umo_socket_t *sock, umocc_ccmsg_t *m);
void umocc_ccmsg_setmaxsize(umocc_ccmsg_t *m, unsigned int maxsize);
// Starts reading the next frame. A failure to start is returned and posts no
// event; success means exactly one event follows.
umo_result_t umocc_ccmsg_readmessage(umocc_ccmsg_t *m, umo_task_t *task, umo_taskaction_t action,
                                     void *arg);
// Ends the outstanding read, whose event then comes with 20; does nothing when
// no read is outstanding.
void umocc_ccmsg_cancelread(umocc_ccmsg_t *m);
// Releases the buffer and the socket reference. No read may be outstanding:
// cancel it and wait for its event first.
void umocc_ccmsg_invalidate(umocc_ccmsg_t *m);
