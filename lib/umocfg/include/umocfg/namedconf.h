#pragma once
// The grammars of the programs' configuration files, and the pieces of them
// that callers name directly.
#include <umocfg/grammar.h>

// Whole files.
extern const cfg_type_t cfg_type_tarndconf;    // tarnd.conf
extern const cfg_type_t cfg_type_tarnkeys;     // trusted-keys / managed-keys file (tarn.keys)
extern const cfg_type_t cfg_type_newzones;     // a view's new-zone file: zone statements
extern const cfg_type_t cfg_type_addzoneconf;  // "addzone name [class [view]] { ... };"
extern const cfg_type_t cfg_type_sessionkey;   // one key statement (session key file)
extern const cfg_type_t cfg_type_tarnctlconf;  // tarnctl.conf
extern const cfg_type_t cfg_type_tarnctlkey;   // tarnctl.key: one key, optional controls

// Statements and option maps.
extern const cfg_type_t cfg_type_options;   // the options { } map of tarnd.conf
extern const cfg_type_t cfg_type_viewopts;  // the map of a view statement
extern const cfg_type_t cfg_type_zoneopts;  // the map of a zone statement
extern const cfg_type_t cfg_type_zone;      // tuple name, class, options
extern const cfg_type_t cfg_type_view;      // tuple name, class, options
extern const cfg_type_t cfg_type_key;       // named map: algorithm, secret
extern const cfg_type_t cfg_type_server;    // named map (a netprefix)
extern const cfg_type_t cfg_type_logging;
extern const cfg_type_t cfg_type_controls;
extern const cfg_type_t cfg_type_plume;
