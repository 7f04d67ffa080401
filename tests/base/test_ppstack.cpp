/*
 * Tests the unit pool: a free list holding a fixed number of equal-sized units carved from one
 * block, and used lists that take units popped from it. For each test, PoolTest builds a pool of
 * four 32-byte units plus one used list, maps indices to addresses with unit(), and reads node
 * flags. used_order() walks a used list in both directions and checks that the two orders agree. A
 * unit moves from pop to detached, joins a used list with add, is removed with del, and returns
 * with push. The tests check that each out-of-order step is refused, logged through LogCapture,
 * and leaves every list intact. Further tests cover pointer validation, lookup by index, reinit,
 * show, caller-supplied memory and concurrent pop and push.
 */
#include "base/ppstack.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace {

const int kUnits = 4;
const int kUnitSize = 32;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        fl_ = pps_ctx_fl_init(kUnits, kUnitSize, true);
        ASSERT_NE(nullptr, fl_);
        ul_ = pps_ctx_ul_init(fl_, true);
        ASSERT_NE(nullptr, ul_);
    }
    // The used list was initialised from fl_, so it is released before the pool it came from.
    void TearDown() override {
        pps_ul_free(ul_);
        pps_fl_free(fl_);
    }
    // Each node is a 24-byte header plus the unit, so with kUnitSize 32 unit i lies i × 56 bytes
    // after unit 0.
    char* unit(int i) const { return fl_->fl_base + fl_->low_offset + i * fl_->node_size; }
    uint64_t flag(int i) const { return pps_unit_to_node(unit(i))->node_flag; }

    // Walks the used list both ways and checks that the two orders agree.
    std::vector<int> used_order() {
        std::vector<int> fwd, back;
        // The size bound stops a corrupted, looping list after kUnits + 1 entries instead of
        // hanging the test.
        for (void* p = pps_lookup_start(ul_); p != NULL && fwd.size() <= kUnits; p = pps_lookup_next(ul_, p)) {
            fwd.push_back(pps_get_index(ul_, p));
        }
        // pps_lookup_start takes the list lock, so pps_lookup_end must follow even after the walk
        // reached NULL.
        pps_lookup_end(ul_);
        for (void* p = pps_lookback_start(ul_); p != NULL && back.size() <= kUnits;
             p = pps_lookback_next(ul_, p)) {
            // Inserting at the front turns the backward walk into forward order, so the two
            // vectors can be compared directly.
            back.insert(back.begin(), pps_get_index(ul_, p));
        }
        pps_lookback_end(ul_);
        EXPECT_EQ(fwd, back);
        EXPECT_EQ(fwd.size(), pps_node_count(ul_));
        return fwd;
    }

    LogCapture log_;
    PPSN_CTX* fl_ = nullptr;
    PPSN_CTX* ul_ = nullptr;
};

TEST_F(PoolTest, LayoutPutsEveryUnitInTheFreeListInAddressOrder) {
    // The context sits at the start of the block (fl_base == fl_), and each unit follows its own
    // 24-byte header, starting with the first.
    EXPECT_EQ(sizeof(PPSN_CTX) + 24, fl_->low_offset);
    EXPECT_EQ((uint32_t)kUnitSize + 24, fl_->node_size);
    EXPECT_EQ(fl_->low_offset + (kUnits - 1) * fl_->node_size, fl_->high_offset);
    EXPECT_EQ((char*)fl_, fl_->fl_base);
    EXPECT_EQ((uint32_t)kUnits, pps_node_count(fl_));
    EXPECT_EQ(fl_->low_offset, pps_get_head_offset(fl_));
    EXPECT_EQ(fl_->high_offset, pps_get_tail_offset(fl_));
    for (int i = 0; i < kUnits; i++) {
        EXPECT_EQ(PPSN_FLAG_FREE, flag(i));
        // Every unit must be 8-byte aligned.
        EXPECT_EQ(0u, (uintptr_t)unit(i) % 8);
    }
}

