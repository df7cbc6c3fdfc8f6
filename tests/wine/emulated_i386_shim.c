/* LD_PRELOAD library that lets 32-bit Wine run through qemu-i386 user-mode
 * emulation, on machines whose kernel refuses 32-bit x86 programs
 * (tests/wine/emulated_i386.sh registers qemu for them in a private user
 * namespace and preloads this library into every process it starts).
 *
 * It does two jobs, only in an i386 process; built for x86-64 it is empty,
 * so that LD_PRELOAD='<folder>/$LIB/emulated_i386_shim.so' keeps 64-bit
 * processes quiet.
 *
 * 1. The job of Wine's preloader, which Debian's 32-bit Wine lacks: before
 *    the loader's main, reserve what is still free of the address ranges
 *    Wine must own (the low 1 MiB, the range where Windows images and heaps
 *    go, the shared user data near 2 GiB) and publish the list through the
 *    loader's exported wine_main_preload_info. Without it, Wine under qemu
 *    finds those ranges taken ("failed to map the shared user data").
 *
 * 2. Per-thread segments. qemu-i386 keeps one global descriptor table for
 *    all threads of a process: every thread's set_thread_area writes the
 *    same entry, so a segment register reloaded from it (after every signal
 *    handler, and by Wine itself) gets the base of whichever thread wrote
 *    last, and a thread reads another thread's TEB or thread-local data.
 *    So:
 *    - Wine is refused a global descriptor entry of its own for %fs (its
 *      set_thread_area through syscall()); it then gives each thread a
 *      local descriptor entry, which is per thread by construction;
 *    - every thread's %gs (glibc's thread pointer) moves to a local
 *      descriptor entry of its own: the main thread before main, the
 *      others first thing in their start routine, with every signal
 *      blocked from their creation until the move is done. */
#define _GNU_SOURCE
#if defined(__i386__)
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>

typedef long (*syscall_fn)(long, ...);
typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static syscall_fn real_syscall;
static pthread_create_fn real_pthread_create;

static void find_real(void) {
  if (real_syscall == NULL) real_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
  if (real_pthread_create == NULL) real_pthread_create = (pthread_create_fn)dlsym(RTLD_NEXT, "pthread_create");
}

/* --- the preloader's reservations --------------------------------------- */

struct preload_info {
  void* addr;
  size_t size;
};

/* The ranges Wine's own preloader reserves for a 32-bit process. */
static const struct {
  unsigned long start, end;
} wanted[] = {
    {0x00010000UL, 0x00110000UL},
    {0x00110000UL, 0x68000000UL},
    {0x7f000000UL, 0x82000000UL},
};

#define MAX_RESERVED 64
static struct preload_info reserved[MAX_RESERVED + 1];

struct mapping {
  unsigned long start, end;
};

/* The process's mappings, in order, from /proc/self/maps (qemu shows the
 * guest's own). Returns how many were read. */
static int read_maps(struct mapping* maps, int most) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  int n = 0;
  if (f == NULL) return 0;
  while (n < most && fgets(line, sizeof line, f) != NULL) {
    unsigned long start, end;
    if (sscanf(line, "%lx-%lx", &start, &end) == 2) {
      maps[n].start = start;
      maps[n].end = end;
      ++n;
    }
  }
  fclose(f);
  return n;
}

