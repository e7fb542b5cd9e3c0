#pragma once
// Log category and modules of the configuration library: category "config";
// modules "parser" (syntax errors and warnings) and "config" (messages about
// one configuration element, cfg_obj_log).
#include <umo/log.h>
#include <umo/types.h>

extern umo_logcategory_t cfg_categories[];
extern umo_logmodule_t cfg_modules[];

#define CFG_LOGCATEGORY_CONFIG (&cfg_categories[0])
#define CFG_LOGMODULE_PARSER (&cfg_modules[0])
#define CFG_LOGMODULE_CONFIG (&cfg_modules[1])

// Registers the table in lctx (once per context: a second call for the same
// context does nothing).
void cfg_log_init(umo_log_t *lctx);
