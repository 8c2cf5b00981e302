// The JSON configuration file over the storage service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage_device.h"
#include "toolbox/json_helper.h"

using storage_test::DeviceRun;
using storage_test::run_on_device;

namespace {

// A missing file opens as Missing. A read with a default stores that default in the config, while
// a read with a null default leaves both the variable and the document alone. Free writes the file
// back. Two reopenings check that the stored value now wins over the default and that a later
// write round-trips.
TEST(JsonConfig, MissingFileIsCreatedAndDefaultsAreWrittenBack) {
    TempCard card;
    DeviceRun run = run_on_device(card, [](Storage*) {
        JsonConfig* config = json_config_alloc();
        // Missing means the file was not there, but the config is still usable and will create the
        // file on free.
        EXPECT_EQ(json_config_open(config, "/ext/settings.json"), JsonConfigStatusMissing);
        bool value = false;
        const bool yes = true;
        // The read reports Missing even though it filled in the default; the value that comes back
        // is the default.
        EXPECT_EQ(json_config_read_bool(config, "enabled", &value, &yes), JsonConfigStatusMissing);
        EXPECT_TRUE(value);
        bool untouched = false;
        // With no default, nothing is set and no "other" member is added; the host file checked
        // after the run confirms this.
        EXPECT_EQ(json_config_read_bool(config, "other", &untouched, nullptr), JsonConfigStatusMissing);
        EXPECT_FALSE(untouched);
        // Freeing writes the document, so the file now exists with "enabled": true.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        // Read back: the default is now stored; a changed value round-trips too.
        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/settings.json"), JsonConfigStatusOk);
        const bool no = false;
        value = false;
        // The given default is false, but the stored true is returned and the read reports Ok.
        EXPECT_EQ(json_config_read_bool(config, "enabled", &value, &no), JsonConfigStatusOk);
        EXPECT_TRUE(value);
        EXPECT_EQ(json_config_write_bool(config, "enabled", false), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/settings.json"), JsonConfigStatusOk);
        // A null default is enough here because the member exists.
        EXPECT_EQ(json_config_read_bool(config, "enabled", &value, nullptr), JsonConfigStatusOk);
        EXPECT_FALSE(value);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    std::string text = TempCard::read_host_file(card.ext("settings.json"));
    // The file on the card shows the printed form: a tab after the colon, and false from the last
    // write.
    EXPECT_NE(text.find("\"enabled\":\tfalse"), std::string::npos) << text;
    EXPECT_EQ(text.find("other"), std::string::npos) << text;
}

// A member of the wrong type counts as missing and is overwritten with the default, while other
// members survive. Unparsable text opens as Missing and is rewritten. A path the storage will not
// open gives Error, yet free still succeeds and creates nothing.
TEST(JsonConfig, ReplacesMembersOfOtherTypesAndRecoversFromBrokenText) {
    TempCard card;
    card.write_host_file(card.ext("typed.json"), R"({"flag": "yes", "keep": 7})");
    card.write_host_file(card.ext("broken.json"), "{not json");
    DeviceRun run = run_on_device(card, [](Storage*) {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/typed.json"), JsonConfigStatusOk);
        bool value = true;
        const bool no = false;
        // "flag" holds the string "yes", not a bool, so the read reports Missing and yields the
        // default false.
        EXPECT_EQ(json_config_read_bool(config, "flag", &value, &no), JsonConfigStatusMissing);
        EXPECT_FALSE(value);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        config = json_config_alloc();
        // Nothing is read from the broken file, so it is written back as an empty object.
        EXPECT_EQ(json_config_open(config, "/ext/broken.json"), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        // A path the storage refuses.
        config = json_config_alloc();
        // Unlike a missing or broken file, a refused path is reported as Error.
        EXPECT_EQ(json_config_open(config, "/bkp/ro.json"), JsonConfigStatusError);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    std::string typed = TempCard::read_host_file(card.ext("typed.json"));
    EXPECT_NE(typed.find("\"flag\":\tfalse"), std::string::npos) << typed;
    // "keep" was never read, yet it is written back unchanged next to the replaced "flag".
    EXPECT_NE(typed.find("\"keep\":\t7"), std::string::npos) << typed;
    EXPECT_EQ(TempCard::read_host_file(card.ext("broken.json")), "{\n}");
    // No file appears on the host for the refused path.
    EXPECT_FALSE(std::filesystem::exists(card.bkp("ro.json")));
}

// A file too big to be a configuration (here an array of 25,000 numbers, enough to
// exhaust the device heap once parsed) counts as damaged, like broken text: the reader
// gets the defaults and the file is rewritten small. Up to the limit it is read.
TEST(JsonConfig, OversizedFileCountsAsDamaged) {
    TempCard card;
    std::string numbers = "{\"flag\": false, \"n\": [0";
    for(int i = 1; i < 25000; i++) numbers += ",0";
    numbers += "]}";
    card.write_host_file(card.ext("huge.json"), numbers);
    std::string at_limit = "{\"flag\": false, \"pad\": \"";
    // The 2 reserves room for the closing quote and brace, so the padding brings the text to
    // exactly 4096 bytes; the assert below guards that count.
    at_limit += std::string(4096 - at_limit.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 4096u);
    card.write_host_file(card.ext("limit.json"), at_limit);
    // Both flags start opposite to what each file should yield: huge.json must give the default
    // true and limit.json its stored false.
    bool huge_flag = false, limit_flag = true;
    DeviceRun run = run_on_device(card, [&](Storage*) {
        const bool yes = true;
        JsonConfig* config = json_config_alloc();
        // The 25,000-element array is far over 4096 bytes, so the file is not parsed and opens as
        // Missing.
        EXPECT_EQ(json_config_open(config, "/ext/huge.json"), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_bool(config, "flag", &huge_flag, &yes), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/limit.json"), JsonConfigStatusOk);
        // At exactly 4096 bytes the file is parsed, and the stored false wins over the default.
        EXPECT_EQ(json_config_read_bool(config, "flag", &limit_flag, &yes), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(huge_flag);
    EXPECT_FALSE(limit_flag);
    // The size rejection is reported in the captured log.
    EXPECT_NE(run.log.find("more than 4096: taken as damaged"), std::string::npos) << run.log;
    // The rewrite keeps only the member that was read; the large array is gone.
    EXPECT_EQ(TempCard::read_host_file(card.ext("huge.json")), "{\n\t\"flag\":\ttrue\n}");
}

} // namespace
