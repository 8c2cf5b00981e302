// The device heap: block arithmetic, splitting, coalescing, wiping, realloc and the
// fatal misuse cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core_test_support.h"
#include "kernel/sim_kernel.h"
#include "kivo/core/check.h"
#include "kivo/core/critical.h"
#include "kivo/core/memmgr.h"
#include "kivo/core/memmgr_heap.h"
#include "kivo/core/thread.h"

namespace {

struct FreeBlock {
    const uint8_t* block;
    size_t size;
};

std::vector<FreeBlock> free_blocks() {
    std::vector<FreeBlock> blocks;
    memmgr_heap_walk_free_blocks(
        [](const void* block, size_t size, void* context) {
            static_cast<std::vector<FreeBlock>*>(context)->push_back({static_cast<const uint8_t*>(block), size});
            return true;
        },
        &blocks);
    return blocks;
}

// The free block whose header is at `block`, or size 0.
size_t free_block_at(const void* block) {
    for(const auto& free_block : free_blocks()) {
        if(free_block.block == block) return free_block.size;
    }
    return 0;
}

const uint8_t* header_of(const void* payload) {
    return static_cast<const uint8_t*>(payload) - 8;
}

bool all_zero(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

TEST(Heap, BlockSizeIsRequestPlusHeaderRoundedToEight) {
    struct Case {
        size_t request;
        size_t block;
    };
    for(Case c : {Case{1, 16}, Case{8, 16}, Case{9, 24}, Case{16, 24}, Case{17, 32}, Case{64, 72}}) {
        size_t before = xPortGetFreeHeapSize();
        void* p = kivo_fw_malloc(c.request);
        EXPECT_EQ(memmgr_heap_get_block_size(p), c.block) << "request " << c.request;
        EXPECT_EQ(before - xPortGetFreeHeapSize(), c.block) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        kivo_fw_free(p);
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
    }
}

TEST(Heap, SplitsOnlyRemaindersAboveSixteenBytes) {
    // A 64-byte hole between two guards.
    void* hole = kivo_fw_malloc(56);
    void* guard = kivo_fw_malloc(8);
    ASSERT_EQ(memmgr_heap_get_block_size(hole), 64u);
    kivo_fw_free(hole);
    ASSERT_EQ(free_block_at(header_of(hole)), 64u);

    // 32 bytes (block 40) leaves a 24-byte free block behind it.
    void* a = kivo_fw_malloc(32);
    ASSERT_EQ(a, hole);
    EXPECT_EQ(memmgr_heap_get_block_size(a), 40u);
    EXPECT_EQ(free_block_at(header_of(a) + 40), 24u);
    kivo_fw_free(a);

    // 40 bytes (block 48) would leave 16: the whole 64 bytes are taken.
    void* b = kivo_fw_malloc(40);
    ASSERT_EQ(b, hole);
    EXPECT_EQ(memmgr_heap_get_block_size(b), 64u);
    EXPECT_EQ(free_block_at(header_of(b) + 48), 0u);
    kivo_fw_free(b);
    kivo_fw_free(guard);
}

TEST(Heap, FreeingAdjacentBlocksInAnyOrderCoalesces) {
    std::array<int, 3> order{0, 1, 2};
    do {
        size_t free_before = xPortGetFreeHeapSize();
        size_t blocks_before = free_blocks().size();
        std::array<void*, 3> blocks{kivo_fw_malloc(24), kivo_fw_malloc(40), kivo_fw_malloc(100)};
        void* guard = kivo_fw_malloc(8);
        size_t total = 0;
        for(void* p : blocks) total += memmgr_heap_get_block_size(p);
        for(int i : order) kivo_fw_free(blocks[i]);
        EXPECT_EQ(free_block_at(header_of(blocks[0])), total)
            << "order " << order[0] << order[1] << order[2];
        kivo_fw_free(guard);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
        EXPECT_EQ(free_blocks().size(), blocks_before);
    } while(std::next_permutation(order.begin(), order.end()));
}

TEST(Heap, MemoryReadsAsZerosWhenAllocatedAgain) {
    auto* p = static_cast<uint8_t*>(kivo_fw_malloc(200));
    std::memset(p, 0xA5, 200);
    kivo_fw_free(p);
    auto* q = static_cast<uint8_t*>(kivo_fw_malloc(200));
    EXPECT_EQ(q, p);
    EXPECT_TRUE(all_zero(q, 200));
    kivo_fw_free(q);

    // Blocks merged into bigger ones leave no stale header bytes behind.
    std::array<void*, 4> parts{};
    for(auto& part : parts) part = kivo_fw_malloc(9);
    for(void* part : parts) kivo_fw_free(part);
    auto* whole = static_cast<uint8_t*>(kivo_fw_calloc(1, 90));
    EXPECT_TRUE(all_zero(whole, 90));
    kivo_fw_free(whole);
}

TEST(Heap, ReallocKeepsContentsAndZeroFillsTheRest) {
    auto* p = static_cast<char*>(kivo_fw_malloc(10));
    std::memcpy(p, "0123456789", 10);
    auto* grown = static_cast<char*>(kivo_fw_realloc(p, 100));
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
    EXPECT_TRUE(all_zero(grown + 10, 90));

    auto* shrunk = static_cast<char*>(kivo_fw_realloc(grown, 4));
    EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);

    size_t before = xPortGetFreeHeapSize();
    size_t block = memmgr_heap_get_block_size(shrunk);
    EXPECT_EQ(kivo_fw_realloc(shrunk, 0), nullptr);
    EXPECT_EQ(xPortGetFreeHeapSize(), before + block);

    auto* fresh = static_cast<char*>(kivo_fw_realloc(nullptr, 5));
    EXPECT_TRUE(all_zero(fresh, 5));
    kivo_fw_free(fresh);
}

TEST(Heap, MinimumEverFreeOnlyFalls) {
    size_t low = xPortGetMinimumEverFreeHeapSize();
    EXPECT_LE(low, xPortGetFreeHeapSize());
    void* big = kivo_fw_malloc(xPortGetFreeHeapSize() - 4096);
    size_t after_big = xPortGetMinimumEverFreeHeapSize();
    EXPECT_LT(after_big, low);
    EXPECT_EQ(after_big, xPortGetFreeHeapSize());
    kivo_fw_free(big);
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), after_big);
    EXPECT_EQ(xPortGetTotalHeapSize(), static_cast<size_t>(PENDRIX_HEAP_SIZE));
}

