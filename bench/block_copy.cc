// The rotation's baseline: copies a file in 1024-byte blocks read through a
// stream and written with one write call each, then fdatasync; prints seconds.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FROM TO\n", argv[0]);
    return 1;
  }
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  FILE* from = std::fopen(argv[1], "r");
  FILE* to = std::fopen(argv[2], "w");
  if (from == nullptr || to == nullptr) return 1;
  char block[1024];
  for (size_t got; (got = std::fread(block, 1, sizeof block, from)) > 0;) {
    if (write(fileno(to), block, got) != static_cast<ssize_t>(got)) return 1;
  }
  if (fdatasync(fileno(to)) != 0) return 1;
  std::fclose(to);
  std::fclose(from);
  struct timespec end {};
  clock_gettime(CLOCK_MONOTONIC, &end);
  std::printf("%.4f\n", static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9);
  return 0;
}
