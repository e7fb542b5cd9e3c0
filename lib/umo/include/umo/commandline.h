#pragma once
// The option parser: one option letter per call over argv, in the usual Unix
// style ("-a -b", grouped "-ab", an argument attached "-cfile" or detached
// "-c file"). The scan state is process-wide, like the globals below.
#include <umo/types.h>

// Index of the next argv element to look at (starts at 1).
extern int umo_commandline_index;
// The option letter last seen (also the offending letter when '?' is returned).
extern int umo_commandline_option;
// The argument of the option just returned, or NULL.
extern char *umo_commandline_argument;
// Name printed in the parser's messages; when NULL the last path component of
// argv[0] is printed.
extern char *umo_commandline_progname;
// When false the parser prints nothing (default true).
extern umo_boolean_t umo_commandline_errprint;
// Set to true to restart the scan from argv[1] (a second pass over the same
// arguments); the parser clears it.
extern umo_boolean_t umo_commandline_reset;

// Returns the next option letter, or -1 when the options end: at "--" (which is
// skipped), at a lone "-" or at the first argument not starting with '-'.
// Returns '?' for a letter not in `options` ("%s: illegal option -- %c") or a
// missing argument ("%s: option requires an argument -- %c"), printing the
// message on standard error when errprint is true. A letter followed by one or
// more ':' in `options` takes a required argument. When `options` starts with
// ':', a missing argument returns ':' and nothing is printed.
int umo_commandline_parse(int argc, char *const *argv, const char *options);
