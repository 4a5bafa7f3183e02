// Circular doubly linked lists.

#include "dbllnklst.h"

void DblLnkLst_Init(DblLnkLst_Links *l) {
  l->prev = l->next = l;
}

void DblLnkLst_Link(DblLnkLst_Links *l1, DblLnkLst_Links *l2) {
  // Swaps the predecessors of l1 and l2: separate rings join, and a shared ring splits in two.
  // l1->prev is saved because it is overwritten before its last use.
  DblLnkLst_Links *p = l1->prev;
  p->next = l2;
  l2->prev->next = l1;
  l1->prev = l2->prev;
  l2->prev = p;
}

void DblLnkLst_Unlink(DblLnkLst_Links *l1, DblLnkLst_Links *l2) {
  DblLnkLst_Links *p = l1->prev;
  l1->prev = l2->prev;
  l2->prev->next = l1;
  l2->prev = p;
  p->next = l2;
}

void DblLnkLst_Unlink1(DblLnkLst_Links *l) {
  // For a lone element, next is l itself and nothing changes.
  DblLnkLst_Unlink(l, l->next);
}

Bool DblLnkLst_IsLinked(const DblLnkLst_Links *l) {
  return l->prev != l;
}

void DblLnkLst_LinkFirst(DblLnkLst_Links *head, DblLnkLst_Links *l) {
  // On an empty list head->next is head, so this equals linking last.
  DblLnkLst_Link(head->next, l);
}

void DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *l) {
  DblLnkLst_Link(head, l);
}