TEST_F(PoolTest, PopsExactlyAllUnitsThenNullAndTakesThemBack) {
    std::vector<void*> got;
    // Two pops more than there are units; the last two must return NULL.
    for (int i = 0; i < kUnits + 2; i++) {
        void* p = pps_fl_pop(fl_);
        if (p != NULL) {
            got.push_back(p);
        }
    }
    ASSERT_EQ((size_t)kUnits, got.size());
    for (int i = 0; i < kUnits; i++) {
        EXPECT_EQ(unit(i), got[i]);
        // A popped unit is flagged as detached, belonging to no list.
        EXPECT_EQ(PPSN_FLAG_DETACHED, flag(i));
    }
    EXPECT_EQ(0u, pps_node_count(fl_));
    // An empty list reports offset 0 for both head and tail.
    EXPECT_EQ(0u, pps_get_head_offset(fl_));
    EXPECT_EQ(0u, pps_get_tail_offset(fl_));

    EXPECT_TRUE(pps_fl_push(fl_, got[1]));
    EXPECT_TRUE(pps_fl_push_tail(fl_, got[3]));
    // Trace: push 1 gives [1], tail 3 gives [1,3], push 0 gives [0,1,3], tail 2 gives [0,1,3,2].
    EXPECT_TRUE(pps_fl_push(fl_, got[0]));
    EXPECT_TRUE(pps_fl_push_tail(fl_, got[2]));
    EXPECT_EQ((uint32_t)kUnits, pps_node_count(fl_));
    // Head pushes go in front, tail pushes behind: 0 1 3 2.
    const int order[] = {0, 1, 3, 2};
    for (int i : order) {
        EXPECT_EQ(unit(i), pps_fl_pop(fl_));
    }
}

TEST_F(PoolTest, SecondPushOfTheSameUnitIsRefused) {
    void* p0 = pps_fl_pop(fl_);
    void* p1 = pps_fl_pop(fl_);
    ASSERT_TRUE(pps_fl_push(fl_, p1));
    // Both push forms must refuse a unit that is already free, and the count stays at kUnits − 1.
    EXPECT_FALSE(pps_fl_push(fl_, p1));
    EXPECT_FALSE(pps_fl_push_tail(fl_, p1));
    EXPECT_EQ((uint32_t)kUnits - 1, pps_node_count(fl_));
    EXPECT_TRUE(log_.has("pps_fl_push, unit node 1 already in freelist !!!\r\n"));
    EXPECT_TRUE(log_.has("pps_fl_push_tail, unit node 1 already in freelist !!!\r\n"));
    // The list is still intact: the remaining units come out once each.
    std::set<void*> seen;
    for (void* p = pps_fl_pop(fl_); p != NULL; p = pps_fl_pop(fl_)) {
        EXPECT_TRUE(seen.insert(p).second);
    }
    EXPECT_EQ((size_t)kUnits - 1, seen.size());
    // p0 was never pushed back, so it must not come out again.
    EXPECT_EQ(0u, seen.count(p0));
}

// Each row is a pointer relative to the first unit and whether the pool must
// accept it; rejected ones must leave every list untouched.
struct PtrCase {
    const char* what;
    // With in_nodes set, delta counts node sizes; otherwise it counts bytes.
    long delta;  // bytes from unit 0; kNodes* rows are in node sizes
    bool in_nodes;
    bool valid;
    bool misaligned;       // inside the block but off a unit boundary
    const char* log_text;  // expected from pps_fl_push, or NULL
};

// Rows cover the first and last units, two pointers one byte off a unit start, one node past the
// last unit, and unit 0's header, which lies 24 bytes before the unit.
const PtrCase kPtrCases[] = {
    {"first unit", 0, true, true, false, NULL},
    {"last unit", kUnits - 1, true, true, false, NULL},
    {"one byte past a unit start", 1, false, false, true, "offset[0x00000001],like entry[0]"},
    {"one byte past unit 2", 2 * (kUnitSize + 24) + 1, false, false, true, "offset[0x00000001],like entry[2]"},
    {"one node past the last", kUnits, true, false, false, "pps_fl_push, unit ptr error!!!\r\n"},
    {"node header of unit 0", -24, false, false, false, "pps_fl_push, unit ptr error!!!\r\n"},
};

