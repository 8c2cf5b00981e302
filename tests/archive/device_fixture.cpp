/*
 * Sets up a card directory with ext and bkp in a temporary directory, runs bodies through
 * device_run, keeps each run's log and virtual time, and answers path and log queries.
 */
#include "device_fixture.h"

#include "device_run.h"

namespace fs = std::filesystem;

namespace archive_test {

void DeviceTest::SetUp() {
    card = dir.path() / "card";
    fs::create_directories(card / "ext");
    fs::create_directories(card / "bkp");
}

int DeviceTest::run(const std::function<void(Storage*)>& body) {
    DeviceRun result = device_run(card, body, KivoLogLevelDebug, card_size);
    log = std::move(result.log);
    virtual_us = result.virtual_us;
    return result.status;
}

fs::path DeviceTest::host(const std::string& card_path) const {
    return card / card_path.substr(1);
}

size_t DeviceTest::log_count(const std::string& text) const {
    size_t count = 0;
    // The search restarts one byte past each match, so overlapping matches count: "aa" in "aaa"
    // counts 2.
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) count++;
    return count;
}

} // namespace archive_test
