#pragma once
// What the entry point offers the other modules: early messages (to standard error
// before logging exists, logged after) and the memory-statistics file name.
#include <umo/types.h>

void ns_main_earlywarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void ns_main_earlyfatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Keeps a copy of the file name (NULL: none) written with memory statistics at exit.
void ns_main_setmemstats(const char *filename);
// Finds the service-manager instance that started the process; *instance must be
// NULL and receives a name allocated from mctx. 25 when there is none.
umo_result_t ns_smf_get_instance(char **instance, int debug, umo_mem_t *mctx);
