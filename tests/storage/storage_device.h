#pragma once
// Runs firmware code on the simulated device: a fresh simulated CPU, the storage
// service over a card in a temporary directory, and the test's body in firmware
// threads. Virtual time only; the log is captured.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "card_fixture.h"
#include "services/storage/storage.h"

namespace storage_test {

struct DeviceRun {
    int status = 0; // the run's exit status: 0 when the body returned
    std::string log;
    uint64_t end_us = 0; // virtual time when the body returned
};

// Boots the core and the storage service on the card configured by `card`
// (its settings as given to TempCard), then runs body(storage) in a thread
// with application id `appid`.
DeviceRun run_on_device(
    const TempCard& card,
    const std::function<void(Storage*)>& body,
    const char* appid = "tests");

bool log_has(const DeviceRun& run, const std::string& text);

} // namespace storage_test
