#pragma once
// File names and file-system operations, with the safe ways to create files.
//
// Files that must never be seen half-written (zones, journals' side files,
// dumps, key files) are written to a unique temporary beside the target
// (mktemplate + openunique) and renamed into place.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include <umo/time.h>
#include <umo/types.h>

// Queries. exists/remove/isplainfile/isdirectory return 38 when the name is
// absent; isplainfile/isdirectory return 30 (invalid file) for another kind of
// object; other failures map from errno.
umo_result_t umo_file_exists(const char *pathname);
umo_result_t umo_file_isplainfile(const char *filename);
umo_result_t umo_file_isdirectory(const char *filename);
umo_result_t umo_file_remove(const char *filename);
// Atomic replacement within one file system; the directory is synced after.
umo_result_t umo_file_rename(const char *oldname, const char *newname);
umo_result_t umo_file_getmodtime(const char *file, umo_time_t *modtime);
// Sets access and modification time.
umo_result_t umo_file_settime(const char *file, const umo_time_t *when);
umo_result_t umo_file_getsize(const char *file, off_t *size);

// Names. All bounded: 19 when the result does not fit (buffer still terminated).
umo_boolean_t umo_file_isabsolute(const char *filename);
// True when changing directory cannot change what the name refers to: an
// absolute name, or "." itself.
umo_boolean_t umo_file_ischdiridempotent(const char *filename);
// The last component of a path ("/usr/sbin/tarnd" -> "tarnd").
umo_result_t umo_file_progname(const char *filename, char *buf, size_t buflen);
// The name made absolute against the working directory (not normalised).
umo_result_t umo_file_absolutepath(const char *filename, char *path, size_t pathlen);
// Splits path into a directory (allocated from mctx; free with umo_mem_free)
// and a base name (pointing into path). "zone.db" -> ".", "/x" -> "/".
// 30 when the path ends in '/' (no base name).
umo_result_t umo_file_splitpath(umo_mem_t *mctx, const char *path, char **dirname,
                                const char **basename);

// Safe creation.
// "dir/tmp-XXXXXXXXXX" beside path (just the template when path has no directory).
umo_result_t umo_file_mktemplate(const char *path, char *buf, size_t buflen);
// mkstemp on the template (rewritten in place to the name made), then mode
// 0666 & ~umask; the stream is opened for writing ("w+").
umo_result_t umo_file_openunique(char *templet, FILE **fp);
// As openunique, binary stream.
umo_result_t umo_file_bopenunique(char *templet, FILE **fp);
// As openunique with mode 0600 (private keys).
umo_result_t umo_file_openuniqueprivate(char *templet, FILE **fp);
// As openunique with an explicit mode (still masked by the umask).
umo_result_t umo_file_openuniquemode(char *templet, unsigned int mode, FILE **fp);
// Creates filename exclusively with mode 0600 and opens it for writing.
// Refuses (18, already exists) an existing path or a symbolic link, dangling or not.
umo_result_t umo_file_safecreate(const char *filename, FILE **fp);
