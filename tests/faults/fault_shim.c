/* Fault injection for the end-to-end tests, loaded with LD_PRELOAD into a program under test.
 * Every fault is chosen by an environment variable; with none set the shim changes nothing.
 *
 *   KMT_FAULT_FILES=<text>   files whose path holds <text> share the space of KMT_FAULT_SPACE
 *   KMT_FAULT_SPACE=<bytes>  bytes: a write that crosses it is cut short, the next one fails
 *                            with ENOSPC, as on a disk that fills up
 *   KMT_FAULT_LOG=<path>     appends "<bytes> <path>" for every write that the space counts
 *   KMT_FAULT_STDOUT=<bytes> bytes standard output takes before its writes fail with ENOSPC
 *   KMT_FAULT_READ=<text>    files whose path holds <text> give KMT_FAULT_READ_AFTER bytes (0 when
 *                            unset) in all, then their reads fail with EIO, as a bad disk does
 *   KMT_FAULT_CLOSE=<text>   closing a file whose path holds <text> closes it and fails with EIO,
 *                            as on a file system that reports write errors late
 *   KMT_FAULT_VANISH=<name>:<n>
 *                            the file named <name> (last path component) is removed just
 *                            before its n-th open (1 for the first), as if someone deleted it
 *                            between two steps of the program
 *   KMT_FAULT_CPUS=<n>       the machine seems to have <n> CPUs, all of them usable (get_nprocs,
 *                            sysconf and the affinity mask say so), as on a large login node
 *   KMT_FAULT_THREADS=<n>    the first <n> threads start; every later pthread_create fails with
 *                            EAGAIN, as on a machine out of threads
 *
 * Reads and writes are matched by the path the descriptor refers to (/proc/self/fd), so every way a
 * program reads or writes a file (read, write, their vector and positioned forms, sendfile,
 * copy_file_range) is covered. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/sysinfo.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static const char *files_text;
static long long space_left = -1; /* -1: no budget */
static long long stdout_left = -1;
static const char *close_text;
static const char *read_text;
static long long read_left = -1;
static char vanish_name[PATH_MAX];
static long vanish_at;
static long vanish_seen;
static int log_fd = -1;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off_t);
static ssize_t (*real_sendfile)(int, int, off_t *, size_t);
static ssize_t (*real_sendfile64)(int, int, off_t *, size_t);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_readv)(int, const struct iovec *, int);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_pread64)(int, void *, size_t, off_t);
static ssize_t (*real_copy_file_range)(int, off_t *, int, off_t *, size_t, unsigned int);
static int (*real_close)(int);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_open_2)(const char *, int);
static int (*real_open64_2)(const char *, int);
static int (*real_openat_2)(int, const char *, int);
static int (*real_openat64_2)(int, const char *, int);

static long long env_number(const char *name) {
  const char *text = getenv(name);
  return text != NULL && *text != '\0' ? atoll(text) : -1;
}

