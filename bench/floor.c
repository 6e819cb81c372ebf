/* The floor of one scrape: read the four statistics files of every tap named on the
 * command line, then run the nftables listing once and read its output whole. Prints
 * the sum of the counters so nothing is optimised away. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned long long read_counter(const char *tap, const char *name) {
  char path[256], buf[64];
  snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", tap, name);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return strtoull(buf, NULL, 10);
}

int main(int argc, char **argv) {
  static const char *names[] = {"rx_bytes", "rx_packets", "tx_bytes", "tx_packets"};
  unsigned long long sum = 0;
  for (int i = 1; i < argc; i++)
    for (int k = 0; k < 4; k++) sum += read_counter(argv[i], names[k]);
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execlp("nft", "nft", "-j", "list", "chain", "bridge", "vux_accounting", "forward", NULL);
    _exit(127);
  }
  close(fds[1]);
  char buf[65536];
  size_t total = 0;
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) total += (size_t)n;
  waitpid(pid, NULL, 0);
  printf("%llu %zu\n", sum, total);
  return 0;
}
