// The option parser. `place` walks the letters of the current argv element, so
// grouped letters ("-gc file") come out one per call.
#include <umo/commandline.h>

#include <cstdio>
#include <cstring>

#include <umo/assertions.h>

// Once parsing returns -1, this is the index of the first argument that is not an option.
int umo_commandline_index = 1;
int umo_commandline_option = 0;
char *umo_commandline_argument = nullptr;
char *umo_commandline_progname = nullptr;
umo_boolean_t umo_commandline_errprint = UMO_TRUE;
umo_boolean_t umo_commandline_reset = UMO_FALSE;

namespace {
char endopt[] = "";
char *place = endopt;

char *basename_of(char *path) {
  char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
}  // namespace

int umo_commandline_parse(int argc, char *const *argv, const char *options) {
  REQUIRE(argc >= 0);
  REQUIRE(argv != nullptr || argc == 0);
  REQUIRE(options != nullptr);

  const char *progname = umo_commandline_progname;
  if (progname == nullptr) progname = argc > 0 && argv[0] != nullptr ? basename_of(argv[0]) : "";
  // A leading ':' in options silences the messages and makes a missing argument return ':' instead
  // of '?'.
  bool quiet_colon = options[0] == ':';

  // The request is cleared as it is honoured, and any half-read group of letters is dropped.
  if (umo_commandline_reset) {
    umo_commandline_reset = UMO_FALSE;
    umo_commandline_index = 1;
    place = endopt;
  }
  if (*place == '\0') {
    if (umo_commandline_index < 1) umo_commandline_index = 1;
    // A lone "-" is an ordinary argument, so parsing stops there without stepping over it.
    if (umo_commandline_index >= argc || argv[umo_commandline_index] == nullptr ||
        argv[umo_commandline_index][0] != '-' || argv[umo_commandline_index][1] == '\0') {
      place = endopt;
      umo_commandline_argument = nullptr;
      return -1;
    }
    place = argv[umo_commandline_index] + 1;
    // "--" ends the options and is itself skipped.
    if (place[0] == '-' && place[1] == '\0') {
      umo_commandline_index++;
      place = endopt;
      umo_commandline_argument = nullptr;
      return -1;
    }
  }

  umo_commandline_option = (unsigned char)*place++;
  // ':' marks options that take an argument, so it can never be an option letter.
  const char *spec = umo_commandline_option == ':' ? nullptr : strchr(options, umo_commandline_option);
  if (spec == nullptr) {
    // The index moves on only after an element's last letter, so the rest of a group is still
    // parsed after an unknown one.
    if (*place == '\0') umo_commandline_index++;
    umo_commandline_argument = nullptr;
    if (umo_commandline_errprint && !quiet_colon)
      fprintf(stderr, "%s: illegal option -- %c\n", progname, umo_commandline_option);
    return '?';
  }

  if (spec[1] != ':') {
    umo_commandline_argument = nullptr;
    if (*place == '\0') umo_commandline_index++;
    return umo_commandline_option;
  }

  if (*place != '\0') {
    // The rest of the element is the argument, even if its characters are option letters too. With
    // "c:", both "-cfile" and "-c file" yield "file".
    umo_commandline_argument = place;  // attached: "-cfile"
  } else if (++umo_commandline_index < argc) {
    umo_commandline_argument = argv[umo_commandline_index];  // detached: "-c file"
  } else {
    place = endopt;
    umo_commandline_argument = nullptr;
    if (quiet_colon) return ':';
    if (umo_commandline_errprint)
      fprintf(stderr, "%s: option requires an argument -- %c\n", progname, umo_commandline_option);
    return '?';
  }
  place = endopt;
  umo_commandline_index++;
  return umo_commandline_option;
}
