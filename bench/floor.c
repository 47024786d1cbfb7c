// bench-floor: the least a scenario's bytes cost, for the report to set
// beside the installer and its peers.
//
//   bench-floor LIST [OUT]
//   bench-floor --stat LIST
//
// Reads every file LIST names (one path a line, relative to the working
// directory) once, in LIST's order, and writes their bytes one after
// another into OUT (created or emptied first), or nowhere without OUT. One
// buffer serves every file: a file costs its open, its reads, the write and
// the close, nothing more (cat maps and unmaps a buffer for each file, which
// costs more than reading a small one). With --stat, every file is only
// stat'ed (links not followed), once: the least a check of the files'
// identities costs. Exits 1 on the first failure, named.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[1 << 20];

static int fail(const char* what, const char* path) {
  fprintf(stderr, "bench-floor: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

static int write_all(int out, const char* from, size_t n, const char* path) {
  while (n > 0) {
    ssize_t w = write(out, from, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write", path);
    }
    from += w;
    n -= (size_t)w;
  }
  return 0;
}

// Copies the file at path to out (or nowhere when out is -1).
static int pass(const char* path, int out, const char* out_path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return fail("open", path);
  }
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      close(in);
      return fail("read", path);
    }
    if (n == 0) {
      break;
    }
    if (out >= 0 && write_all(out, buffer, (size_t)n, out_path) != 0) {
      close(in);
      return 1;
    }
  }
  close(in);
  return 0;
}

// Stats the file at path, nothing more.
static int stat_only(const char* path) {
  struct stat st;
  return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : fail("stat", path);
}

int main(int argc, char** argv) {
  const int stat_mode = argc == 3 && strcmp(argv[1], "--stat") == 0;
  if (argc != 2 && argc != 3) {
    fputs("usage: bench-floor LIST [OUT] | bench-floor --stat LIST\n",
          stderr);
    return 2;
  }
  const char* list_path = argv[stat_mode ? 2 : 1];
  FILE* list = fopen(list_path, "re");
  if (list == NULL) {
    return fail("open", list_path);
  }
  int out = -1;
  if (argc == 3 && !stat_mode) {
    out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      return fail("open", argv[2]);
    }
  }
  char* line = NULL;
  size_t size = 0;
  ssize_t len;
  while ((len = getline(&line, &size, list)) > 0) {
    if (line[len - 1] == '\n') {
      line[len - 1] = '\0';
    }
    if (line[0] == '\0') {
      continue;
    }
    if ((stat_mode ? stat_only(line) : pass(line, out, argv[2])) != 0) {
      return 1;
    }
  }
  if (out >= 0 && close(out) != 0) {
    return fail("close", argv[2]);
  }
  return 0;
}
