/* Preloaded into the test programs while the suite runs under AddressSanitizer
 * (scripts/run-sanitized-suite): notes which tests start a thread, so that exactly those run
 * again under ThreadSanitizer.
 *
 * The test programs' main() (Tests/Support/TestMain.cpp) finds thread_start_log_running_test
 * here and names each test as it starts. On the first thread a test starts from a library other
 * than OpenBLAS (whose own worker pool is no concern of ours and is kept to one thread under
 * ThreadSanitizer), one line is appended to the file named by THREAD_START_LOG:
 *     <program path> TAB <test> TAB <library that started it>
 * A process that names no test (a listing of the tests, a helper process) falls back to its
 * --gtest_filter argument. A program of the build tree (THREAD_START_LOG_TREE) that a test
 * starts (the application, the text-insertion service, a command-line tool) is counted as that
 * test's: the running test is kept in the environment (THREAD_START_LOG_TEST), which its
 * children inherit. Anything else writes nothing.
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

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static char running[1024];   /* the test that runs now, "" between tests */
static char noted[1024];     /* the last test a line was written for */
static int named;            /* whether the program names its tests */
static int inherited;        /* whether `noted` is "<program> TAB <test>" of the test that started this one */

/* This process's executable, read once; "" when it cannot be read. Called with `guard` held
   (the first call is always made under it, so later reads outside it see the path). */
static const char *own_program(void) {
    static char program[PATH_MAX];
    static int read_once;
    if (!read_once) {
        read_once = 1;
        ssize_t size = readlink("/proc/self/exe", program, sizeof program - 1);
        program[size > 0 ? size : 0] = '\0';
    }
    return program;
}

/* Called by the test programs' main() as each test starts (and with "" as it ends). */
void thread_start_log_running_test(const char *name) {
    pthread_mutex_lock(&guard);
    named = 1;
    snprintf(running, sizeof running, "%s", name != NULL ? name : "");
    /* "<this program> TAB <test>", the start of a log line, for the programs the test starts. */
    if (running[0] != '\0' && own_program()[0] != '\0') {
        char value[PATH_MAX + sizeof running + 2];
        snprintf(value, sizeof value, "%s\t%s", own_program(), running);
        setenv("THREAD_START_LOG_TEST", value, 1);
    } else {
        unsetenv("THREAD_START_LOG_TEST");
    }
    pthread_mutex_unlock(&guard);
}

/* The --gtest_filter argument of this process, or NULL. */
static const char *filter_argument(char *args, size_t size) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    ssize_t length = read(fd, args, size - 1);
    close(fd);
    if (length <= 0) return NULL;
    args[length] = '\0';
    const char *filter = NULL;
    for (ssize_t at = 0; at < length; at += (ssize_t)strlen(args + at) + 1) {
        if (strncmp(args + at, "--gtest_filter=", 15) == 0) filter = args + at + 15;
    }
    return filter != NULL && *filter != '\0' ? filter : NULL;
}

/* For a program of the build tree started by a test: "<test's program> TAB <test>" in `out`. */
static int started_by_test(char *out, size_t size) {
    const char *test = getenv("THREAD_START_LOG_TEST");
    const char *tree = getenv("THREAD_START_LOG_TREE");
    if (test == NULL || *test == '\0' || tree == NULL || *tree == '\0') return 0;
    if (strncmp(own_program(), tree, strlen(tree)) != 0) return 0;
    snprintf(out, size, "%s", test);
    return 1;
}

static void note(const void *caller) {
    const char *log = getenv("THREAD_START_LOG");
    if (log == NULL || *log == '\0') return;

    Dl_info info;
    const char *library = "?";
    if (dladdr(caller, &info) != 0 && info.dli_fname != NULL) library = info.dli_fname;
    if (strstr(library, "libopenblas") != NULL) return;

    /* "<program> TAB <test>": this program and its test, or those of the test that started it. */
    char where[PATH_MAX + sizeof noted + 2];
    pthread_mutex_lock(&guard);
    int fresh = 0;
    if (named) {
        /* Threads started between tests (static objects, a test's leftovers) belong to no test. */
        fresh = running[0] != '\0' && strcmp(running, noted) != 0;
        if (fresh) snprintf(noted, sizeof noted, "%s", running);
    } else {
        fresh = noted[0] == '\0';
        if (fresh) {
            char args[8192];
            const char *filter = filter_argument(args, sizeof args);
            if (filter != NULL) snprintf(noted, sizeof noted, "%s", filter);
            else if (started_by_test(noted, sizeof noted)) inherited = 1;
            else fresh = 0;
        }
    }
    if (inherited) snprintf(where, sizeof where, "%s", noted);
    else snprintf(where, sizeof where, "%s\t%s", own_program(), noted);
    pthread_mutex_unlock(&guard);
    if (!fresh) return;

    if (own_program()[0] == '\0') return;

    char line[PATH_MAX + 4096];
    int n = snprintf(line, sizeof line, "%s\t%s\n", where, library);
    if (n <= 0 || (size_t)n >= sizeof line) return;
    /* One write of a short line to a file opened for appending: lines of parallel programs do not mix. */
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) != n) { /* nothing more to do: the run goes on */ }
    close(fd);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *), void *argument) {
    static create_fn next;
    if (next == NULL) next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    note(__builtin_return_address(0));
    return next(thread, attributes, start, argument);
}
