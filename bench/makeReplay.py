#!/usr/bin/env python3
"""Writes a replay file (the form sorrel and rawio read) to standard output.

  makeReplay.py seq  <read|write> <span bytes> <request bytes>
  makeReplay.py rand <read|write> <span bytes> <request bytes> <count> <seed>

seq: requests one after the other from offset 0 to the end of the span.
rand: <count> requests at offsets drawn uniformly (with a fixed seed, so
every run replays the same offsets) from the request-aligned offsets of the
span. Each request is one vector.
"""
import random
import sys

SECTOR = 512


def main(argv):
    if len(argv) not in (5, 7) or argv[1] not in ("seq", "rand") or \
            argv[2] not in ("read", "write"):
        sys.stderr.write(__doc__)
        return 1
    mode, direction = argv[1], argv[2]
    span, size = int(argv[3]), int(argv[4])
    if size <= 0 or size % SECTOR or span % size:
        sys.stderr.write("request bytes must be a multiple of %d dividing the span\n" % SECTOR)
        return 1
    slots = span // size
    if mode == "seq":
        offsets = (i * size for i in range(slots))
    else:
        if len(argv) != 7:
            sys.stderr.write(__doc__)
            return 1
        rng = random.Random(int(argv[6]))
        offsets = (rng.randrange(slots) * size for _ in range(int(argv[5])))
    out = []
    for offset in offsets:
        out.append("TRACE: %s s: %d    n: %d : 1\nTRACE: vlen: %d\n"
                   % (direction, offset // SECTOR, size // SECTOR, size))
    sys.stdout.write("".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