TEST(Heap, StrdupCopiesIntoTheHeap) {
    char* copy = kivo_fw_strdup("pendrix");
    EXPECT_STREQ(copy, "pendrix");
    EXPECT_EQ(memmgr_heap_get_block_size(copy), 16u);
    kivo_fw_free(copy);
}

TEST(Heap, PoolMemoryComesFromTheHeap) {
    size_t before = xPortGetFreeHeapSize();
    void* p = memmgr_alloc_from_pool(100);
    EXPECT_EQ(before - xPortGetFreeHeapSize(), 112u);
    EXPECT_TRUE(all_zero(p, 100));
    kivo_fw_free(p);
}

class HeapDeath : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(HeapDeath, MisuseStopsTheSystemWithItsOwnMessage) {
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_fw_malloc(0);
        },
        ::testing::ExitedWithCode(3),
        "\\[CRASH\\]\\[main\\] malloc\\(0\\)");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_fw_malloc(PENDRIX_HEAP_SIZE);
        },
        ::testing::ExitedWithCode(3),
        "out of memory");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_fw_malloc(SIZE_MAX);
        },
        ::testing::ExitedWithCode(3),
        "out of memory");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_fw_calloc(SIZE_MAX / 2, 4);
        },
        ::testing::ExitedWithCode(3),
        "out of memory");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            void* p = kivo_fw_malloc(10);
            kivo_fw_free(p);
            kivo_fw_free(p);
        },
        ::testing::ExitedWithCode(3),
        "FreeRTOS Assert");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            static uint64_t outside[4];
            kivo_fw_free(&outside[2]);
        },
        ::testing::ExitedWithCode(3),
        "kivo_assert failed");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_fw_strdup(nullptr);
        },
        ::testing::ExitedWithCode(3),
        "kivo_check failed");
    EXPECT_EXIT(
        {
            core_log_to_stderr();
            kivo_fw_abort();
        },
        ::testing::ExitedWithCode(3),
        "AbortHandler");
}

#ifdef MEMMGR_ASAN
// In the sanitizer build the free heap, the headers and the padding behind each block
// are poisoned, so stray accesses on the device heap are reported.
TEST_F(HeapDeath, SanitizerSeesOverflowAndUseAfterFree) {
    EXPECT_DEATH(
        {
            auto* volatile p = static_cast<volatile char*>(kivo_fw_malloc(10));
            p[10] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto* volatile p = static_cast<volatile char*>(kivo_fw_malloc(32));
            kivo_fw_free((void*)p);
            (void)p[0];
        },
        "use-after-poison");
}
#endif

