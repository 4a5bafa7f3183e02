// Circular doubly linked lists. A head is a member of its own ring; an empty
// list, and a member in no list, point to themselves. No operation allocates.
#ifndef DBLLNKLST_H
#define DBLLNKLST_H

#include <cstddef>

#include "basicTypes.h"

struct DblLnkLst_Links {
  DblLnkLst_Links *prev;
  DblLnkLst_Links *next;
};

// The record that embeds `addr` as its member `field`.
#define DblLnkLst_Container(addr, type, field) ((type *)((char *)(addr)-offsetof(type, field)))

#define DblLnkLst_ForEach(curr, head) \
  for ((curr) = (head)->next; (curr) != (head); (curr) = (curr)->next)

// Safe against removal of `curr`.
#define DblLnkLst_ForEachSafe(curr, nextElem, head)                        \
  for ((curr) = (head)->next, (nextElem) = (curr)->next; (curr) != (head); \
       (curr) = (nextElem), (nextElem) = (curr)->next)

void DblLnkLst_Init(DblLnkLst_Links *l);
// Joins two rings (l2's ring goes before l1), or cuts one ring in two.
void DblLnkLst_Link(DblLnkLst_Links *l1, DblLnkLst_Links *l2);
// Cuts the ring into the run from l1 up to l2 (exclusive) and the rest.
void DblLnkLst_Unlink(DblLnkLst_Links *l1, DblLnkLst_Links *l2);
// Takes l out of its ring, leaving it self-linked.
void DblLnkLst_Unlink1(DblLnkLst_Links *l);
Bool DblLnkLst_IsLinked(const DblLnkLst_Links *l);
void DblLnkLst_LinkFirst(DblLnkLst_Links *head, DblLnkLst_Links *l);
void DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *l);

#endif
