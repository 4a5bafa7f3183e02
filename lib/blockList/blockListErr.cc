// Texts of the block-list client's error codes.

#include "blockList.h"

namespace {

// Indexed directly by error code, so the order must follow the numeric values of the BlkList_ERR
// codes. A new code needs its text at the same position.
constexpr const char *kBlkListTexts[] = {
    "Unknown error code",
    "Unspecified error",
    "Connect to RPC server failed",
    "RPC Protocol version mismatch",
    "No file/virt. disk/datastore with the specified name exists",
    "Specified file/virt disk is locked exclusively by another process or virtual machine",
    "Operation timed out",
    "Invalid block list handle",
    "The specified request is invalid",
    "Block list lease expired already",
    "Invalid RPC reply received",
    "Block map does not describe all blocks",
    "Out of memory",
    "Invalid map type (file or virt. disk expected)",
    "RPC communication failure",
    "Lease renewal failed",
    "Need to call EndIO before attempting this operation",
    "StartIO has been called successfully on this handle already",
    "One LUN could not be opened",
    "One LUN could not be closed",
    "Specified offset is beyond the end of the file/virt. disk",
    "Attempt to map a file that is not handled by the tulx (no Fs_FileHandleID for it)",
    "Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)",
    "Backend is not initialized",
    "Invalid argument in initialization",
    "Attempt to initialize more than once",
    "Invalid SCSI disk ID specified",
    "I/O Operation failed",
};
// Catches a missing or surplus text at compile time, but not two texts that have changed places.
static_assert(sizeof(kBlkListTexts) / sizeof(kBlkListTexts[0]) == BlkList_ERR_MAX);

}  // namespace

// The code is unsigned, so a negative value passed in turns into a large one and gets entry 0 like
// other unknown codes. The result points to a string literal and must not be freed.
const char *BlkLst_Err2MsgString(uint32 code) {
  return code < BlkList_ERR_MAX ? kBlkListTexts[code] : kBlkListTexts[0];
}
