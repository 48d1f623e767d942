/* Runs two commands alternately, many times per round over several rounds,
   with standard output to /dev/null, and prints the median wall time of each
   and their ratio. Alternating keeps both under the same machine load. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Each sample is the life of one child, from spawn to reaped exit, on the monotonic clock. The
   samples go into two arrays of equal length, and the ratio is the command's median over the
   floor's. Both commands share one set of file actions, which leaves standard error visible. A
   child that cannot start or exits non-zero ends the whole run with status 2, so no failed run
   enters a median. */
extern char **environ;

static double run_once(char *const argv[], posix_spawn_file_actions_t *actions) {
    struct timespec start, end;
    pid_t pid;
    int status;
    clock_gettime(CLOCK_MONOTONIC, &start);
    /* posix_spawn does not search PATH, so argv[0] has to be a usable path. */
    if (posix_spawn(&pid, argv[0], actions, NULL, argv, environ) != 0) {
        fprintf(stderr, "cannot start %s\n", argv[0]);
        exit(2);
    }
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s did not exit with status 0\n", argv[0]);
        exit(2);
    }
    /* The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000 -
       800 = 200 ms. */
    return (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
}

static int compare(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    /* Returning x - y as an int would truncate a 0.4 ms difference to 0, a false tie. */
    return (x > y) - (x < y);
}

static double median(double *values, int n) {
    /* Sorts the caller's array in place. With four values, the result is the mean of indices 1 and
       2. */
    qsort(values, (size_t)n, sizeof *values, compare);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s rounds runs_per_round floor command [args...]\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]), runs = atoi(argv[2]);
    if (rounds < 1 || runs < 1) {
        fprintf(stderr, "rounds and runs must be positive\n");
        return 2;
    }
    char *floor_argv[] = {argv[3], NULL};
    /* The tail of argv already ends in the null pointer that posix_spawn needs. */
    char **command_argv = argv + 4;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const int n = rounds * runs;
    double *floor_ms = malloc(sizeof(double) * (size_t)n);
    double *command_ms = malloc(sizeof(double) * (size_t)n);
    if (floor_ms == NULL || command_ms == NULL) {
        return 2;
    }
    for (int i = 0; i < n; ++i) {
        floor_ms[i] = run_once(floor_argv, &actions);
        command_ms[i] = run_once(command_argv, &actions);
    }
    const double f = median(floor_ms, n), c = median(command_ms, n);
    printf("runs: %d (%d rounds of %d, alternating)\n", n, rounds, runs);
    printf("floor (static banner program): median %.3f ms\n", f);
    printf("%s: median %.3f ms\n", command_argv[0], c);
    printf("ratio: %.3f\n", c / f);
    free(floor_ms);
    free(command_ms);
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
