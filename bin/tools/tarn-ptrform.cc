// tarn-ptrform: the reverse-lookup name of each IPv4 or IPv6 address given, one
// per line (IN-ADDR.ARPA and nibble-form IP6.ARPA). The first argument that is
// no address ends the run with status 1; the lines before it stay printed.
#include <arpa/inet.h>
#include <cstdio>

#include <umo/net.h>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    unsigned char b[16];
    if (umo_net_pton(AF_INET6, argv[i], b) == 1) {
      for (int j = 15; j >= 0; j--) printf("%X.%X.", b[j] & 0x0f, (b[j] >> 4) & 0x0f);
      printf("IP6.ARPA\n");
    } else if (umo_net_pton(AF_INET, argv[i], b) == 1) {
      printf("%u.%u.%u.%u.IN-ADDR.ARPA\n", b[3], b[2], b[1], b[0]);
    } else {
      return 1;
    }
  }
  // A failed write (a full disk, a closed pipe) must not pass as success.
  if (fflush(stdout) != 0) return 1;
  return ferror(stdout) ? 1 : 0;
}
