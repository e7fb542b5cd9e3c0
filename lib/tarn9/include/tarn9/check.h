#pragma once
// The semantic check of a parsed server configuration: everything the
// grammar lets through but the server would refuse, misread or treat as an
// internal error at load time. Every fault is logged against the element it
// concerns ("file:line: message", through cfg_obj_log) and the check goes on,
// so one run reports all of them; identical messages for the same place are
// logged once.
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/types.h>

#include <umocfg/cfg.h>

// config is a tree parsed with cfg_type_tarndconf. 0 when it is sound, 25
// (failure) after logging every fault. Warnings (things that work but are
// probably not meant) are logged without failing.
umo_result_t tarn9_check_tarndconf(const cfg_obj_t *config, umo_log_t *logctx, umo_mem_t *mctx);

// One `key` statement: `algorithm` and `secret` present; the algorithm one of
// hmac-md5, hmac-md5.sig-alg.reg.int, hmac-sha1, hmac-sha224, hmac-sha256,
// hmac-sha384, hmac-sha512 (any case), the truncatable ones optionally with
// "-bits": a multiple of 8, at least 80 and at least half the digest, at most
// the digest; the secret non-empty, valid base64 (a warning below 16 bytes).
// 0, or 25 after logging the faults.
umo_result_t tarn9_check_key(const cfg_obj_t *keyobj, umo_log_t *logctx);
