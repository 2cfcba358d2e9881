/* Runs a program and writes its peak resident memory, as the kernel accounted it, to a file:
 *
 *   sonvale_peak_memory RESULT_FILE PROGRAM [ARGUMENT...]
 *
 * RESULT_FILE receives the peak in kilobytes; the exit status is the program's (127 when it
 * could not be started). The figure is the program's own only when the process that forks
 * it is small: the kernel starts a child's peak from the resident size of the memory it was
 * forked from, so a large benchmark forking the program itself would read its own peak. This
 * program is a few hundred kilobytes. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s RESULT_FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return 2;
    FILE* result = fopen(argv[1], "w");
    if (!result) return 2;
    fprintf(result, "%ld\n", usage.ru_maxrss);
    if (fclose(result) != 0) return 2;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 2;
}
