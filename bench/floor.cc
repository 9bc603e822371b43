// The design's floor: exactly the calls the design makes for each line
// (lock and unlock standard input around the read, lock the live log, fstat,
// unlock, lock, one write, unlock) and nothing else. Never rotates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void lock(int fd, short type) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  (void)fcntl(fd, F_SETLKW, &request);  // refused on a pipe, as in the design
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOG < input\n", argv[0]);
    return 1;
  }
  static char input_buffer[64 * 1024];
  std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
  int live = open(argv[1], O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (live < 0) return 2;
  char line[1024];
  for (;;) {
    lock(0, F_WRLCK);
    bool got = std::fgets(line, sizeof line, stdin) != nullptr;
    lock(0, F_UNLCK);
    if (!got) return 3;
    lock(live, F_WRLCK);
    struct stat status {};
    (void)fstat(live, &status);
    lock(live, F_UNLCK);
    lock(live, F_WRLCK);
    (void)!write(live, line, std::strlen(line));
    lock(live, F_UNLCK);
  }
}
