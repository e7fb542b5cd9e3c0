// Result texts: the base table is built in; other libraries register theirs by class.
#include <umo/result.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {
// Indexed directly by result code, so the order must follow the numbering of the codes. A new code
// needs its text at the matching position. Too many strings fail to compile, but missing ones
// leave null pointers at the end.
const char *base_texts[UMO_R_NBASE] = {
    "success",                       // 0
    "out of memory",                 // 1
    "timed out",                     // 2
    "no available threads",          // 3
    "address not available",         // 4
    "address in use",                // 5
    "permission denied",             // 6
    "no pending connections",        // 7
    "network unreachable",           // 8
    "host unreachable",              // 9
    "network down",                  // 10
    "host down",                     // 11
    "connection refused",            // 12
    "not enough free resources",     // 13
    "end of file",                   // 14
    "socket already bound",          // 15
    "reload",                        // 16
    "lock busy",                     // 17
    "already exists",                // 18
    "ran out of space",              // 19
    "operation canceled",            // 20
    "socket is not bound",           // 21
    "shutting down",                 // 22
    "not found",                     // 23
    "unexpected end of input",       // 24
    "failure",                       // 25
    "I/O error",                     // 26
    "not implemented",               // 27
    "unbalanced parentheses",        // 28
    "no more",                       // 29
    "invalid file",                  // 30
    "bad base64 encoding",           // 31
    "unexpected token",              // 32
    "quota reached",                 // 33
    "unexpected error",              // 34
    "already running",               // 35
    "ignore",                        // 36
    "address mask not contiguous",   // 37
    "file not found",                // 38
    "file already exists",           // 39
    "socket is not connected",       // 40
    "out of range",                  // 41
    "out of entropy",                // 42
    "invalid use of multicast address",  // 43
    "not a file",                    // 44
    "not a directory",               // 45
    "queue is full",                 // 46
    "address family mismatch",       // 47
    "address family not supported",  // 48
    "bad hex encoding",              // 49
    "too many open files",           // 50
    "not blocking",                  // 51
    "unbalanced quotes",             // 52
    "operation in progress",         // 53
    "connection reset",              // 54
    "soft quota reached",            // 55
    "not a valid number",            // 56
    "disabled",                      // 57
    "max size",                      // 58
    "invalid address format",        // 59
    "bad base32 encoding",           // 60
    "unset",                         // 61
    "disk full",                     // 62
};

// One registered class of codes, covering base up to but not including base + count. The texts
// array belongs to the registering library and is not copied, so it and its strings must stay
// valid as long as results may be looked up.
struct table {
  unsigned int base;
  unsigned int count;
  const char **texts;
};

std::mutex tables_lock;
// A function-local static is built on first use, so another library may register its texts from a
// static initialiser without depending on the order in which source files are initialised. Call it
// with tables_lock held, since the vector may move its elements as it grows.
std::vector<table> &tables() {
  static std::vector<table> t;
  return t;
}
}  // namespace

// Base codes are answered without the lock; only others search the registered tables. The returned
// pointer outlives the lock because it points to the registrant's string, not into the vector.
const char *umo_result_totext(umo_result_t result) {
  if (result < UMO_R_NBASE) return base_texts[result];
  {
    std::lock_guard<std::mutex> g(tables_lock);
    // Tables are searched in the order they were registered, so the first one with a text for the
    // code wins. A null entry counts as having no text and the search goes on.
    for (const auto &t : tables())
      if (result >= t.base && result < t.base + t.count && t.texts[result - t.base] != nullptr)
        return t.texts[result - t.base];
  }
  // One buffer per thread: the text stays intact until the same thread looks up another unknown
  // code, so copy it if two such texts are needed at once.
  static thread_local char buf[64];
  snprintf(buf, sizeof(buf), "unknown result %u", result);
  return buf;
}

// Only an identical base is refused, with UMO_R_EXISTS and the first table kept; overlapping
// ranges with different bases are both accepted. The check and the insertion share one lock, so
// two threads cannot both register the same base.
umo_result_t umo_result_register(unsigned int base, unsigned int count, const char **texts) {
  std::lock_guard<std::mutex> g(tables_lock);
  for (const auto &t : tables())
    if (t.base == base) return UMO_R_EXISTS;
  tables().push_back({base, count, texts});
  return UMO_R_SUCCESS;
}

// Maps system errors onto the base codes, folding several into one where callers need no
// distinction: a full disk, an exceeded disk quota and a too large file all become UMO_R_DISKFULL.
// Pass errno as saved right after the failing call, before another call can change it.
umo_result_t umo_result_fromerrno(int err) {
  switch (err) {
    case 0: return UMO_R_SUCCESS;
    case ENOMEM: return UMO_R_NOMEMORY;
    case ETIMEDOUT: return UMO_R_TIMEDOUT;
    case EADDRNOTAVAIL: return UMO_R_ADDRNOTAVAIL;
    case EADDRINUSE: return UMO_R_ADDRINUSE;
    case EPERM: case EACCES: return UMO_R_NOPERM;
    case ENETUNREACH: return UMO_R_NETUNREACH;
    case EHOSTUNREACH: return UMO_R_HOSTUNREACH;
    case ENETDOWN: return UMO_R_NETDOWN;
    case EHOSTDOWN: return UMO_R_HOSTDOWN;
    case ECONNREFUSED: return UMO_R_CONNREFUSED;
    case ECONNRESET: return UMO_R_CONNECTIONRESET;
    case ENOBUFS: return UMO_R_NORESOURCES;
    case ENOENT: return UMO_R_FILENOTFOUND;
    case EEXIST: return UMO_R_FILEEXISTS;
    case ENOTDIR: return UMO_R_NOTDIRECTORY;
    // EISDIR means a directory turned up where a file was needed, hence "not a file".
    case EISDIR: return UMO_R_NOTFILE;
    case EMFILE: case ENFILE: return UMO_R_TOOMANYOPENFILES;
    case ENOTCONN: return UMO_R_NOTCONNECTED;
    case EAFNOSUPPORT: case EPFNOSUPPORT: return UMO_R_FAMILYNOSUPPORT;
    case EINPROGRESS: return UMO_R_INPROGRESS;
    case ERANGE: case EOVERFLOW: return UMO_R_RANGE;
    case ENOSPC: case EDQUOT: case EFBIG: return UMO_R_DISKFULL;
    case EIO: return UMO_R_IOERROR;
    case ENOSYS: case EOPNOTSUPP: return UMO_R_NOTIMPLEMENTED;
    // Codes without a case, EINTR and EAGAIN among them, end up here, so callers that want to
    // retry on those must test errno themselves first.
    default: return UMO_R_UNEXPECTED;
  }
}
