// Stands in for sudo and its like in tests: made setuid-root, it takes root
// as its real user too (as they do), so that the user who started it can no
// longer signal it, and sleeps for the seconds given.
#define _GNU_SOURCE
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (setresuid(0, 0, 0) != 0) return 2;
  sleep(argc > 1 ? (unsigned)atoi(argv[1]) : 60);
  return 0;
}
