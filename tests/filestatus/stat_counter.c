/* Counts the status calls of the process it is preloaded into (LD_PRELOAD), then hands each to
 * the C library: the kelmoor suite reads the count to see how often a file is examined. The
 * interpreter and kelmoor both reach the C library's stat through the stat64 symbol (large-file
 * build); stat is counted as well in case a build calls it by that name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>

static unsigned long calls;

__attribute__((visibility("default"))) unsigned long stat_counter_calls(void) {
  return __atomic_load_n(&calls, __ATOMIC_RELAXED);
}

/* The C library's function `name`, looked up once; the call is counted. */
static void *counted(const char *name, void **real) {
  void *fn = __atomic_load_n(real, __ATOMIC_RELAXED);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(real, fn, __ATOMIC_RELAXED);
  }
  __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
  return fn;
}

__attribute__((visibility("default"))) int stat(const char *path, struct stat *st) {
  static void *real;
  return ((int (*)(const char *, struct stat *))counted("stat", &real))(path, st);
}

__attribute__((visibility("default"))) int stat64(const char *path, struct stat64 *st) {
  static void *real;
  return ((int (*)(const char *, struct stat64 *))counted("stat64", &real))(path, st);
}