static long threads_left = -1;
static int (*real_pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static void start(void) {
  real_write = dlsym(RTLD_NEXT, "write");
  real_writev = dlsym(RTLD_NEXT, "writev");
  real_pwrite = dlsym(RTLD_NEXT, "pwrite");
  real_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
  real_sendfile = dlsym(RTLD_NEXT, "sendfile");
  real_sendfile64 = dlsym(RTLD_NEXT, "sendfile64");
  real_copy_file_range = dlsym(RTLD_NEXT, "copy_file_range");
  real_read = dlsym(RTLD_NEXT, "read");
  real_readv = dlsym(RTLD_NEXT, "readv");
  real_pread = dlsym(RTLD_NEXT, "pread");
  real_pread64 = dlsym(RTLD_NEXT, "pread64");
  real_close = dlsym(RTLD_NEXT, "close");
  real_open = dlsym(RTLD_NEXT, "open");
  real_open64 = dlsym(RTLD_NEXT, "open64");
  real_openat = dlsym(RTLD_NEXT, "openat");
  real_openat64 = dlsym(RTLD_NEXT, "openat64");
  real_open_2 = dlsym(RTLD_NEXT, "__open_2");
  real_open64_2 = dlsym(RTLD_NEXT, "__open64_2");
  real_openat_2 = dlsym(RTLD_NEXT, "__openat_2");
  real_openat64_2 = dlsym(RTLD_NEXT, "__openat64_2");

  real_pthread_create = dlsym(RTLD_NEXT, "pthread_create");
  threads_left = env_number("KMT_FAULT_THREADS");

  files_text = getenv("KMT_FAULT_FILES");
  if (files_text != NULL && *files_text == '\0') files_text = NULL;
  space_left = files_text != NULL ? env_number("KMT_FAULT_SPACE") : -1;
  stdout_left = env_number("KMT_FAULT_STDOUT");
  read_text = getenv("KMT_FAULT_READ");
  if (read_text != NULL && *read_text == '\0') read_text = NULL;
  read_left = read_text != NULL ? env_number("KMT_FAULT_READ_AFTER") : -1;
  if (read_text != NULL && read_left < 0) read_left = 0;
  close_text = getenv("KMT_FAULT_CLOSE");
  if (close_text != NULL && *close_text == '\0') close_text = NULL;
  const char *vanish = getenv("KMT_FAULT_VANISH");
  const char *colon = vanish != NULL ? strrchr(vanish, ':') : NULL;
  if (colon != NULL && (size_t)(colon - vanish) < sizeof vanish_name) {
    memcpy(vanish_name, vanish, (size_t)(colon - vanish));
    vanish_at = atol(colon + 1);
  }
  const char *log_path = getenv("KMT_FAULT_LOG");
  if (log_path != NULL && *log_path != '\0' && real_open != NULL) {
    log_fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

static pthread_once_t started = PTHREAD_ONCE_INIT;

/* Every entry point resolves the real functions first: another library's constructor may write
 * or open before ours would run. */
static void ready(void) { pthread_once(&started, start); }

__attribute__((constructor)) static void start_early(void) { ready(); }

/* Whether the descriptor refers to a path that holds `text`; the path goes to `path`. */
static int fd_matches(int fd, const char *text, char *path, size_t size) {
  if (text == NULL || fd < 0) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strstr(path, text) != NULL;
}

static void log_write(long long bytes, const char *path) {
  if (log_fd < 0 || bytes <= 0) return;
  char line[PATH_MAX + 32];
  int n = snprintf(line, sizeof line, "%lld %s\n", bytes, path);
  if (n > 0) real_write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* One call's share of a budget: taken before the call, settled with what the call moved. */
struct share {
  long long *budget; /* NULL: not limited */
  long long taken;
  char path[PATH_MAX];
};

/* Whether a write to `fd` is limited, and by which budget. */
static int write_share(int fd, struct share *share) {
  share->budget = NULL;
  share->path[0] = '\0';
  if (fd == STDOUT_FILENO && stdout_left >= 0) {
    share->budget = &stdout_left;
  } else if (space_left >= 0 && fd_matches(fd, files_text, share->path, sizeof share->path)) {
    share->budget = &space_left;
  }
  return share->budget != NULL;
}

static int read_share(int fd, struct share *share) {
  share->budget = NULL;
  if (read_left >= 0 && fd_matches(fd, read_text, share->path, sizeof share->path)) share->budget = &read_left;
  return share->budget != NULL;
}

/* Cuts `*count` to what the budget allows; -1 with `error` when nothing is left, as a full disk
 * or a bad sector answers once the last bytes went through. */
static int take(struct share *share, long long *count, int error) {
  share->taken = 0;
  if (share->budget == NULL) return 0;
  pthread_mutex_lock(&lock);
  if (*share->budget == 0) {
    pthread_mutex_unlock(&lock);
    errno = error;
    return -1;
  }
  share->taken = *count < *share->budget ? *count : *share->budget;
  *share->budget -= share->taken;
  pthread_mutex_unlock(&lock);
  *count = share->taken;
  return 0;
}

static void settle(struct share *share, ssize_t done) {
  if (share->budget == NULL) return;
  long long moved = done > 0 ? done : 0;
  pthread_mutex_lock(&lock);
  *share->budget += share->taken - moved;
  if (share->budget == &space_left) log_write(moved, share->path);
  pthread_mutex_unlock(&lock);
}

/* The first `bytes` of the pieces; returns how many pieces that takes. */
static int cut_pieces(const struct iovec *iov, int count, long long bytes, struct iovec *cut) {
  int pieces = 0;
  for (int i = 0; i < count && bytes > 0; ++i) {
    cut[pieces] = iov[i];
    if ((long long)cut[pieces].iov_len > bytes) cut[pieces].iov_len = (size_t)bytes;
    bytes -= (long long)cut[pieces].iov_len;
    ++pieces;
  }
  return pieces;
}

static long long total_of(const struct iovec *iov, int count) {
  long long total = 0;
  for (int i = 0; i < count; ++i) total += (long long)iov[i].iov_len;
  return total;
}

#define MAX_PIECES 1024

ssize_t write(int fd, const void *data, size_t count) {
  ready();
  struct share out;
  if (count == 0 || !write_share(fd, &out)) return real_write(fd, data, count);
  long long allowed = (long long)count;
  if (take(&out, &allowed, ENOSPC) < 0) return -1;
  ssize_t done = real_write(fd, data, (size_t)allowed);
  settle(&out, done);
  return done;
}

ssize_t pwrite(int fd, const void *data, size_t count, off_t offset) {
  ready();
  struct share out;
  if (count == 0 || !write_share(fd, &out)) return real_pwrite(fd, data, count, offset);
  long long allowed = (long long)count;
  if (take(&out, &allowed, ENOSPC) < 0) return -1;
  ssize_t done = real_pwrite(fd, data, (size_t)allowed, offset);
  settle(&out, done);
  return done;
}

ssize_t pwrite64(int fd, const void *data, size_t count, off_t offset) {
  ready();
  struct share out;
  if (count == 0 || !write_share(fd, &out)) return real_pwrite64(fd, data, count, offset);
  long long allowed = (long long)count;
  if (take(&out, &allowed, ENOSPC) < 0) return -1;
  ssize_t done = real_pwrite64(fd, data, (size_t)allowed, offset);
  settle(&out, done);
  return done;
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
  ready();
  struct share out;
  long long allowed = count > 0 && count <= MAX_PIECES ? total_of(iov, count) : 0;
  if (allowed == 0 || !write_share(fd, &out)) return real_writev(fd, iov, count);
  if (take(&out, &allowed, ENOSPC) < 0) return -1;
  struct iovec cut[MAX_PIECES];
  ssize_t done = real_writev(fd, cut, cut_pieces(iov, count, allowed, cut));
  settle(&out, done);
  return done;
}

ssize_t read(int fd, void *data, size_t count) {
  ready();
  struct share in;
  if (count == 0 || !read_share(fd, &in)) return real_read(fd, data, count);
  long long allowed = (long long)count;
  if (take(&in, &allowed, EIO) < 0) return -1;
  ssize_t done = real_read(fd, data, (size_t)allowed);
  settle(&in, done);
  return done;
}

ssize_t pread(int fd, void *data, size_t count, off_t offset) {
  ready();
  struct share in;
  if (count == 0 || !read_share(fd, &in)) return real_pread(fd, data, count, offset);
  long long allowed = (long long)count;
  if (take(&in, &allowed, EIO) < 0) return -1;
  ssize_t done = real_pread(fd, data, (size_t)allowed, offset);
  settle(&in, done);
  return done;
}

ssize_t pread64(int fd, void *data, size_t count, off_t offset) {
  ready();
  struct share in;
  if (count == 0 || !read_share(fd, &in)) return real_pread64(fd, data, count, offset);
  long long allowed = (long long)count;
  if (take(&in, &allowed, EIO) < 0) return -1;
  ssize_t done = real_pread64(fd, data, (size_t)allowed, offset);
  settle(&in, done);
  return done;
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
  ready();
  struct share in;
  long long allowed = count > 0 && count <= MAX_PIECES ? total_of(iov, count) : 0;
  if (allowed == 0 || !read_share(fd, &in)) return real_readv(fd, iov, count);
  if (take(&in, &allowed, EIO) < 0) return -1;
  struct iovec cut[MAX_PIECES];
  ssize_t done = real_readv(fd, cut, cut_pieces(iov, count, allowed, cut));
  settle(&in, done);
  return done;
}

/* A copy inside the kernel: limited by what its source may give and its target may take. */
static long long take_copy(int in_fd, int out_fd, size_t count, struct share *in, struct share *out) {
  long long allowed = (long long)count;
  read_share(in_fd, in);
  write_share(out_fd, out);
  if (take(in, &allowed, EIO) < 0) return -1;
  if (take(out, &allowed, ENOSPC) < 0) {
    settle(in, 0);
    errno = ENOSPC;
    return -1;
  }
  return allowed;
}

ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  ready();
  struct share in, out;
  long long allowed = take_copy(in_fd, out_fd, count, &in, &out);
  if (allowed < 0) return -1;
  ssize_t done = real_sendfile(out_fd, in_fd, offset, (size_t)allowed);
  settle(&out, done);
  settle(&in, done);
  return done;
}

ssize_t sendfile64(int out_fd, int in_fd, off_t *offset, size_t count) {
  ready();
  struct share in, out;
  long long allowed = take_copy(in_fd, out_fd, count, &in, &out);
  if (allowed < 0) return -1;
  ssize_t done = real_sendfile64(out_fd, in_fd, offset, (size_t)allowed);
  settle(&out, done);
  settle(&in, done);
  return done;
}

ssize_t copy_file_range(int in_fd, off_t *in_offset, int out_fd, off_t *out_offset, size_t count,
                        unsigned int flags) {
  ready();
  struct share in, out;
  long long allowed = take_copy(in_fd, out_fd, count, &in, &out);
  if (allowed < 0) return -1;
  ssize_t done = real_copy_file_range(in_fd, in_offset, out_fd, out_offset, (size_t)allowed, flags);
  settle(&out, done);
  settle(&in, done);
  return done;
}

int close(int fd) {
  ready();
  char path[PATH_MAX];
  int failing = fd_matches(fd, close_text, path, sizeof path);
  int closed = real_close(fd);
  if (closed != 0 || !failing) return closed;
  errno = EIO;
  return -1;
}

/* Removes the watched file before its n-th open. */
static void before_open(int dir, const char *path) {
  if (vanish_at <= 0 || path == NULL) return;
  const char *name = strrchr(path, '/');
  name = name != NULL ? name + 1 : path;
  if (strcmp(name, vanish_name) != 0) return;
  pthread_mutex_lock(&lock);
  int now = ++vanish_seen == vanish_at;
  pthread_mutex_unlock(&lock);
  if (now) unlinkat(dir, path, 0);
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
  ready();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  before_open(AT_FDCWD, path);
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  ready();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  before_open(AT_FDCWD, path);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  ready();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  before_open(dir, path);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  ready();
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  before_open(dir, path);
  return real_openat64(dir, path, flags, mode);
}

int __open_2(const char *path, int flags) {
  ready();
  before_open(AT_FDCWD, path);
  return real_open_2(path, flags);
}

int __open64_2(const char *path, int flags) {
  ready();
  before_open(AT_FDCWD, path);
  return real_open64_2(path, flags);
}

int __openat_2(int dir, const char *path, int flags) {
  ready();
  before_open(dir, path);
  return real_openat_2(dir, path, flags);
}

int __openat64_2(int dir, const char *path, int flags) {
  ready();
  before_open(dir, path);
  return real_openat64_2(dir, path, flags);
}

/* The CPU count is asked for early, by the sanitizers' start-up too, before the other faults are
 * set up: it is kept apart from them and resolved on its own. */
static long fake_cpus(void) {
  static long cpus = -2;
  if (cpus == -2) cpus = env_number("KMT_FAULT_CPUS");
  return cpus;
}

static long (*real_sysconf)(int);
static int (*real_sched_getaffinity)(pid_t, size_t, cpu_set_t *);

long sysconf(int name) {
  if (real_sysconf == NULL) real_sysconf = dlsym(RTLD_NEXT, "sysconf");
  if (fake_cpus() > 0 && (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF)) return fake_cpus();
  return real_sysconf(name);
}

int get_nprocs(void) { return (int)sysconf(_SC_NPROCESSORS_ONLN); }

int get_nprocs_conf(void) { return (int)sysconf(_SC_NPROCESSORS_CONF); }

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
  if (real_sched_getaffinity == NULL) real_sched_getaffinity = dlsym(RTLD_NEXT, "sched_getaffinity");
  const long cpus = fake_cpus();
  if (cpus <= 0) return real_sched_getaffinity(pid, size, set);
  CPU_ZERO_S(size, set);
  for (long i = 0; i < cpus && (size_t)i < 8 * size; ++i) CPU_SET_S((size_t)i, size, set);
  return 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*body)(void *), void *argument) {
  ready();
  if (threads_left >= 0) {
    pthread_mutex_lock(&lock);
    int refused = threads_left == 0;
    if (!refused) --threads_left;
    pthread_mutex_unlock(&lock);
    if (refused) return EAGAIN;
  }
  return real_pthread_create(thread, attributes, body, argument);
}
