// Block-list client: error codes and their texts.
#ifndef BLOCK_LIST_H
#define BLOCK_LIST_H

#include "basicTypes.h"

enum BlkList_Error {
  BlkList_ERR_OK = 0,
  BlkList_ERR_GENERIC = 1,
  BlkList_ERR_CONNECT_FAILED = 2,
  BlkList_ERR_PROTO_MISMATCH = 3,
  BlkList_ERR_NO_SUCH_OBJECT = 4,
  BlkList_ERR_IS_LOCKED = 5,
  BlkList_ERR_TIMEOUT = 6,
  BlkList_ERR_INVALID_HANDLE = 7,
  BlkList_ERR_INVALID_REQUEST = 8,
  BlkList_ERR_LEASE_TIMEDOUT = 9,
  BlkList_ERR_INVALID_REPLY = 10,
  BlkList_ERR_INCOMPLETE_MAP = 11,
  BlkList_ERR_NOMEM = 12,
  BlkList_ERR_INVALID_MAP_TYPE = 13,
  BlkList_ERR_RPC_FAILURE = 14,
  BlkList_ERR_RENEW_FAILED = 15,
  BlkList_ERR_CALL_ENDIO = 16,
  BlkList_ERR_ALREADY_STARTED = 17,
  BlkList_ERR_OPEN_FAILED = 18,
  BlkList_ERR_CLOSE_FAILED = 19,
  BlkList_ERR_TOOBIG = 20,
  BlkList_ERR_NOKYOFILE = 21,
  BlkList_ERR_NOCOWHIERARCHY = 22,
  BlkList_ERR_UNINITIALIZED = 23,
  BlkList_ERR_INVALID_ARGUMENT = 24,
  BlkList_ERR_INIT_ALREADY = 25,
  BlkList_ERR_INVALID_DISKID = 26,
  BlkList_ERR_IO = 27,
  BlkList_ERR_MAX = 28,
};

// The code's text ("Unknown error code" outside 1 to 27).
const char *BlkLst_Err2MsgString(uint32 code);

#endif
