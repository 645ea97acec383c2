/* Holds a program in the middle of writing a file, so that a test can interrupt it there. Loaded
 * with LD_PRELOAD; with KMT_PAUSE_FILES unset it changes nothing.
 *
 *   KMT_PAUSE_FILES=<text>  the first write to a file whose path holds <text> writes half of its
 *                           bytes (at least one), then creates the file KMT_PAUSE_MARK and
 *                           stops the writing thread for good
 *   KMT_PAUSE_MARK=<path>   the file that tells the test the program is held
 *
 * Files are matched by the path their descriptor refers to (/proc/self/fd), so temporaries named
 * after their target match too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);
static const char *pause_text;
static const char *mark_path;
static int paused;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t started = PTHREAD_ONCE_INIT;

static void start(void) {
  real_write = dlsym(RTLD_NEXT, "write");
  pause_text = getenv("KMT_PAUSE_FILES");
  if (pause_text != NULL && *pause_text == '\0') pause_text = NULL;
  mark_path = getenv("KMT_PAUSE_MARK");
}

static int matches(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strstr(path, pause_text) != NULL;
}

ssize_t write(int fd, const void *data, size_t count) {
  pthread_once(&started, start);
  if (pause_text == NULL || count == 0 || mark_path == NULL || !matches(fd)) return real_write(fd, data, count);
  pthread_mutex_lock(&lock);
  int first = !paused;
  paused = 1;
  pthread_mutex_unlock(&lock);
  if (!first) return real_write(fd, data, count);
  ssize_t done = real_write(fd, data, count > 1 ? count / 2 : 1);
  int mark = open(mark_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (mark >= 0) close(mark);
  for (;;) pause();
  return done;
}
