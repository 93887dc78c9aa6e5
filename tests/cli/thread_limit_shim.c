// Preloaded into effect-host by thread_limit_test.cpp: pthread_create
// refuses (EAGAIN) as the system does under a queue's limits.
//   THREAD_LIMIT=N          at most N threads live at once (ulimit -u for a
//                           user with no other process)
//   THREAD_REFUSE_FROM=N    the host's own starts fail from the N-th on
//                           (from 0): a limit reached while the run goes on
//   THREAD_LOG=PATH         one line per start of the host's own: its site
// "The host's own": started from effect-host's code, not by a library that
// effect-host asked for a pool (OpenImageIO, OpenEXR, Mesa), whose starts
// the run only makes where it knows threads are to be had. Threads a
// library starts as it is loaded (log4cplus, through OpenVDB) are never
// refused: the process ends before effect-host runs, whatever it does.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int live;
static atomic_int own;

struct Start {
  void* (*fn)(void*);
  void* arg;
};

static void* Run(void* p) {
  struct Start start = *(struct Start*)p;
  free(p);
  void* result = start.fn(start.arg);
  atomic_fetch_sub(&live, 1);
  return result;
}

static int Contains(const char* text, const char* part) { return text && strstr(text, part); }

// 1 for a start at load, 2 for a library's pool, 0 for the host's own; the
// site is the innermost return address in effect-host.
static int Kind(uintptr_t* site) {
  void* frames[32];
  const int count = backtrace(frames, 32);
  int host = 0;
  *site = 0;
  for (int k = 1; k < count; ++k) {
    Dl_info info;
    if (!dladdr(frames[k], &info)) continue;
    if (Contains(info.dli_fname, "log4cplus")) return 1;
    if (Contains(info.dli_fname, "OpenImageIO") || Contains(info.dli_fname, "IlmThread") ||
        Contains(info.dli_fname, "_dri.so") || Contains(info.dli_fname, "gallium"))
      return 2;
    if (!host && Contains(info.dli_fname, "effect-host")) {
      host = 1;
      *site = (uintptr_t)frames[k] - (uintptr_t)info.dli_fbase;
    }
  }
  return host ? 0 : 2;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static CreateFn real;
  if (!real) real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
  uintptr_t site = 0;
  const int kind = Kind(&site);
  if (kind == 0) {
    const int n = atomic_fetch_add(&own, 1);
    const char* log = getenv("THREAD_LOG");
    if (log) {
      FILE* f = fopen(log, "a");
      if (f) {
        fprintf(f, "%lx\n", (unsigned long)site);
        fclose(f);
      }
    }
    const char* from = getenv("THREAD_REFUSE_FROM");
    if (from && n >= atoi(from)) return EAGAIN;
  }
  const char* limit = getenv("THREAD_LIMIT");
  const int now = atomic_fetch_add(&live, 1);
  if (kind != 1 && limit && now >= atoi(limit)) {
    atomic_fetch_sub(&live, 1);
    return EAGAIN;
  }
  struct Start* start = malloc(sizeof *start);
  if (!start) {
    atomic_fetch_sub(&live, 1);
    return EAGAIN;
  }
  start->fn = fn;
  start->arg = arg;
  const int error = real(thread, attr, Run, start);
  if (error) {
    free(start);
    atomic_fetch_sub(&live, 1);
  }
  return error;
}