class PoolPtrTest : public PoolTest, public ::testing::WithParamInterface<PtrCase> {
protected:
    char* ptr() const {
        const PtrCase& c = GetParam();
        // For example, "one byte past unit 2" gives 2 × 56 + 1 = 113 bytes after unit 0.
        return unit(0) + (c.in_nodes ? c.delta * (long)fl_->node_size : c.delta);
    }
};

TEST_P(PoolPtrTest, ValidationOfUnitPointers) {
    const PtrCase& c = GetParam();
    char* p = ptr();
    EXPECT_EQ(c.valid, pps_safe_node(fl_, p));
    if (c.valid) {
        // A valid pointer maps back to its index, which is delta itself because valid rows count
        // in nodes.
        EXPECT_EQ((int)(c.in_nodes ? c.delta : 0), pps_get_index(fl_, p));
        return;
    }
    EXPECT_EQ(-1, pps_get_index(fl_, p));

    // Detach everything so that only the pointer check can refuse.
    for (int i = 0; i < kUnits; i++) {
        ASSERT_NE(nullptr, pps_fl_pop(fl_));
    }
    EXPECT_FALSE(pps_fl_push(fl_, p));
    EXPECT_EQ(0u, pps_node_count(fl_));
    EXPECT_FALSE(pps_ctx_ul_add(ul_, p));
    EXPECT_FALSE(pps_ctx_ul_add_head(ul_, p));
    EXPECT_EQ(0u, pps_node_count(ul_));
    // With unit 0 listed, the del below can only fail on the pointer, not because the list is
    // empty, which logs a different message.
    ASSERT_TRUE(pps_ctx_ul_add(ul_, unit(0)));
    EXPECT_FALSE(pps_ctx_ul_del(ul_, p));
    EXPECT_EQ(1u, pps_node_count(ul_));
    if (c.log_text != NULL) {
        EXPECT_TRUE(log_.has(c.log_text)) << log_.text();
    }
    // Only pointers inside the block but off a unit boundary produce the pps_safe_node log line.
    if (c.misaligned) {
        EXPECT_TRUE(log_.has("pps_safe_node, unit ptr error,pps_ctx[")) << log_.text();
    }
}

