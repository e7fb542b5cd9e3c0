#pragma once
// stdio with results. A failed flush, sync or close is always reported, never
// lost: that is where a full disk shows up for buffered writes.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include <umo/types.h>

// 38 when the file does not exist (for read modes).
umo_result_t umo_stdio_open(const char *filename, const char *mode, FILE **fp);
umo_result_t umo_stdio_close(FILE *f);
umo_result_t umo_stdio_seek(FILE *f, off_t offset, int whence);
umo_result_t umo_stdio_tell(FILE *f, off_t *offsetp);
// Reads nmemb items; 14 (end of input) when the file ended first. *nret (when
// not NULL) receives the number of whole items read.
umo_result_t umo_stdio_read(void *ptr, size_t size, size_t nmemb, FILE *f, size_t *nret);
umo_result_t umo_stdio_write(const void *ptr, size_t size, size_t nmemb, FILE *f, size_t *nret);
umo_result_t umo_stdio_flush(FILE *f);
// Flushes and then fsyncs to disk.
umo_result_t umo_stdio_sync(FILE *f);
