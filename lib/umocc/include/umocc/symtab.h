#pragma once
// The replay table: remembers the MAC of every accepted message until the
// message could no longer be accepted anyway, so a recorded message cannot be
// played to the server a second time. In memory only; one table serves every
// listener of a server. Not locked: use it from one task.
#include <umocc/sexpr.h>
#include <umocc/types.h>

umo_result_t umocc_cc_createsymtab(umocc_symtab_t **symtabp);
void umocc_symtab_destroy(umocc_symtab_t **symtabp);
// Forgets the entries whose time ran out before now.
void umocc_cc_cleansymtab(umocc_symtab_t *symtab, umocc_time_t now);
// 18 (exists) when a message with the same MAC (_auth.hsha) is still remembered;
// otherwise records it until its _ctrl._exp, or _ctrl._tim + 300 when it has no
// _exp, and returns 0. 0x50001 when the message has no MAC or neither time.
umo_result_t umocc_cc_checkdup(umocc_symtab_t *symtab, umocc_sexpr_t *message, umocc_time_t now);
// Entries currently held (for tests and statistics).
unsigned int umocc_symtab_count(umocc_symtab_t *symtab);
