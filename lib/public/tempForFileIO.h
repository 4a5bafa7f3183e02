// The services the file descriptor layer takes from other modules
// (configuration getters, errno texts, the clustered file system query).
#ifndef TEMP_FOR_FILEIO_H
#define TEMP_FOR_FILEIO_H

#include "config.h"
#include "errText.h"
#include "file.h"

#endif
