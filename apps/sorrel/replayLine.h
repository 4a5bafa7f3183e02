// The lines of a replay file, shared by sorrel and the benchmark's baseline:
// a request line "TRACE: <read|write> s: <sector> n: <sectors> : <vectors>"
// followed by one vector line "TRACE: vlen: <bytes>" per vector.
#ifndef SORREL_REPLAY_LINE_H
#define SORREL_REPLAY_LINE_H

#include <cstddef>
#include <cstdio>

struct ReplayRequestLine {
  char dir[6];  // the direction word, not yet checked
  long long start;
  long long numSectors;
  int numVectors;
};

// Scans a request line; false unless all of its six fields were read.
inline bool ReplayScanRequestLine(const char *line, ReplayRequestLine *r) {
  char ignored1[100];
  char ignored2[100];
  return sscanf(line, "TRACE: %5s s:%lld%99s%lld%99s%d", r->dir, &r->start, ignored1,
                &r->numSectors, ignored2, &r->numVectors) == 6;
}

// Scans a vector line; false when it does not parse.
inline bool ReplayScanVectorLine(const char *line, size_t *vlen) {
  return sscanf(line, "TRACE: vlen: %zu", vlen) == 1;
}

#endif
