// SPDX-License-Identifier: MIT
/* An application of the installed library: sets the outputs of a unit, reads them back with
 * the inputs and the firmware version, and prints one line. Usage: consumer UNIT BYTE */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "TOLVAR.h"

static int Fail(const char* doing, int32_t result) {
  fprintf(stderr, "consumer: %s: result %d\n", doing, (int)result);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: consumer UNIT BYTE\n", stderr);
    return 2;
  }
  const int32_t unit = (int32_t)strtol(argv[1], NULL, 0);
  const uint8_t value = (uint8_t)strtoul(argv[2], NULL, 0);

  errno = 0;
  TolvarHandle board = OpenRudo(unit);
  if (board == TOLVAR_INVALID_HANDLE) {
    fprintf(stderr, "consumer: unit %d: no board opened (errno %d)\n", (int)unit, errno);
    return 3;
  }
  uint8_t outputs = 0;
  uint16_t inputs = 0;
  wchar_t version[TOLVAR_VERSION_CAPACITY];
  wchar_t detail[TOLVAR_VERSION_CAPACITY];
  int32_t result = SetDout(board, value);
  if (result != ResultOk) return Fail("SetDout", result);
  result = GetDout(board, &outputs);
  if (result != ResultOk) return Fail("GetDout", result);
  result = GetDin(board, &inputs);
  if (result != ResultOk) return Fail("GetDin", result);
  result = GetFwVersion(board, version, detail);
  if (result != ResultOk) return Fail("GetFwVersion", result);
  CloseRudo(board);
  printf("dout 0x%02X din 0x%04X version %ls %ls\n", outputs, inputs, version, detail);
  return 0;
}
