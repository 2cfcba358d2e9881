/* Preloaded into the test programs while CTest runs the suite (scripts/run-tests): notes which
 * tests start a thread, so that exactly those run again under ThreadSanitizer.
 *
 * On the first thread a process starts from a library other than OpenBLAS (whose own worker
 * pool is no concern of ours and is kept to one thread under ThreadSanitizer), it appends one
 * line to the file named by THREAD_START_LOG:
 *     <program path> TAB <the test named by --gtest_filter> TAB <library that started it>
 * Processes without a --gtest_filter argument (CTest's listing of the tests) write nothing.
 * Built without sanitizers: it only forwards to the next pthread_create (the sanitizer's own
 * interceptor, where there is one). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static int noted;

static void note(const void *caller) {
    const char *log = getenv("THREAD_START_LOG");
    if (log == NULL || *log == '\0') return;

    Dl_info info;
    const char *library = "?";
    if (dladdr(caller, &info) != 0 && info.dli_fname != NULL) library = info.dli_fname;
    if (strstr(library, "libopenblas") != NULL) return;
    if (__atomic_exchange_n(&noted, 1, __ATOMIC_SEQ_CST)) return;

    char args[8192];
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t length = read(fd, args, sizeof args - 1);
    close(fd);
    if (length <= 0) return;
    args[length] = '\0';

    const char *filter = NULL;
    for (ssize_t at = 0; at < length; at += (ssize_t)strlen(args + at) + 1) {
        if (strncmp(args + at, "--gtest_filter=", 15) == 0) filter = args + at + 15;
    }
    if (filter == NULL || *filter == '\0') return;

    char program[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", program, sizeof program - 1);
    if (size <= 0) return;
    program[size] = '\0';

    char line[PATH_MAX + 4096];
    int n = snprintf(line, sizeof line, "%s\t%s\t%s\n", program, filter, library);
    if (n <= 0 || (size_t)n >= sizeof line) return;
    /* One write of a short line to a file opened for appending: lines of parallel tests do not mix. */
    fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) != n) { /* nothing more to do: the run goes on */ }
    close(fd);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *), void *argument) {
    static create_fn next;
    if (next == NULL) next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (!__atomic_load_n(&noted, __ATOMIC_SEQ_CST)) note(__builtin_return_address(0));
    return next(thread, attributes, start, argument);
}
