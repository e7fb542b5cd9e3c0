#pragma once
// Directory reading, and the working and root directory changes of start-up.
#include <dirent.h>

#include <umo/types.h>

typedef struct umo_direntry {
  char name[256];
  unsigned int length;
} umo_direntry_t;

typedef struct umo_dir {
  unsigned int magic;
  DIR *handle;
  umo_direntry_t entry;  // the entry of the last successful read
} umo_dir_t;

void umo_dir_init(umo_dir_t *dir);
// 38 when the directory does not exist.
umo_result_t umo_dir_open(umo_dir_t *dir, const char *dirname);
// Next entry into dir->entry ("." and ".." included); 29 (no more) at the end.
umo_result_t umo_dir_read(umo_dir_t *dir);
umo_result_t umo_dir_reset(umo_dir_t *dir);
void umo_dir_close(umo_dir_t *dir);

umo_result_t umo_dir_chdir(const char *dirname);
// chroot and chdir("/") into it; needs root (6 otherwise).
umo_result_t umo_dir_chroot(const char *dirname);
// mkdtemp: creates a unique directory from a template ending in XXXXXX.
umo_result_t umo_dir_createunique(char *templet);
