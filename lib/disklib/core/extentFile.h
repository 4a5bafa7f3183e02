// What may back an extent (or hold a descriptor).
#ifndef EXTENT_FILE_H
#define EXTENT_FILE_H

#include "basicTypes.h"

// Whether the file `path` may back an extent: FALSE when it exists and is
// neither a regular file nor a block device (a FIFO, a socket, a directory,
// a character device). Looks at the name without opening it, so a FIFO
// never blocks the caller. A name that does not exist, or an "http://"
// name, passes: opening it reports what is wrong.
Bool DiskLibIsUsableExtentFile(const char *path);

#endif
