// tarn-retire: revokes a DNSSEC key. It sets the REVOKE flag and the revocation
// date (now) and writes the key as a new pair, whose tag differs from the old
// one because the flags changed. Optionally it removes the old pair, or only
// prints the tag the key would have once revoked.
//
// The old pair is removed only after the new pair has been written, so no
// failure can leave the key without any file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/keyvalues.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"

// Reads one key pair, changes its flags and revocation time in memory and has the key library
// write it back under the file name that follows from the changed key. All state lives in main,
// which runs straight through: options, directory, library set-up, then either the tag print of -R
// or the revocation. In the revocation the order carries the logic, because file names are
// computed from the key's current flags: the new name needs the flag set, and the old names need
// it cleared again.
const char *program = "tarn-retire";
int verbose = 0;

namespace {

[[noreturn]] void usage(void) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s [options] keyfile\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "    -E engine:    specify OpenSSL engine\n");
  fprintf(stderr, "    -f:\t   force overwrite\n");
  fprintf(stderr, "    -K directory: use directory for key files\n");
  fprintf(stderr, "    -h:\t   help\n");
  fprintf(stderr, "    -r:\t   remove old keyfiles after creating revoked version\n");
  fprintf(stderr, "    -v level:\t   set level of verbosity\n");
  fprintf(stderr, "Output:\n");
  fprintf(stderr, "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n");
  exit(-1);
}

}  // namespace