// gtest accepts only letters, digits and '_' in parameter names, so the name generator turns every
// other character into '_'.
INSTANTIATE_TEST_SUITE_P(Pointers, PoolPtrTest, ::testing::ValuesIn(kPtrCases),
                         [](const ::testing::TestParamInfo<PtrCase>& info) {
                             std::string s = info.param.what;
                             for (char& ch : s) {
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return s;
                         });

// Pointers outside the block, and NULL on either side, are refused without any "unit ptr error"
// log.
TEST_F(PoolTest, ForeignPointersAreRejectedQuietlyBySafeNode) {
    int on_stack = 0;
    std::vector<char> heap(64);
    EXPECT_FALSE(pps_safe_node(fl_, &on_stack));
    EXPECT_FALSE(pps_safe_node(fl_, heap.data()));
    EXPECT_FALSE(pps_safe_node(fl_, NULL));
    EXPECT_FALSE(pps_safe_node(NULL, unit(0)));
    EXPECT_FALSE(log_.has("unit ptr error"));
}

TEST_F(PoolTest, NodeByIndex) {
    for (int i = 0; i < kUnits; i++) {
        EXPECT_EQ(unit(i), pps_get_node_by_index(fl_, i));
    }
    EXPECT_EQ(nullptr, pps_get_node_by_index(fl_, kUnits));
    EXPECT_TRUE(log_.has("pps_get_node_by_index, index [4]error!!!\r\n"));

    // (uint32_t)-1 is 4294967295; the refusal must not log it in the "[...]" form used for index
    // 4.
    EXPECT_EQ(nullptr, pps_get_node_by_index(fl_, (uint32_t)-1));
    EXPECT_FALSE(log_.has("[4294967295]"));

    // index * node_size is a multiple of 2^32 here: 32-bit arithmetic would
    // wrap around to unit 0.
    uint32_t wrapping = (1u << 29);
    ASSERT_EQ(0u, (uint32_t)(wrapping * fl_->node_size));
    EXPECT_EQ(nullptr, pps_get_node_by_index(fl_, wrapping));
}

TEST_F(PoolTest, UsedListAddDeleteKeepsLinksConsistent) {
    for (int i = 0; i < kUnits; i++) {
        ASSERT_EQ(unit(i), pps_fl_pop(fl_));
    }
    // Trace: add 1 gives [1], add 2 gives [1,2], add_head 0 gives [0,1,2], add 3 gives [0,1,2,3].
    EXPECT_TRUE(pps_ctx_ul_add(ul_, unit(1)));
    EXPECT_TRUE(pps_ctx_ul_add(ul_, unit(2)));
    EXPECT_TRUE(pps_ctx_ul_add_head(ul_, unit(0)));
    EXPECT_TRUE(pps_ctx_ul_add(ul_, unit(3)));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), used_order());
    // A listed unit counts as used and existing but not idle.
    EXPECT_TRUE(pps_used_node(ul_, unit(2)));
    EXPECT_TRUE(pps_exist_node(ul_, unit(2)));
    EXPECT_FALSE(pps_idle_node(ul_, unit(2)));

    // Already listed: a second add is refused.
    EXPECT_FALSE(pps_ctx_ul_add(ul_, unit(2)));
    // In a used list: the free list must not take it.
    EXPECT_FALSE(pps_fl_push(fl_, unit(2)));
    EXPECT_TRUE(log_.has("pps_fl_push, unit node 2 still in used list !!!\r\n"));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), used_order());

    EXPECT_TRUE(pps_ctx_ul_del(ul_, unit(2)));  // middle
    EXPECT_EQ((std::vector<int>{0, 1, 3}), used_order());
    EXPECT_TRUE(pps_ctx_ul_del(ul_, unit(0)));  // head
    EXPECT_EQ((std::vector<int>{1, 3}), used_order());
    EXPECT_TRUE(pps_ctx_ul_del(ul_, unit(3)));  // tail
    EXPECT_EQ((std::vector<int>{1}), used_order());
    EXPECT_EQ(PPSN_FLAG_DETACHED, flag(2));

    // Detached: deleting again fails quietly.
    EXPECT_FALSE(pps_ctx_ul_del(ul_, unit(2)));
    EXPECT_TRUE(pps_ctx_ul_del(ul_, unit(1)));
    EXPECT_EQ(0u, pps_node_count(ul_));
    EXPECT_EQ(nullptr, pps_lookup_start(ul_));
    pps_lookup_end(ul_);

    EXPECT_FALSE(pps_ctx_ul_del(ul_, unit(1)));
    // Deleting from an empty list is refused and logged by pps_used_node.
    EXPECT_TRUE(log_.has("pps_used_node, used list is empty!!!\r\n"));

    // Every unit is now detached again, so each push is accepted.
    for (int i = 0; i < kUnits; i++) {
        EXPECT_TRUE(pps_fl_push(fl_, unit(i)));
    }
    EXPECT_EQ((uint32_t)kUnits, pps_node_count(fl_));
}

TEST_F(PoolTest, FreeUnitCannotJoinUsedList) {
    // A unit still on the free list cannot join a used list, and it stays idle in the free list.
    EXPECT_FALSE(pps_ctx_ul_add(ul_, unit(0)));
    EXPECT_EQ(0u, pps_node_count(ul_));
    EXPECT_TRUE(pps_idle_node(fl_, unit(0)));
    EXPECT_EQ((uint32_t)kUnits, pps_node_count(fl_));
}

