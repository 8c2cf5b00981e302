#pragma once
// A one-slot wake-up gate between host threads (a binary semaphore on a futex):
// the hand-over of the simulated CPU from one task's host thread to another's.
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
        value_.store(1, std::memory_order_release);
        syscall(SYS_futex, &value_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    void wait() {
        while(value_.exchange(0, std::memory_order_acquire) == 0) {
            syscall(SYS_futex, &value_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }

private:
    std::atomic<uint32_t> value_{0};
};

} // namespace simk
