/* What the keeper reports to the process that started it, one record per
   write (shared by the keeper and the module). */
#ifndef TW_KEEPER_PROTOCOL_H
#define TW_KEEPER_PROTOCOL_H
#include <stdint.h>

enum keeper_report_kind {
  KEEPER_STARTED = 1,       /* value: the command's pid */
  KEEPER_START_FAILED = 2,  /* value: the errno of the failed start; the keeper ends */
  KEEPER_STOPPED = 3,       /* value: SIGTTIN or SIGTTOU: the command wants the terminal */
  KEEPER_EXITED = 4,        /* value: the command's wait status; what it left runs on */
  KEEPER_ENDED = 5,         /* as KEEPER_EXITED, and the keeper ends right after */
};

struct keeper_report {
  int32_t kind;
  int32_t value;
};

#endif