TEST_F(PoolTest, UnitOfAnotherUsedListIsNotUnlinkedFromThisOne) {
    // A second used list is initialised in caller storage with the _nm form and released with
    // pps_ctx_ul_deinit.
    PPSN_CTX other;
    ASSERT_TRUE(pps_ctx_ul_init_nm(fl_, &other));
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(nullptr, pps_fl_pop(fl_));
    }
    ASSERT_TRUE(pps_ctx_ul_add(ul_, unit(0)));
    ASSERT_TRUE(pps_ctx_ul_add(&other, unit(1)));
    ASSERT_TRUE(pps_ctx_ul_add(&other, unit(2)));

    // Deleting a unit through the wrong used list is refused and leaves both lists' links
    // unchanged.
    EXPECT_FALSE(pps_ctx_ul_del(ul_, unit(1)));
    EXPECT_EQ((std::vector<int>{0}), used_order());
    EXPECT_EQ(2u, pps_node_count(&other));
    EXPECT_EQ(unit(1), pps_lookup_start(&other));
    EXPECT_EQ(unit(2), pps_lookup_next(&other, unit(1)));
    pps_lookup_end(&other);
    pps_ctx_ul_deinit(&other);
}

TEST_F(PoolTest, DeleteInsideAWalkWithTheUnlockedForms) {
    for (int i = 0; i < kUnits; i++) {
        ASSERT_TRUE(pps_ctx_ul_add(ul_, pps_fl_pop(fl_)));
    }
    // Drop the even units while walking; the walk holds the list lock.
    int steps = 0;
    void* p = pps_lookup_start(ul_);
    // The step bound of 2 × kUnits guards against a walk that never reaches NULL.
    while (p != NULL && steps++ < 2 * kUnits) {
        if (pps_get_index(ul_, p) % 2 == 0) {
            void* removed = p;
            // The unlocked delete returns the unit that followed, so the walk goes on from it and
            // never asks for the successor of a removed unit.
            p = pps_ctx_ul_del_unlock(ul_, p);
            // The removed unit is now detached, so the free list accepts it.
            EXPECT_TRUE(pps_fl_push(fl_, removed));
        } else {
            p = pps_lookup_next(ul_, p);
        }
    }
    pps_lookup_end(ul_);
    EXPECT_EQ((std::vector<int>{1, 3}), used_order());

    // The node form returns the following node and refuses a detached one.
    PPSN* first = _pps_node_head_start(ul_);
    ASSERT_NE(nullptr, first);
    PPSN* after = pps_ctx_ul_del_node_unlock(ul_, first);
    EXPECT_EQ(pps_unit_to_node(unit(3)), after);
    EXPECT_EQ(nullptr, pps_ctx_ul_del_node_unlock(ul_, first));
    // Unit 3 is now the only node, so it has no successor.
    EXPECT_EQ(nullptr, _pps_node_next(ul_, after));
    _pps_node_end(ul_);
    EXPECT_TRUE(log_.has("pps_ctx_ul_del_node_unlock, unit not in used list!!!\r\n"));
    EXPECT_EQ((std::vector<int>{3}), used_order());
}

