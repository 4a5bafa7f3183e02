// Block-list client: a virtual disk held by a block-list server, mapped onto
// LUNs that the host opens directly.
//
// Every client call goes through the implementation table that QUENDA
// points at. This library installs none: while QUENDA is NULL every call
// answers BlkList_ERR_UNINITIALIZED (or 0 / NULL for the calls that return
// a value), so a block-list disk never opens.
#ifndef BLOCK_LIST_H
#define BLOCK_LIST_H

#include "aioMgr.h"
#include "basicTypes.h"
#include "iovector.h"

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

// Opaque handles of the server connection and of one mapped disk.
struct BlkListServer;
struct BlkListDisk;
typedef BlkListServer *BlkListServerHandle;
typedef BlkListDisk *BlkList_Handle;

// The disk's completion record, which the client only passes back to the
// LUN I/O callback.
struct CompletionRecord;

// LUN callbacks that the server's map calls: open a LUN by its host path
// (the AIO error), close it (0), and queue `iov` on it at byte
// iov->startSector x 512 with completion through `cr`, or synchronously
// when `cr` is NULL (0 on success, -1 on failure).
typedef AIOMgrError (*BlkList_LUNOpenFunc)(BlkList_Handle handle, const char *lunPath,
                                           AIOHandle *aioHandle);
typedef int (*BlkList_LUNCloseFunc)(BlkList_Handle handle, AIOHandle aioHandle);
typedef int (*BlkList_LUNIOFunc)(AIOHandle aioHandle, VMIOVec *iov, CompletionRecord *cr);

struct BlkList_Callbacks {
  void *cbData;
  BlkList_LUNOpenFunc openFunc;
  BlkList_LUNCloseFunc closeFunc;
  BlkList_LUNIOFunc ioFunc;
};

enum BlkList_MapType {
  BlkList_Map_RawLUN = 0,
  BlkList_Map_File = 1,
  BlkList_Map_VirtDisk = 2,
};

enum BlkList_RPCFlavor {
  BlkList_RPC_Default = 0,
  BlkList_RPC_QUENDA = 1,
  BlkList_RPC_Max = 2,
};

enum BlkList_Protocol {
  BlkSpace_ProtoUnknown = 0,
  BlkSpace_ProtoSAN = 1,
  BlkSpace_ProtoNFS2 = 2,
  BlkSpace_ProtoNFS3 = 3,
  BlkSpace_ProtoNFS4 = 4,
  BlkSpace_CIFS = 5,
  BlkSpace_Proto_Max = 6,
};

// The implementation table, slots in this order.
struct QuendaWrapper {
  BlkList_Error (*connect)(const char *server, const char *user, const char *password,
                           BlkListServerHandle *serverHandle);
  BlkList_Error (*disconnect)(BlkListServerHandle serverHandle);
  BlkList_Error (*init)(BlkListServerHandle serverHandle, const char *path, int readOnly,
                        BlkList_MapType mapType, const BlkList_Callbacks *callbacks,
                        BlkList_Handle *handle);
  BlkList_Error (*release)(BlkList_Handle handle);
  BlkList_Error (*startio)(BlkList_Handle handle);
  BlkList_Error (*endio)(BlkList_Handle handle);
  uint64 (*getsize)(BlkList_Handle handle);
  uint32 (*getminblocksize)(BlkList_Handle handle);
  void *(*getcbdata)(BlkList_Handle handle);
  BlkList_Error (*doio)(BlkList_Handle handle, CompletionRecord *cr, VMIOVec *iov,
                        uint64 *bytesDone);
  char **(*enumprops)(BlkList_Handle handle);
  char *(*getprop)(BlkList_Handle handle, const char *name);
};

// The installed implementation, or NULL (always NULL in this library;
// tests install fakes).
extern const QuendaWrapper *QUENDA;

/*
 * Client calls, each forwarded to the slot of the same meaning.
 */

// Connects to `server` as `user`; the flavour is not passed on.
BlkList_Error BlkList_ConnectToServer(BlkList_RPCFlavor flavor, const char *server,
                                      const char *user, const char *password,
                                      BlkListServerHandle *serverHandle);
BlkList_Error BlkList_Disconnect(BlkListServerHandle serverHandle);
// Maps the disk `path` of the server; `callbacks` open, close and drive
// the LUNs the map names.
BlkList_Error BlkList_Init(BlkListServerHandle serverHandle, const char *path, Bool readOnly,
                           BlkList_MapType mapType, const BlkList_Callbacks *callbacks,
                           BlkList_Handle *handle);
// Releases the map of `handle`.
BlkList_Error BlkList_Done(BlkListServerHandle serverHandle, BlkList_Handle handle);
BlkList_Error BlkList_StartIO(BlkList_Handle handle);
BlkList_Error BlkList_EndIO(BlkList_Handle handle);
// The disk's size in bytes; 0 without an implementation.
uint64 BlkList_GetSize(BlkList_Handle handle);
// The server's block size in bytes; 0 without an implementation.
uint32 BlkList_GetMinBlockSize(BlkList_Handle handle);
// The callback data given to BlkList_Init; NULL without an implementation.
void *BlkList_GetCBData(BlkList_Handle handle);
// Starts `iov` on the LUNs; *bytesDone counts what finished at once (the
// rest completes through the LUN I/O callback).
BlkList_Error BlkList_PerformIO(BlkList_Handle handle, CompletionRecord *cr, VMIOVec *iov,
                                uint64 *bytesDone);
// The names of the disk's server properties: a new NULL-terminated array of
// new strings (the caller frees each and the array), or NULL.
char **BlkList_EnumProperties(BlkList_Handle handle);
// A new copy of the property `name`, or NULL.
char *BlkList_GetProperty(BlkList_Handle handle, const char *name);

#endif
