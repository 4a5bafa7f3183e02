#!/usr/bin/env python3
"""Writes a replay file (the form sorrel and rawio read) to standard output.

  makeReplay.py seq  <read|write> <span bytes> <request bytes>
  makeReplay.py half <read|write> <span bytes> <request bytes>
  makeReplay.py rand <read|write> <span bytes> <request bytes> <count> <seed>
  makeReplay.py mix  <read percent> <span bytes> <request bytes> <count> <seed>

seq: requests one after the other from offset 0 to the end of the span.
half: as seq, but only every other request (half of the span).
rand: <count> requests at offsets drawn uniformly (with a fixed seed, so
every run replays the same offsets) from the request-aligned offsets of the
span. mix: the offsets of rand with the same seed, each request a read with
the given chance (in percent, drawn apart from the offsets), else a write.
Each request is one vector.
"""
import random
import sys

SECTOR = 512


def usage():
    sys.stderr.write(__doc__)
    return 1


def main(argv):
    if len(argv) < 5 or argv[1] not in ("seq", "half", "rand", "mix"):
        return usage()
    mode = argv[1]
    if mode == "mix":
        if not argv[2].isdigit() or int(argv[2]) > 100:
            return usage()
        readPercent = int(argv[2])
    elif argv[2] not in ("read", "write"):
        return usage()
    span, size = int(argv[3]), int(argv[4])
    if size <= 0 or size % SECTOR or span % size:
        sys.stderr.write("request bytes must be a multiple of %d dividing the span\n" % SECTOR)
        return 1
    slots = span // size
    if mode in ("seq", "half"):
        if len(argv) != 5:
            return usage()
        step = 2 if mode == "half" else 1
        requests = ((argv[2], i * size) for i in range(0, slots, step))
    else:
        if len(argv) != 7:
            return usage()
        rng = random.Random(int(argv[6]))
        count = int(argv[5])
        if mode == "rand":
            requests = ((argv[2], rng.randrange(slots) * size) for _ in range(count))
        else:
            kinds = random.Random(-int(argv[6]))
            requests = (("read" if kinds.randrange(100) < readPercent else "write",
                         rng.randrange(slots) * size) for _ in range(count))
    out = []
    for direction, offset in requests:
        out.append("TRACE: %s s: %d    n: %d : 1\nTRACE: vlen: %d\n"
                   % (direction, offset // SECTOR, size // SECTOR, size))
    sys.stdout.write("".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
