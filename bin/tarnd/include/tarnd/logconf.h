#pragma once
// The `logging` statement of the configuration turned into a logging
// configuration.
#include <umo/log.h>
#include <umo/types.h>

#include <umocfg/cfg.h>

// Applies the statement to lcfg; with lcfg NULL it only checks it (and only looks
// at file channels' files, never creating them).
umo_result_t ns_log_configure(umo_logconfig_t *lcfg, const cfg_obj_t *logstmt);
