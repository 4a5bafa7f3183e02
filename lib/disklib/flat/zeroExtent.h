// The zero extent: no storage; reads give zeros, writes are dropped.
#ifndef ZERO_EXTENT_H
#define ZERO_EXTENT_H

#include "diskLibInt.h"

extern const ExtentInterface zeroExtentInterface;

// The backing file name that create parameters of zero extents carry.
constexpr char kZeroExtentFileName[] = "*!?\\/@#$";

#endif
