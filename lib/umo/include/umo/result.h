#pragma once
// Result codes. class = value >> 16: 0 base, 1 DNS, 2 key, 3 RCODE, 5 command channel.
// The numbers below are fixed: callers and other libraries branch on them.
#include <umo/types.h>

enum : umo_result_t {
  UMO_R_SUCCESS = 0,
  UMO_R_NOMEMORY = 1,
  UMO_R_TIMEDOUT = 2,
  UMO_R_NOTHREADS = 3,
  UMO_R_ADDRNOTAVAIL = 4,
  UMO_R_ADDRINUSE = 5,
  UMO_R_NOPERM = 6,
  UMO_R_NOCONN = 7,
  UMO_R_NETUNREACH = 8,
  UMO_R_HOSTUNREACH = 9,
  UMO_R_NETDOWN = 10,
  UMO_R_HOSTDOWN = 11,
  UMO_R_CONNREFUSED = 12,
  UMO_R_NORESOURCES = 13,
  UMO_R_EOF = 14,
  UMO_R_BOUND = 15,
  UMO_R_RELOAD = 16,
  UMO_R_LOCKBUSY = 17,
  UMO_R_EXISTS = 18,
  UMO_R_NOSPACE = 19,
  UMO_R_CANCELED = 20,
  UMO_R_NOTBOUND = 21,
  UMO_R_SHUTTINGDOWN = 22,
  UMO_R_NOTFOUND = 23,
  UMO_R_UNEXPECTEDEND = 24,
  UMO_R_FAILURE = 25,
  UMO_R_IOERROR = 26,
  UMO_R_NOTIMPLEMENTED = 27,
  UMO_R_UNBALANCED = 28,
  UMO_R_NOMORE = 29,
  UMO_R_INVALIDFILE = 30,
  UMO_R_BADBASE64 = 31,
  UMO_R_UNEXPECTEDTOKEN = 32,
  UMO_R_QUOTA = 33,
  UMO_R_UNEXPECTED = 34,
  UMO_R_ALREADYRUNNING = 35,
  UMO_R_IGNORE = 36,
  UMO_R_MASKNOTCONTIG = 37,
  UMO_R_FILENOTFOUND = 38,
  UMO_R_FILEEXISTS = 39,
  UMO_R_NOTCONNECTED = 40,
  UMO_R_RANGE = 41,
  UMO_R_NOENTROPY = 42,
  UMO_R_MULTICAST = 43,
  UMO_R_NOTFILE = 44,
  UMO_R_NOTDIRECTORY = 45,
  UMO_R_QUEUEFULL = 46,
  UMO_R_FAMILYMISMATCH = 47,
  UMO_R_FAMILYNOSUPPORT = 48,
  UMO_R_BADHEX = 49,
  UMO_R_TOOMANYOPENFILES = 50,
  UMO_R_NOTBLOCKING = 51,
  UMO_R_UNBALANCEDQUOTES = 52,
  UMO_R_INPROGRESS = 53,
  UMO_R_CONNECTIONRESET = 54,
  UMO_R_SOFTQUOTA = 55,
  UMO_R_BADNUMBER = 56,
  UMO_R_DISABLED = 57,
  UMO_R_MAXSIZE = 58,
  UMO_R_BADADDRESSFORM = 59,
  UMO_R_BADBASE32 = 60,
  UMO_R_UNSET = 61,
  UMO_R_DISKFULL = 62,  // the file system is full: not a buffer to grow
  UMO_R_NBASE = 63,  // number of base results
};

#define UMO_RESULTCLASS_BASE 0x0000u
#define UMO_RESULTCLASS_DNS 0x10000u
#define UMO_RESULTCLASS_DST 0x20000u
#define UMO_RESULTCLASS_DNSRCODE 0x30000u
#define UMO_RESULTCLASS_UMOCC 0x50000u

// Never NULL: unregistered numbers give "unknown result %u" (in a per-thread buffer).
const char *umo_result_totext(umo_result_t result);

// Registers `count` texts for results base, base+1, ... (base is a class value).
umo_result_t umo_result_register(unsigned int base, unsigned int count, const char **texts);

// Maps errno of a failed system call to the closest result.
umo_result_t umo_result_fromerrno(int err);