static void reserve(unsigned long start, unsigned long end, int* count) {
  void* at;
  if (end <= start || *count >= MAX_RESERVED) return;
  at = mmap((void*)start, end - start, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (at == MAP_FAILED) return;
  reserved[*count].addr = at;
  reserved[*count].size = end - start;
  ++*count;
}

static void reserve_wine_ranges(void) {
  static struct mapping maps[1024];
  struct preload_info** published = (struct preload_info**)dlsym(RTLD_DEFAULT, "wine_main_preload_info");
  int n, count = 0;
  size_t w;
  if (published == NULL) return; /* not Wine's loader */
  n = read_maps(maps, 1024);
  for (w = 0; w < sizeof wanted / sizeof wanted[0]; ++w) {
    unsigned long at = wanted[w].start;
    int i;
    for (i = 0; i < n && at < wanted[w].end; ++i) {
      if (maps[i].end <= at) continue;
      if (maps[i].start >= wanted[w].end) break;
      reserve(at, maps[i].start, &count);
      if (maps[i].end > at) at = maps[i].end;
    }
    reserve(at, wanted[w].end, &count);
  }
  reserved[count].addr = NULL;
  reserved[count].size = 0;
  *published = reserved;
}

/* --- per-thread segments ------------------------------------------------- */

struct ldt_entry {
  unsigned int entry_number;
  unsigned int base_addr;
  unsigned int limit;
  unsigned int seg_32bit : 1;
  unsigned int contents : 2;
  unsigned int read_exec_only : 1;
  unsigned int limit_in_pages : 1;
  unsigned int seg_not_present : 1;
  unsigned int useable : 1;
};

/* Wine allocates local descriptor entries from 32 upwards; these come from
 * the top of the table, round robin, so that an entry freed by an ending
 * thread is taken again only after all the others. */
#define FIRST_ENTRY 4096
#define ENTRY_COUNT 4096
static unsigned char entry_used[ENTRY_COUNT];
static unsigned next_entry;
static pthread_mutex_t entry_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t entry_key;

static int take_entry(void) {
  int found = -1;
  unsigned i;
  pthread_mutex_lock(&entry_lock);
  for (i = 0; i < ENTRY_COUNT; ++i) {
    unsigned e = (next_entry + i) % ENTRY_COUNT;
    if (!entry_used[e]) {
      entry_used[e] = 1;
      next_entry = e + 1;
      found = (int)e;
      break;
    }
  }
  pthread_mutex_unlock(&entry_lock);
  return found < 0 ? -1 : FIRST_ENTRY + found;
}

static void give_back(void* value) {
  int entry = (int)(long)value - 1;
  pthread_mutex_lock(&entry_lock);
  entry_used[entry - FIRST_ENTRY] = 0;
  pthread_mutex_unlock(&entry_lock);
}

static void load_gs(unsigned short selector) { __asm__ volatile("movw %0, %%gs" : : "r"(selector)); }

static unsigned int thread_pointer(void) {
  unsigned int base;
  __asm__ volatile("movl %%gs:0, %0" : "=r"(base));
  return base;
}

static void describe(struct ldt_entry* d, unsigned entry, unsigned int base) {
  memset(d, 0, sizeof *d);
  d->entry_number = entry;
  d->base_addr = base;
  d->limit = 0xfffff;
  d->seg_32bit = 1;
  d->limit_in_pages = 1;
  d->useable = 1;
}

/* Points %gs at a local descriptor entry of this thread's own, with the
 * thread pointer's base. Called with every signal blocked. */
static void move_gs(void) {
  struct ldt_entry d;
  int entry = take_entry();
  if (entry < 0) {
    fputs("emulated_i386_shim: no free local descriptor entry\n", stderr);
    abort();
  }
  describe(&d, (unsigned)entry, thread_pointer());
  if (real_syscall(SYS_modify_ldt, 0x11, &d, sizeof d) != 0) {
    perror("emulated_i386_shim: modify_ldt");
    abort();
  }
  load_gs((unsigned short)((entry << 3) | 7));
  pthread_setspecific(entry_key, (void*)(long)(entry + 1));
}

struct start {
  void* (*routine)(void*);
  void* arg;
  sigset_t mask;
};

static void* started(void* p) {
  struct start s = *(struct start*)p;
  free(p);
  move_gs();
  pthread_sigmask(SIG_SETMASK, &s.mask, NULL);
  return s.routine(s.arg);
}

/* The global descriptor entry glibc's clone writes each new thread's
 * thread pointer into; the new thread takes its %gs from there, so the
 * creating thread holds that selector (with its own base written back
 * first) for the length of the creation. One creation at a time. */
static int clone_entry = -1;
static pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  struct start* s;
  struct ldt_entry own;
  sigset_t all;
  unsigned short selector;
  int rc;
  find_real();
  s = (struct start*)malloc(sizeof *s);
  if (s == NULL) return EAGAIN;
  s->routine = routine;
  s->arg = arg;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &s->mask);
  pthread_mutex_lock(&create_lock);
  __asm__ volatile("movw %%gs, %0" : "=r"(selector));
  describe(&own, (unsigned)clone_entry, thread_pointer());
  if (real_syscall(SYS_set_thread_area, &own) != 0) {
    perror("emulated_i386_shim: set_thread_area");
    abort();
  }
  load_gs((unsigned short)((clone_entry << 3) | 3));
  rc = real_pthread_create(thread, attr, started, s);
  load_gs(selector);
  pthread_mutex_unlock(&create_lock);
  pthread_sigmask(SIG_SETMASK, &s->mask, NULL);
  if (rc != 0) free(s);
  return rc;
}

/* Wine asks for a global descriptor entry for %fs with set_thread_area and
 * entry number -1; refused, it takes a local one per thread. */
long syscall(long number, ...) {
  long a[6];
  va_list ap;
  int i;
  find_real();
  va_start(ap, number);
  for (i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_set_thread_area && a[0] != 0 && ((struct ldt_entry*)a[0])->entry_number == (unsigned)-1) {
    errno = ENOSYS;
    return -1;
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

__attribute__((constructor(101))) static void start_emulated(void) {
  sigset_t all, before;
  find_real();
  pthread_key_create(&entry_key, give_back);
  unsigned short selector;
  __asm__ volatile("movw %%gs, %0" : "=r"(selector));
  clone_entry = selector >> 3;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  move_gs();
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  reserve_wine_ranges();
}
#endif
