// stdio with results mapped from errno.
#include <umo/stdio.h>

#include <unistd.h>

#include <cerrno>

#include <umo/assertions.h>
#include <umo/result.h>

// Callers clear errno before the stdio call; otherwise a value left by an earlier, unrelated call
// would be reported as the cause.
static umo_result_t from_errno(int err) {
  if (err == 0) return UMO_R_UNEXPECTED;  // stdio failed without saying why
  return umo_result_fromerrno(err);
}

umo_result_t umo_stdio_open(const char *filename, const char *mode, FILE **fp) {
  REQUIRE(filename != nullptr && mode != nullptr && fp != nullptr);
  errno = 0;
  FILE *f = fopen(filename, mode);
  if (f == nullptr) return from_errno(errno);
  *fp = f;
  return UMO_R_SUCCESS;
}

umo_result_t umo_stdio_close(FILE *f) {
  REQUIRE(f != nullptr);
  errno = 0;
  // fclose gives up the stream even when it fails, for example on writing the last buffered bytes,
  // so f must not be used again after either result.
  if (fclose(f) != 0) return from_errno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_stdio_seek(FILE *f, off_t offset, int whence) {
  REQUIRE(f != nullptr);
  errno = 0;
  if (fseeko(f, offset, whence) != 0) return from_errno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_stdio_tell(FILE *f, off_t *offsetp) {
  REQUIRE(f != nullptr && offsetp != nullptr);
  errno = 0;
  off_t o = ftello(f);
  if (o < 0) return from_errno(errno);
  *offsetp = o;
  return UMO_R_SUCCESS;
}

umo_result_t umo_stdio_read(void *ptr, size_t size, size_t nmemb, FILE *f, size_t *nret) {
  REQUIRE(ptr != nullptr && f != nullptr);
  // Drops an end-of-file mark left from earlier, so the feof test below speaks of this read. With
  // nmemb 10 and 4 items left, *nret becomes 4 and the result is UMO_R_EOF, so the caller still
  // has data to use.
  clearerr(f);
  errno = 0;
  size_t n = fread(ptr, size, nmemb, f);
  if (nret != nullptr) *nret = n;
  if (n == nmemb) return UMO_R_SUCCESS;
  if (feof(f)) return UMO_R_EOF;
  return from_errno(errno);
}

umo_result_t umo_stdio_write(const void *ptr, size_t size, size_t nmemb, FILE *f, size_t *nret) {
  REQUIRE(ptr != nullptr && f != nullptr);
  clearerr(f);
  errno = 0;
  size_t n = fwrite(ptr, size, nmemb, f);
  if (nret != nullptr) *nret = n;
  if (n == nmemb) return UMO_R_SUCCESS;
  return from_errno(errno);
}

umo_result_t umo_stdio_flush(FILE *f) {
  REQUIRE(f != nullptr);
  errno = 0;
  if (fflush(f) != 0) return from_errno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_stdio_sync(FILE *f) {
  REQUIRE(f != nullptr);
  umo_result_t r = umo_stdio_flush(f);
  // fsync covers only what has reached the descriptor, so stdio's buffer must be out first.
  if (r != UMO_R_SUCCESS) return r;
  if (fsync(fileno(f)) != 0) return from_errno(errno);
  return UMO_R_SUCCESS;
}