TEST_F(PoolTest, WalkHelpersRejectForeignPointers) {
    std::vector<char> foreign(64);
    EXPECT_EQ(nullptr, pps_lookup_next(ul_, foreign.data()));
    EXPECT_TRUE(log_.has("pps_lookup_next, unit ptr error!!!\r\n"));
    EXPECT_EQ(nullptr, pps_lookback_next(ul_, foreign.data()));
    EXPECT_TRUE(log_.has("pps_lookback_next, unit ptr error!!!\r\n"));
    EXPECT_EQ(nullptr, pps_node_next(fl_, foreign.data()));
    EXPECT_TRUE(log_.has("_pps_node_next, unit ptr error!!!!!!\r\n"));
    EXPECT_EQ(nullptr, pps_node_prev(fl_, foreign.data()));
    EXPECT_TRUE(log_.has("_pps_node_prev, unit ptr error!!!!!!\r\n"));

    // A NULL context is logged by the lock helpers: pps_post_mutex for end, pps_wait_mutex for
    // start.
    pps_lookup_end(NULL);
    EXPECT_TRUE(log_.has("pps_post_mutex, pps_ctx == NULL!!!\r\n"));
    EXPECT_EQ(nullptr, pps_lookup_start(NULL));
    EXPECT_TRUE(log_.has("pps_wait_mutex, pps_ctx == NULL!!!\r\n"));
    EXPECT_EQ(0u, pps_node_count(NULL));
}

TEST_F(PoolTest, NeighboursInTheFreeList) {
    // The untouched free list is in address order, so neighbours are indices ±1 and the ends have
    // none.
    EXPECT_EQ(unit(1), pps_node_next(fl_, unit(0)));
    EXPECT_EQ(nullptr, pps_node_prev(fl_, unit(0)));
    EXPECT_EQ(unit(kUnits - 2), pps_node_prev(fl_, unit(kUnits - 1)));
    EXPECT_EQ(nullptr, pps_node_next(fl_, unit(kUnits - 1)));
    PPSN* tail = _pps_node_tail_start(fl_);
    EXPECT_EQ(pps_unit_to_node(unit(kUnits - 1)), tail);
    EXPECT_EQ(pps_unit_to_node(unit(kUnits - 2)), _pps_node_prev(fl_, tail));
    _pps_node_end(fl_);
    EXPECT_EQ(nullptr, pps_unit_to_node(NULL));
    EXPECT_EQ(nullptr, pps_node_to_unit(NULL));
}

TEST_F(PoolTest, ReinitReturnsEveryUnitZeroed) {
    for (int i = 0; i < 3; i++) {
        char* p = (char*)pps_fl_pop(fl_);
        // Three units are dirtied; after reinit all four must come back in address order with
        // zeroed contents.
        memset(p, 0xAB, kUnitSize);
    }
    pps_fl_reinit(fl_);
    EXPECT_EQ((uint32_t)kUnits, pps_node_count(fl_));
    for (int i = 0; i < kUnits; i++) {
        char* p = (char*)pps_fl_pop(fl_);
        ASSERT_EQ(unit(i), p);
        for (int b = 0; b < kUnitSize; b++) {
            ASSERT_EQ(0, p[b]);
        }
    }
}

TEST_F(PoolTest, ShowReportsTheListAndACountMismatch) {
    pps_fl_show(fl_);
    // The reported unit size is 32 + 24 = 56, and tail − head = 208 − 40 = 168, which is three
    // node sizes.
    EXPECT_TRUE(log_.has("::unit size = 56,unit num = 4,head = 40,tail = 208\r\n")) << log_.text();
    EXPECT_TRUE(log_.has("\r\nFreeList Linked item count[4]\r\n"));

    // The stored count is corrupted so that show reports the mismatch, then restored before
    // TearDown.
    fl_->node_num = 2;  // the links say 4
    pps_fl_show(fl_);
    fl_->node_num = kUnits;
    EXPECT_TRUE(log_.has("!!!FreeList Error,Linked item count[3] > real item count[2]\r\n"));
}

