/* What the keeper reports to the process that started it, one record per
   write (shared by the keeper and the module). */
#ifndef TW_KEEPER_PROTOCOL_H
#define TW_KEEPER_PROTOCOL_H
#include <stdint.h>

enum keeper_report_kind {
  KEEPER_STARTED = 1,       /* value: the command's pid */
  KEEPER_START_FAILED = 2,  /* value: the errno of the failed start; the keeper ends */
  KEEPER_STOPPED = 3,       /* value: the signal that stopped the command (SIGTTIN or SIGTTOU: it wants the terminal) */
  KEEPER_EXITED = 4,        /* value: the command's wait status; what it left runs on */
  KEEPER_ENDED = 5,         /* as KEEPER_EXITED, and the keeper ends right after */
  KEEPER_CONTINUED = 6,     /* value: SIGCONT; the stopped command goes on */
  KEEPER_LINGERING = 7,     /* value: how many; after a kill, only children that refused
                               the signal are left (another user's); the keeper stays and
                               reaps them, KEEPER_ENDED follows once they have ended */
};

struct keeper_report {
  int32_t kind;
  int32_t value;
};

#endif
