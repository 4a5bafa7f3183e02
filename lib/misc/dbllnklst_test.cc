/*
 * Checks how linking and unlinking rearrange the pointers of circular lists. Two shapes are used:
 * a bare head with items around it, read by Values, and rings without a separate head, built by
 * MakeRing and read by RingFrom. The links live inside local items, so the lists allocate nothing.
 * Each node is made to point at itself before its first link, because linking follows its prev
 * pointer.
 */
#include "dbllnklst.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Carries its links inside itself; DblLnkLst_Container gets from a links pointer back to the Item
// around it.
struct Item {
  int value;
  DblLnkLst_Links links;
};

std::vector<int> Values(DblLnkLst_Links *head) {
  std::vector<int> out;
  DblLnkLst_Links *curr;
  DblLnkLst_ForEach(curr, head) {
    out.push_back(DblLnkLst_Container(curr, Item, links)->value);
  }
  return out;
}

TEST(DblLnkLstTest, LinkTwiceJoinsThenSplitsAPair) {
  DblLnkLst_Links a, b;
  DblLnkLst_Init(&a);
  DblLnkLst_Init(&b);
  EXPECT_FALSE(DblLnkLst_IsLinked(&a));
  DblLnkLst_Link(&a, &b);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(a.prev, &b);
  EXPECT_EQ(b.next, &a);
  EXPECT_TRUE(DblLnkLst_IsLinked(&a));
  // The second call swaps the same two prev pointers back, so each node points at itself again.
  DblLnkLst_Link(&a, &b);
  EXPECT_FALSE(DblLnkLst_IsLinked(&a));
  EXPECT_FALSE(DblLnkLst_IsLinked(&b));
}

TEST(DblLnkLstTest, LinkFirstAndLastOrderMembers) {
  DblLnkLst_Links head;
  DblLnkLst_Init(&head);
  Item items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
  for (Item &it : items) {
    DblLnkLst_Init(&it.links);
  }
  DblLnkLst_LinkLast(&head, &items[1].links);
  DblLnkLst_LinkLast(&head, &items[2].links);
  // Inserted after 2 and 3, yet it must come out ahead of them.
  DblLnkLst_LinkFirst(&head, &items[0].links);
  DblLnkLst_LinkLast(&head, &items[3].links);
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3, 4}));

  DblLnkLst_Unlink1(&items[2].links);
  EXPECT_FALSE(DblLnkLst_IsLinked(&items[2].links));
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 4}));
}

TEST(DblLnkLstTest, UnlinkCutsARunOutOfTheRing) {
  DblLnkLst_Links head;
  DblLnkLst_Init(&head);
  Item items[5] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
  for (Item &it : items) {
    DblLnkLst_Init(&it.links);
    DblLnkLst_LinkLast(&head, &it.links);
  }
  // Cut 2..3 (up to 4, exclusive) out of the ring.
  DblLnkLst_Unlink(&items[1].links, &items[3].links);
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 4, 5}));
  // The run that was cut out is closed into a ring of its own, 2 and 3.
  EXPECT_EQ(items[1].links.next, &items[2].links);
  EXPECT_EQ(items[2].links.next, &items[1].links);
}

// A ring of the given items, headed by the first one.
void MakeRing(Item *items, size_t n) {
  for (size_t i = 0; i < n; i++) {
    DblLnkLst_Init(&items[i].links);
    if (i > 0) {
      // Linking last puts the item just before items[0], which is the end of the ring when read
      // from there.
      DblLnkLst_LinkLast(&items[0].links, &items[i].links);
    }
  }
}

// Values from `start` once round the ring, checking the back links too.
std::vector<int> RingFrom(DblLnkLst_Links *start) {
  std::vector<int> out;
  DblLnkLst_Links *curr = start;
  // Visiting start before the test gives a lone item one value rather than none.
  do {
    EXPECT_EQ(curr->next->prev, curr);
    out.push_back(DblLnkLst_Container(curr, Item, links)->value);
    curr = curr->next;
  } while (curr != start);
  return out;
}

TEST(DblLnkLstTest, LinkPutsTheSecondRingBeforeTheFirstMember) {
  Item a[3] = {{1, {}}, {2, {}}, {3, {}}};
  Item b[2] = {{10, {}}, {11, {}}};
  MakeRing(a, 3);
  MakeRing(b, 2);
  DblLnkLst_Link(&a[0].links, &b[0].links);
  // 3, the old last item, now leads to 10, and 11 leads back to 1.
  EXPECT_EQ(RingFrom(&a[0].links), (std::vector<int>{1, 2, 3, 10, 11}));
}

TEST(DblLnkLstTest, LinkWithinOneRingCutsItInTwo) {
  Item a[5] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
  MakeRing(a, 5);
  DblLnkLst_Link(&a[0].links, &a[2].links);
  // The cut falls before 3: 2 now leads back to 1, and 5 leads back to 3.
  EXPECT_EQ(RingFrom(&a[0].links), (std::vector<int>{1, 2}));
  EXPECT_EQ(RingFrom(&a[2].links), (std::vector<int>{3, 4, 5}));
  // Linking the two halves again restores the ring.
  DblLnkLst_Link(&a[0].links, &a[2].links);
  EXPECT_EQ(RingFrom(&a[0].links), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
