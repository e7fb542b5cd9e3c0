// The configuration library's log table. Like every registered table, its ids
// are filled in at registration; programs register the tables in the same
// order in every context they make, so the ids agree between contexts.
#include <umocfg/log.h>

#include <umo/assertions.h>

umo_logcategory_t cfg_categories[] = {
    {"config", 0},
    {nullptr, 0},
};

umo_logmodule_t cfg_modules[] = {
    {"parser", 0},
    {"config", 0},
    {nullptr, 0},
};

void cfg_log_init(umo_log_t *lctx) {
  REQUIRE(lctx != nullptr);
  if (umo_log_categorybyname(lctx, cfg_categories[0].name) != &cfg_categories[0])
    umo_log_registercategories(lctx, cfg_categories);
  if (umo_log_modulebyname(lctx, cfg_modules[0].name) != &cfg_modules[0])
    umo_log_registermodules(lctx, cfg_modules);
}
