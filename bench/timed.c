// bench-timed: runs one command and writes what it cost.
//
//   bench-timed OUT COMMAND [ARGS...]
//
// OUT gets one line: the wall seconds, the user and the system CPU seconds
// of the command and of every descendant it waited for, its peak resident
// memory in KB (that of its largest process) and its exit status (128+N
// when it died of signal N). The clock runs from right before the fork to
// the reaping. The figures keep microseconds: GNU time rounds to hundredths,
// too coarse for a re-run that takes a few of them. It is a small C program
// and not a script because a child starts with its parent's peak memory,
// which exec keeps: an interpreter's would hide the command's own.
// Exits with the command's status; 125 when it could not run it.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }

static double since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) +
         (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: bench-timed OUT COMMAND [ARGS...]\n", stderr);
    return 125;
  }
  FILE* out = fopen(argv[1], "we");
  if (out == NULL) {
    perror(argv[1]);
    return 125;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("bench-timed: fork");
    return 125;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("bench-timed: wait4");
      return 125;
    }
  }
  double wall = since(&start);
  int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  fprintf(out, "%.6f %.6f %.6f %ld %d\n", wall, seconds(ru.ru_utime),
          seconds(ru.ru_stime), ru.ru_maxrss, code);
  if (fclose(out) != 0) {
    perror(argv[1]);
    return 125;
  }
  return code;
}
