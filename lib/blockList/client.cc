// The block-list client: each call forwards to the installed implementation
// table. Without one (this library installs none) every call is refused
// with BlkList_ERR_UNINITIALIZED instead of calling through NULL.

#include "blockList.h"

// Only the pointer is kept, so an installed table has to stay valid for as long as calls are made.
const QuendaWrapper *QUENDA = NULL;

// The flavor has no effect on the connection, as the table's connect does not take one. On a
// refusal *serverHandle is left unwritten.
BlkList_Error BlkList_ConnectToServer(BlkList_RPCFlavor flavor, const char *server,
                                      const char *user, const char *password,
                                      BlkListServerHandle *serverHandle) {
  (void)flavor;
  if (QUENDA == NULL) {
    return BlkList_ERR_UNINITIALIZED;
  }
  return QUENDA->connect(server, user, password, serverHandle);
}

BlkList_Error BlkList_Disconnect(BlkListServerHandle serverHandle) {
  return QUENDA == NULL ? BlkList_ERR_UNINITIALIZED : QUENDA->disconnect(serverHandle);
}

BlkList_Error BlkList_Init(BlkListServerHandle serverHandle, const char *path, Bool readOnly,
                           BlkList_MapType mapType, const BlkList_Callbacks *callbacks,
                           BlkList_Handle *handle) {
  if (QUENDA == NULL) {
    return BlkList_ERR_UNINITIALIZED;
  }
  // Any nonzero readOnly is passed on as exactly 1.
  return QUENDA->init(serverHandle, path, readOnly ? 1 : 0, mapType, callbacks, handle);
}

// The block-list handle alone identifies what to release; the server handle is ignored.
BlkList_Error BlkList_Done(BlkListServerHandle serverHandle, BlkList_Handle handle) {
  (void)serverHandle;
  return QUENDA == NULL ? BlkList_ERR_UNINITIALIZED : QUENDA->release(handle);
}

BlkList_Error BlkList_StartIO(BlkList_Handle handle) {
  return QUENDA == NULL ? BlkList_ERR_UNINITIALIZED : QUENDA->startio(handle);
}

BlkList_Error BlkList_EndIO(BlkList_Handle handle) {
  return QUENDA == NULL ? BlkList_ERR_UNINITIALIZED : QUENDA->endio(handle);
}

// There is no error code to return here, so without a table the size is 0, and a caller cannot
// tell that from a 0 given by the table.
uint64 BlkList_GetSize(BlkList_Handle handle) {
  return QUENDA == NULL ? 0 : QUENDA->getsize(handle);
}

uint32 BlkList_GetMinBlockSize(BlkList_Handle handle) {
  return QUENDA == NULL ? 0 : QUENDA->getminblocksize(handle);
}

void *BlkList_GetCBData(BlkList_Handle handle) {
  return QUENDA == NULL ? NULL : QUENDA->getcbdata(handle);
}

// A refused call leaves *bytesDone untouched, so the caller should check the result before reading
// it.
BlkList_Error BlkList_PerformIO(BlkList_Handle handle, CompletionRecord *cr, VMIOVec *iov,
                                uint64 *bytesDone) {
  if (QUENDA == NULL) {
    return BlkList_ERR_UNINITIALIZED;
  }
  return QUENDA->doio(handle, cr, iov, bytesDone);
}

// NULL stands for the missing table here, in place of an error code.
char **BlkList_EnumProperties(BlkList_Handle handle) {
  return QUENDA == NULL ? NULL : QUENDA->enumprops(handle);
}

char *BlkList_GetProperty(BlkList_Handle handle, const char *name) {
  return QUENDA == NULL ? NULL : QUENDA->getprop(handle, name);
}