int main(int argc, char **argv) {
  const char *engine = nullptr;
  char *dir = nullptr;
  bool force = false, removefile = false, id = false;
  umo_mem_t *mctx = nullptr;
  umo_entropy_t *ectx = nullptr;
  dst_key_t *key = nullptr;
  char keystr[DST_KEY_FORMATSIZE];
  char newname[1024], oldname[1024];
  umo_buffer_t buf;
  umo_result_t result;
  int ch;

  if (argc == 1) usage();

  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) fatal("Out of memory");
  dns_result_register();
  dst_result_register();
  umo_commandline_errprint = UMO_FALSE;

  while ((ch = umo_commandline_parse(argc, argv, "E:fK:rRhv:")) != -1) {
    const char *arg = umo_commandline_argument;
    switch (ch) {
      case 'E': engine = arg; break;
      case 'f': force = true; break;
      case 'K':
        // A repeated -K replaces the earlier copy. dir holds memory from mctx here as well as
        // after the path split below, so a single free at the end serves both cases.
        if (dir != nullptr) umo_mem_free(mctx, dir);
        dir = umo_mem_strdup(mctx, arg);
        if (dir == nullptr) fatal("Failed to allocate memory for directory");
        break;
      case 'r': removefile = true; break;
      case 'R': id = true; break;
      case 'v': {
        char *end;
        errno = 0;
        long v = strtol(arg, &end, 0);
        if (*arg == '\0' || *end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN)
          fatal("-v must be followed by a number");
        verbose = int(v);
        break;
      }
      case '?':
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program, umo_commandline_option);
        usage();
      case 'h': usage();
      default:
        fprintf(stderr, "%s: unhandled option -%c\n", program, ch);
        exit(1);
    }
  }

  // An empty argument is refused as well, as it names no key file.
  if (argc < umo_commandline_index + 1 || argv[umo_commandline_index][0] == '\0')
    fatal("The key file name was not specified");
  if (argc > umo_commandline_index + 1) fatal("Extraneous arguments");

  const char *filename = argv[umo_commandline_index];
  // Without -K the directory part of the argument is used, so the new pair lands beside the old
  // one: "keys/Kfile" gives dir "keys" and filename "Kfile". A plain name splits to ".", which is
  // freed again, and dir stays null.
  if (dir == nullptr) {
    char *splitdir = nullptr;
    const char *base;
    result = umo_file_splitpath(mctx, filename, &splitdir, &base);
    if (result != UMO_R_SUCCESS)
      fatal("cannot process filename %s: %s", filename, umo_result_totext(result));
    if (strcmp(splitdir, ".") == 0)
      umo_mem_free(mctx, splitdir);
    else
      dir = splitdir;
    filename = base;
  }

  setup_entropy(mctx, nullptr, &ectx);
  if (umo_hash_create(mctx, ectx, 255) != UMO_R_SUCCESS) fatal("Could not initialize hash");
  result = dst_lib_init2(mctx, ectx, engine, UMO_ENTROPY_BLOCKING | UMO_ENTROPY_GOODONLY);
  if (result != UMO_R_SUCCESS) fatal("Could not initialize dst: %s", umo_result_totext(result));
  umo_entropy_stopcallbacksources(ectx);

  result = dst_key_fromtarndfile(filename, dir, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key);
  if (result != UMO_R_SUCCESS)
    fatal("Invalid keyfile name %s: %s", filename, umo_result_totext(result));

  // -R prints the tag the key would have and leaves key and files as they are. None of the checks
  // of the other branch, such as the one for a key that is already revoked, applies here.
  if (id) {
    printf("%u\n", unsigned(dst_key_rid(key)));
  } else {
    dst_key_format(key, keystr, sizeof(keystr));
    if (verbose > 2) fprintf(stderr, "%s: %s\n", program, keystr);
    if (force)
      set_keyversion(key);
    else
      check_keyversion(key, keystr);

    // The flags as read are kept, because the removal step at the end needs them to get back to
    // the old file names.
    uint32_t flags = dst_key_flags(key);
    if ((flags & DNS_KEYFLAG_REVOKE) != 0) fatal("Key %s is already revoked", keystr);
    if ((flags & DNS_KEYFLAG_KSK) == 0)
      fprintf(stderr, "%s: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, "
                      "but undefined.\n",
              program);

    umo_stdtime_t now;
    umo_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_REVOKE, now);
    // This has to come before the file name is built. The flags are the first 16-bit word of the
    // key data and enter the tag's checksum: flags 257 become 385, so a tag of 1000 normally
    // becomes 1128.
    dst_key_setflags(key, flags | DNS_KEYFLAG_REVOKE);

    umo_buffer_init(&buf, newname, sizeof(newname));
    result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, dir, &buf);
    check_result(result, "dst_key_buildfilename");
    // Another key may already own the new tag. Without -f its files are left alone and the run
    // stops before anything is written.
    if (!force && umo_file_exists(newname) == UMO_R_SUCCESS)
      fatal("Key file %s already exists; use -f to force overwrite", newname);

    result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir);
    if (result != UMO_R_SUCCESS)
      fatal("Failed to write key %s: %s", keystr, umo_result_totext(result));

    // The buffer is set up again because newname still holds the public file's name. Type 0
    // selects neither the public nor the private file, and this name is what a calling script
    // reads.
    umo_buffer_init(&buf, newname, sizeof(newname));
    result = dst_key_buildfilename(key, 0, dir, &buf);
    check_result(result, "dst_key_buildfilename");
    printf("%s\n", newname);

    // An RSAMD5 tag is not a checksum over the flags: the revoked key may
    // carry the old tag, so the "old" files can be the new ones.
    if (removefile && dst_key_alg(key) != DST_ALG_RSAMD5) {
      // With the flag off the tag is the old one again, so the two names built below are those of
      // the old pair. The key object is not written after this point.
      dst_key_setflags(key, flags & ~DNS_KEYFLAG_REVOKE);
      umo_buffer_init(&buf, oldname, sizeof(oldname));
      result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, dir, &buf);
      check_result(result, "dst_key_buildfilename");
      // A removal that fails does not change the exit status; the new pair is in place by then.
      if (umo_file_exists(oldname) == UMO_R_SUCCESS) (void)umo_file_remove(oldname);
      umo_buffer_init(&buf, oldname, sizeof(oldname));
      result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, dir, &buf);
      check_result(result, "dst_key_buildfilename");
      if (umo_file_exists(oldname) == UMO_R_SUCCESS) (void)umo_file_remove(oldname);
    }
  }

  dst_key_free(&key);
  dst_lib_destroy();
  umo_hash_destroy();
  cleanup_entropy(&ectx);
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  // dir was allocated from mctx, so it is freed before the context is destroyed.
  if (dir != nullptr) umo_mem_free(mctx, dir);
  umo_mem_destroy(&mctx);
  fflush(stdout);
  // The flush before this makes a failed write of the printed name or tag visible here and in the
  // exit status.
  return ferror(stdout) ? 1 : 0;
}
