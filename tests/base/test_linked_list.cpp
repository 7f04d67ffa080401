/*
 * Tests the doubly linked list both with and without its lock. Every traversal runs
 * linked_list_lookup_start, then linked_list_lookup_next per node, and must end with
 * linked_list_lookup_end, which releases the semaphore taken by lookup_start even when the walk
 * found nothing. Removal happens inside such a walk. expect_links compares the forward walk with
 * the prev chain from the tail and checks the null ends. The tests cover append order, relinking
 * after removal, argument checks, freeing of data, and a walker racing an appender.
 */
#include "base/linked_list.h"

#include <semaphore.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Values live on the heap because linked_list_free releases each entry's data, which
// FreeReleasesData relies on.
int* new_int(int v)
{
    int* p = (int*)malloc(sizeof(int));
    *p = v;
    return p;
}

// linked_list_lookup_end is called even when the walk found no node, since lookup_start holds the
// lock until then.
std::vector<int> values(LINKED_LIST* list)
{
    std::vector<int> out;
    for (LINKED_NODE* n = linked_list_lookup_start(list); n; n = linked_list_lookup_next(list, n)) {
        out.push_back(*(int*)n->data);
    }
    linked_list_lookup_end(list);
    return out;
}

// The list as seen walking backwards from the tail must mirror the forward walk.
void expect_links(LINKED_LIST* list, const std::vector<int>& expect)
{
    EXPECT_EQ(expect, values(list));
    std::vector<int> back;
    for (LINKED_NODE* n = list->tail; n; n = n->prev) {
        back.insert(back.begin(), *(int*)n->data);
    }
    EXPECT_EQ(expect, back);
    if (expect.empty()) {
        EXPECT_EQ(nullptr, list->head);
        EXPECT_EQ(nullptr, list->tail);
    } else {
        EXPECT_EQ(nullptr, list->head->prev);
        EXPECT_EQ(nullptr, list->tail->next);
    }
}

// Removes the first node holding v inside one locked walk, as subscribers do.
bool remove_value(LINKED_LIST* list, int v)
{
    bool found = false;
    for (LINKED_NODE* n = linked_list_lookup_start(list); n; n = linked_list_lookup_next(list, n)) {
        if (*(int*)n->data == v) {
            // The value is freed before unlinking, and the loop exits at once, so n is never used
            // after linked_list_remove.
            free(n->data);
            found = linked_list_remove(list, n);
            break;
        }
    }
    linked_list_lookup_end(list);
    return found;
}

class LinkedListTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // A true parameter asks for a locked list, which must then have a non-null lock.
        list_ = linked_list_create(GetParam());
        ASSERT_NE(nullptr, list_);
        EXPECT_EQ(GetParam(), list_->lock != nullptr);
    }
    void TearDown() override { linked_list_free(list_); }

    void fill(std::initializer_list<int> vs)
    {
        for (int v : vs) {
            ASSERT_TRUE(linked_list_add_tail(list_, new_int(v)));
        }
    }

    LINKED_LIST* list_ = nullptr;
};

}  // namespace

TEST_P(LinkedListTest, AppendKeepsOrder)
{
    expect_links(list_, {});
    fill({1, 2, 3});
    expect_links(list_, {1, 2, 3});
}

TEST_P(LinkedListTest, RemoveRelinksNeighbours)
{
    struct Case {
        int remove;
        std::vector<int> left;
    } cases[] = {
        {2, {1, 3}},  // middle
        {3, {1, 2}},  // tail: predecessor becomes tail
        {1, {2, 3}},  // head
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remove);
        fill({1, 2, 3});
        ASSERT_TRUE(remove_value(list_, c.remove));
        expect_links(list_, c.left);
        // Removing the remaining values empties the list, so the next case can fill it again from
        // scratch.
        for (int v : c.left) {
            ASSERT_TRUE(remove_value(list_, v));
        }
        expect_links(list_, {});
    }
}

TEST_P(LinkedListTest, RemovingOnlyNodeEmptiesList)
{
    fill({5});
    ASSERT_TRUE(remove_value(list_, 5));
    expect_links(list_, {});
    fill({6});  // a list emptied by removal takes new entries normally
    expect_links(list_, {6});
}

// Every call with a null list or node is refused with false or null, and lookup_end and free must
// accept null without crashing.
TEST_P(LinkedListTest, InvalidArguments)
{
    EXPECT_FALSE(linked_list_add_tail(list_, NULL));
    EXPECT_FALSE(linked_list_add_tail(NULL, list_));
    EXPECT_FALSE(linked_list_remove(list_, NULL));
    EXPECT_FALSE(linked_list_remove(NULL, NULL));
    EXPECT_EQ(nullptr, linked_list_lookup_next(list_, NULL));
    EXPECT_EQ(nullptr, linked_list_lookup_start(NULL));
    linked_list_lookup_end(NULL);
    linked_list_free(NULL);
}

// The entries' data goes with the list (the leak checker of the sanitizer
// build sees it otherwise).
TEST_P(LinkedListTest, FreeReleasesData)
{
    fill({1, 2, 3, 4});
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutLock, LinkedListTest, ::testing::Bool());

TEST(LinkedListLock, EmptyWalkStillHoldsTheLock)
{
    LINKED_LIST* list = linked_list_create(true);
    ASSERT_NE(nullptr, list);
    int v = -1;
    EXPECT_EQ(nullptr, linked_list_lookup_start(list));
    // The lock is a counting semaphore: 0 while the walk holds it, and back to 1 after lookup_end.
    sem_getvalue((sem_t*)list->lock, &v);
    EXPECT_EQ(0, v);
    linked_list_lookup_end(list);
    sem_getvalue((sem_t*)list->lock, &v);
    EXPECT_EQ(1, v);
    linked_list_free(list);
}

// Appends from one thread while another walks: the walk sees a consistent list.
TEST(LinkedListLock, WalksAndAppendsFromTwoThreads)
{
    LINKED_LIST* list = linked_list_create(true);
    ASSERT_NE(nullptr, list);
    const int kCount = 2000;
    // The adder appends 0, 1, 2 and so on in order. Each walk must therefore see the values in
    // sequence from 0, however far the appends have got.
    std::thread adder([list] {
        for (int i = 0; i < kCount; i++) {
            ASSERT_TRUE(linked_list_add_tail(list, new_int(i)));
        }
    });
    for (int round = 0; round < 200; round++) {
        int expect = 0;
        for (LINKED_NODE* n = linked_list_lookup_start(list); n; n = linked_list_lookup_next(list, n)) {
            ASSERT_EQ(expect, *(int*)n->data);
            expect++;
        }
        linked_list_lookup_end(list);
    }
    // After the join, all 2000 appended entries must be in the list.
    adder.join();
    EXPECT_EQ((size_t)kCount, values(list).size());
    linked_list_free(list);
}