TEST(PoolCreate, AssignChecksLengthAndAlignment) {
    LogCapture log;
    const int n = 3, size = 40;
    // The block must hold the context plus 3 × (40 + 24) = 192 bytes of nodes.
    const int need = (int)sizeof(PPSN_CTX) + n * (size + 24);
    // uint64_t storage makes mem 8-aligned, so mem + 1 is misaligned; the two extra words leave
    // room behind the block.
    std::vector<uint64_t> store(need / 8 + 2);
    char* mem = (char*)store.data();

    EXPECT_EQ(nullptr, pps_ctx_fl_init_assign(mem, need - 1, n, size, false));
    EXPECT_TRUE(log.has("pps_ctx_fl_init_assign, assign mem len too short!!!\r\n"));
    EXPECT_EQ(nullptr, pps_ctx_fl_init_assign(mem + 1, need, n, size, false));

    // The 0x5A fill shows both the zeroing of units and that bytes behind the block are left
    // alone.
    memset(mem, 0x5A, store.size() * 8);
    PPSN_CTX* fl = pps_ctx_fl_init_assign(mem, need, n, size, false);
    ASSERT_EQ((PPSN_CTX*)mem, fl);
    EXPECT_EQ((uint32_t)n, pps_node_count(fl));
    for (int i = 0; i < n; i++) {
        char* p = (char*)pps_fl_pop(fl);
        ASSERT_NE(nullptr, p);
        EXPECT_LE(p + size, mem + need);
        EXPECT_EQ(0, p[0]);
    }
    EXPECT_EQ(nullptr, pps_fl_pop(fl));
    // Bytes behind the block are the caller's and stay untouched.
    EXPECT_EQ(0x5A, (unsigned char)mem[need]);
}

TEST(PoolCreate, RefusesBadShapesAndRoundsOddSizes) {
    LogCapture log;
    EXPECT_EQ(nullptr, pps_ctx_fl_init(0, 16, false));
    EXPECT_EQ(nullptr, pps_ctx_fl_init(-1, 16, false));
    EXPECT_EQ(nullptr, pps_ctx_fl_init(4, -1, false));
    // 2^26 units of 64 + 24 bytes do not fit 32-bit offsets.
    EXPECT_EQ(nullptr, pps_ctx_fl_init(1 << 26, 64, false));
    EXPECT_TRUE(log.has("pps_ctx_fl_init, pool too large"));

    // A unit size of 5 is rounded up to 8, which gives a node size of 32.
    PPSN_CTX* fl = pps_ctx_fl_init(3, 5, false);
    ASSERT_NE(nullptr, fl);
    EXPECT_EQ(8u + 24u, fl->node_size);
    for (int i = 0; i < 3; i++) {
        void* p = pps_fl_pop(fl);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, (uintptr_t)p % 8);
    }
    pps_fl_free(fl);

    // Used-list creation refuses a NULL pool.
    EXPECT_EQ(nullptr, pps_ctx_ul_init(NULL, true));
    EXPECT_FALSE(pps_ctx_ul_init_nm(NULL, NULL));
}

TEST(PoolThreads, ConcurrentPopAndPushNeverShareAUnit) {
    // Eight units shared by four threads, each popping and pushing back 20000 times.
    const int units = 8, threads = 4, rounds = 20000;
    PPSN_CTX* fl = pps_ctx_fl_init(units, sizeof(int), true);
    ASSERT_NE(nullptr, fl);
    std::atomic<int> clashes{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                int* p = (int*)pps_fl_pop(fl);
                if (p == NULL) {
                    continue;
                }
                *p = t;
                for (int spin = 0; spin < 10; spin++) {
                    if (*(volatile int*)p != t) {
                        clashes++;
                    }
                }
                // A refused push back also counts, since it would mean the unit was already free.
                if (!pps_fl_push_tail(fl, p)) {
                    clashes++;
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(0, clashes.load());
    EXPECT_EQ((uint32_t)units, pps_node_count(fl));
    std::set<void*> seen;
    // Bounded like used_order, so a looping list cannot hang the check.
    for (void* p = pps_fl_pop(fl); p != NULL && seen.size() <= (size_t)units; p = pps_fl_pop(fl)) {
        EXPECT_TRUE(seen.insert(p).second);
    }
    EXPECT_EQ((size_t)units, seen.size());
    pps_fl_free(fl);
}

}  // namespace