TEST(HeapInRun, AllocationFromAnInterruptStopsTheSystem) {
    CoreRunResult result = core_run([] {
        sim_kernel_schedule_in(1000, [](void*) { kivo_fw_malloc(4); }, nullptr);
        kivo_fw_free(kivo_fw_malloc(1)); // fine from a thread
        for(;;) sim_kernel_busy_wait_us(100);
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(result.log.find("[CRASH][ISR "), std::string::npos) << result.log;
    EXPECT_NE(result.log.find("memmgt in ISR"), std::string::npos);
    EXPECT_EQ(result.log.find("stack watermark"), std::string::npos);
}

// Interrupts masked by a thread are not an interrupt: the allocator runs with the
// scheduler suspended and serves the thread.
TEST(HeapInRun, AllocationInAThreadsCriticalSectionIsServed) {
    CoreRunResult result = core_run([] {
        KIVO_CRITICAL_ENTER();
        void* block = kivo_fw_malloc(24);
        static_cast<char*>(block)[23] = 1;
        kivo_fw_free(block);
        KIVO_CRITICAL_EXIT();
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(result.log.find("memmgt in ISR"), std::string::npos) << result.log;
}

// Each run is a boot of the device with RAM fresh out of reset: what one run left
// allocated (its threads, its services, a block it never freed, a crash) takes nothing
// from the next. Before, the heap was one static array for all runs of a process, and a
// test binary with enough runs ran out of device memory in whichever test came late.
TEST(HeapInRun, EveryRunBootsWithTheWholeHeap) {
    struct Figures {
        size_t free = 0;
        size_t minimum = 0;
    };
    auto figures_at_start = [](bool leak_most_of_the_heap, bool crash) {
        static Figures seen;
        static bool leak, end_in_crash;
        seen = {};
        leak = leak_most_of_the_heap;
        end_in_crash = crash;
        CoreRunResult result = core_run([] {
            seen = {memmgr_get_free_heap(), memmgr_get_minimum_free_heap()};
            // Most of the heap in one block: it fits only in a heap nobody else holds.
            void* block = kivo_fw_malloc(memmgr_get_total_heap() * 3 / 4);
            if(!leak) kivo_fw_free(block);
            KivoThread* other = kivo_thread_alloc_ex("Other", 4096, [](void*) -> int32_t { return 0; }, nullptr);
            kivo_thread_start(other); // never joined nor freed
            if(end_in_crash) kivo_crash("ends here");
        });
        EXPECT_EQ(result.status, crash ? SIM_KERNEL_EXIT_CRASH : 0) << result.log;
        return seen;
    };
    Figures first = figures_at_start(true, false);
    ASSERT_GT(first.free, memmgr_get_total_heap() * 3 / 4);
    for(int run = 0; run < 3; run++) {
        Figures again = figures_at_start(true, run == 1);
        EXPECT_EQ(again.free, first.free) << run;
        EXPECT_EQ(again.minimum, first.minimum) << run;
    }
}

// A crash inside the accounting (here: an account opened twice) leaves it switched
// off for that boot; the next boot keeps accounts again.
TEST(HeapInRun, AccountsStartOverAfterACrashInsideThem) {
    CoreRunResult crashed = core_run([] {
        memmgr_heap_enable_thread_trace(kivo_thread_get_current_id());
        memmgr_heap_enable_thread_trace(kivo_thread_get_current_id());
    });
    ASSERT_EQ(crashed.status, SIM_KERNEL_EXIT_CRASH);
    static size_t held;
    held = 0;
    CoreRunResult result = core_run([] {
        void* self = kivo_thread_get_current_id();
        memmgr_heap_enable_thread_trace(self);
        void* block = kivo_fw_malloc(100);
        held = memmgr_heap_get_thread_memory(self);
        kivo_fw_free(block);
        memmgr_heap_disable_thread_trace(self);
    });
    EXPECT_EQ(result.status, 0) << result.log;
    EXPECT_EQ(held, 112u);
}

TEST(HeapInRun, PerThreadAccountsCountWhatTheThreadStillHolds) {
    CoreRunResult result = core_run([] {
        void* self = kivo_thread_get_current_id();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);
        memmgr_heap_enable_thread_trace(self);
        void* kept = kivo_fw_malloc(100);
        void* dropped = kivo_fw_malloc(50);
        static void* handed_over;
        handed_over = kivo_fw_malloc(20);
        kivo_fw_free(dropped);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112u + 32u);

        // A block freed by another thread stops counting; the other thread has no account.
        KivoThread* other = kivo_thread_alloc_ex("Other", 4096, [](void*) -> int32_t {
            kivo_fw_free(handed_over);
            kivo_fw_free(kivo_fw_malloc(64));
            return 0;
        }, nullptr);
        kivo_thread_start(other);
        kivo_thread_join(other);
        EXPECT_EQ(memmgr_heap_get_thread_memory(other), SIZE_MAX);
        kivo_thread_free(other); // the thread object and its stack were this thread's
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112u);

        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);
        kivo_fw_free(kept);
        memmgr_heap_enable_thread_trace(self);
        memmgr_heap_enable_thread_trace(self); // twice is misuse
    });
    EXPECT_EQ(result.status, SIM_KERNEL_EXIT_CRASH);
    EXPECT_NE(result.log.find("[CRASH][Test] kivo_check failed"), std::string::npos) << result.log;
}

} // namespace
