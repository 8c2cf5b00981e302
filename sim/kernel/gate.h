#pragma once
// A one-slot wake-up gate between host threads (a binary semaphore on a futex):
// the hand-over of the simulated CPU from one task's host thread to another's.
// The waiter announces that it sleeps, and the poster makes the wake system call
// only for an announced sleeper.
#include <atomic>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace simk {

class Gate {
public:
    void post() {
        if(value_.exchange(kPosted, std::memory_order_release) == kSleeping) {
            syscall(SYS_futex, &value_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    void wait() {
        for(;;) {
            if(take()) return;
            uint32_t expected = kEmpty;
            if(value_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire) || expected == kSleeping) {
                syscall(SYS_futex, &value_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
            }
        }
    }

private:
    static constexpr uint32_t kEmpty = 0;
    static constexpr uint32_t kPosted = 1;
    static constexpr uint32_t kSleeping = 2; // the waiter is (about to be) in the futex wait

    bool take() {
        uint32_t expected = kPosted;
        return value_.load(std::memory_order_relaxed) == kPosted &&
               value_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire);
    }

    std::atomic<uint32_t> value_{kEmpty};
};

} // namespace simk
