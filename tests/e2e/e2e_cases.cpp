#include "e2e_cases.h"

#include <gtest/gtest.h>

#include "tools/pack/demo_inputs.h"
#include "tools/pack/pack_install.h"

namespace e2e {

bool generate_test_inputs(const fs::path& dir, std::string& error, const fs::path& card) {
    pack::DemoSizes sizes;
    sizes.firmware = 40960 + 300;
    sizes.radio = 9000;
    sizes.coproc = 7000;
    sizes.resource_files = 24;
    sizes.old_resource_files = 10;
    return pack::demo_inputs_generate(dir.string(), card.string(), sizes, 7, error);
}

Device make_device(const fs::path& root, const fs::path& inputs, const std::string& session) {
    Device d;
    d.root = root;
    d.card = d.root / "card";
    d.state = d.root / "state";
    d.inputs = inputs;
    d.package = d.root / "pkg";
    build_and_install(d, package_options(d), session);
    return d;
}


// The options the test package is built with, from the shared inputs.
pack::BuildOptions package_options(const Device& d) {
    pack::BuildOptions o;
    o.out = d.package.string();
    o.target = 7;
    o.name = "e2e";
    o.timestamp = 1767225600;
    o.firmware = (d.inputs / "firmware.bin").string();
    o.radio = (d.inputs / "radio.rps").string();
    o.coproc_fw = (d.inputs / "coproc.rps").string();
    o.resources = (d.inputs / "resources").string();
    return o;
}

void build_and_install(const Device& d, const pack::BuildOptions& o, const std::string& session) {
    std::string error, report;
    EXPECT_TRUE(pack::pack_build(o, report, error)) << error;
    fs::create_directories(d.card);
    EXPECT_TRUE(pack::pack_install({d.card.string(), o.out, session}, report, error)) << error;
}

void edit_manifest(const Device& d, const std::function<void(cJSON*)>& edit) {
    std::string text = slurp(d.on_card(pack::kManifestName));
    cJSON* j = cJSON_Parse(text.c_str());
    ASSERT_NE(j, nullptr);
    edit(j);
    char* printed = cJSON_Print(j);
    put(d.on_card(pack::kManifestName), printed);
    cJSON_free(printed);
    cJSON_Delete(j);
}

static void put_dfu(const Device& d, uint32_t address, pack::DfuIds ids) {
    std::vector<uint8_t> fw = bytes_of(d.inputs / "firmware.bin");
    pack::write_file(d.on_card(pack::kDfuName).string(), pack::dfu_build({{address, fw}}, ids));
}



CardChange nothing() {
    return [](const Device&) {};
}
CardChange remove_file(const char* name) {
    return [name](const Device& d) { fs::remove(d.on_card(name)); };
}
CardChange replace_file(const char* name, std::string content) {
    return [name, content](const Device& d) { put(d.on_card(name), content); };
}
// The package file becomes an empty folder of the same name.
CardChange folder_for(const char* name) {
    return [name](const Device& d) {
        fs::remove(d.on_card(name));
        fs::create_directories(d.on_card(name));
    };
}
// The package file moves to /ext/spare/ and an absolute symbolic link takes its place.
static CardChange link_inside_card(const char* name) {
    return [name](const Device& d) {
        fs::create_directories(d.ext() / "spare");
        fs::rename(d.on_card(name), d.ext() / "spare" / name);
        fs::create_symlink(fs::absolute(d.ext() / "spare" / name), d.on_card(name));
    };
}
// The package file is replaced by a link to a copy of it outside the card.
static CardChange link_outside_card(const char* name) {
    return [name](const Device& d) {
        fs::rename(d.on_card(name), d.root / name);
        fs::create_symlink(fs::absolute(d.root / name), d.on_card(name));
    };
}
static CardChange pointer(std::string content) {
    return [content](const Device& d) { put(d.ext() / ".sys_update.txt", content); };
}
CardChange manifest_number(const char* key, double value) {
    return [key, value](const Device& d) {
        edit_manifest(d, [&](cJSON* j) {
            cJSON_DeleteItemFromObjectCaseSensitive(j, key);
            cJSON_AddNumberToObject(j, key, value);
        });
    };
}
CardChange manifest_string(const char* key, std::string value) {
    return [key, value](const Device& d) {
        edit_manifest(d, [&](cJSON* j) {
            cJSON_DeleteItemFromObjectCaseSensitive(j, key);
            cJSON_AddStringToObject(j, key, value.c_str());
        });
    };
}
// Flips bits of the byte at `offset` (from the end when negative) of a package file.
CardChange damage(const char* name, long offset, uint8_t bits) {
    return [name, offset, bits](const Device& d) {
        auto b = bytes_of(d.on_card(name));
        b[offset < 0 ? b.size() - size_t(-offset) : size_t(offset)] ^= bits;
        pack::write_file(d.on_card(name).string(), b);
    };
}
static CardChange dfu_at(uint32_t address, pack::DfuIds ids = {}) {
    return [address, ids](const Device& d) { put_dfu(d, address, ids); };
}
// One byte of the DFU image's content changed, its CRC made right again.
CardChange dfu_content_changed() {
    return [](const Device& d) {
        auto b = bytes_of(d.on_card(pack::kDfuName));
        b[1000] ^= 0x01;
        pack::dfu_fix_crc(b);
        pack::write_file(d.on_card(pack::kDfuName).string(), b);
    };
}
// A DFU file of one target with elements of the given addresses and sizes.
static CardChange dfu_elements(std::vector<std::pair<uint32_t, size_t>> layout, pack::DfuIds ids = {}) {
    return [layout, ids](const Device& d) {
        std::vector<pack::DfuElement> elements;
        for(const auto& [address, size] : layout) {
            std::vector<uint8_t> data(size);
            for(size_t i = 0; i < size; i++) data[i] = uint8_t(i * 13 + address);
            elements.push_back({address, std::move(data)});
        }
        pack::write_file(d.on_card(pack::kDfuName).string(), pack::dfu_build(elements, ids));
    };
}
// The DFU file's only element declares `extra` bytes more than it holds; the file's
// CRC is made right again.
static CardChange dfu_element_longer(uint32_t extra) {
    return [extra](const Device& d) {
        auto b = bytes_of(d.on_card(pack::kDfuName));
        size_t at = pack::kDfuPrefixSize + pack::kDfuTargetPrefixSize + 4;
        uint32_t size = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
        size += extra;
        for(int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(size >> (8 * i));
        pack::dfu_fix_crc(b);
        pack::write_file(d.on_card(pack::kDfuName).string(), b);
    };
}
// Breaks the header checksum of the archive's fourth member.
static CardChange damage_archive() {
    return [](const Device& d) {
        auto b = bytes_of(d.on_card(pack::kResourcesName));
        size_t pos = 0;
        for(int member = 0; member < 3; member++) {
            uint64_t size = std::strtoull(reinterpret_cast<const char*>(&b[pos + 124]), nullptr, 8);
            pos += 512 + (size + 511) / 512 * 512;
        }
        b[pos + 148] = '9';
        pack::write_file(d.on_card(pack::kResourcesName).string(), b);
    };
}

// Two changes, one after the other.
static CardChange both(CardChange first, CardChange second) {
    return [first, second](const Device& d) {
        first(d);
        second(d);
    };
}
// The package built again with its resource archive compressed ("gzip", "heatshrink").
static CardChange compressed(const char* kind) {
    return [kind](const Device& d) {
        pack::BuildOptions o = package_options(d);
        o.compress = kind;
        build_and_install(d, o, "all");
    };
}
// The package built again with one more resource file, `path` in the resource tree.
static CardChange with_resource(std::string path, std::string content) {
    return [path, content](const Device& d) {
        fs::path resources = d.root / "resources";
        fs::copy(d.inputs / "resources", resources, fs::copy_options::recursive);
        put(resources / path, content);
        pack::BuildOptions o = package_options(d);
        o.resources = resources.string();
        build_and_install(d, o, "all");
    };
}
// The first file of the new resource set is a folder on the card, holding a file of
// the user's.
// The package built again with one more resource file and its archive compressed.
static CardChange compressed_with_resource(const char* kind, std::string path, std::string content) {
    return [kind, path, content](const Device& d) {
        fs::path resources = d.root / "resources";
        fs::copy(d.inputs / "resources", resources, fs::copy_options::recursive);
        put(resources / path, content);
        pack::BuildOptions o = package_options(d);
        o.resources = resources.string();
        o.compress = kind;
        build_and_install(d, o, "all");
    };
}
static CardChange folder_over_first_new_file() {
    return [](const Device& d) {
        for(const auto& [name, content] : tree(d.inputs / "resources")) {
            if(name.back() != '/') {
                put(d.ext() / name / "mine.txt", "mine");
                return;
            }
        }
    };
}
// An installed resource set whose Manifest ends in one line of `length` bytes.
static CardChange old_manifest_line(size_t length) {
    return [length](const Device& d) {
        put(d.ext() / "old.txt", "x");
        put(d.ext() / "Manifest", "V:1\nT:1767225600\nF:9dd4e461268c8034f5c8564e155c67a6:1:old.txt\n"
                                  "F:00112233445566778899aabbccddeeff:1:" + std::string(length, 'a') + "\n");
    };
}

const std::string kSuccess = "Restarting...";

std::vector<DeviceCase> device_cases() {
    // FAT and exFAT have no symbolic links.
    const char* const kNoLinks = "a card image holds no links";
    const std::string dfu_crc = std::string("DFU file CRC mismatch\n#[2-") + kDfuFailurePercent + "]";
    return {
        {"wrong_updater_hw", nothing(), {"--hw-target", "3"}, "Wrong Updater HW\n#[1-13]"},
        {"no_pointer", [](const Device& d) { fs::remove(d.ext() / ".sys_update.txt"); }, {}, "Manifest pointer error\n#[1-14]"},
        {"pointer_line_end", pointer("/ext/update/e2e/update.json\n"), {}, "Manifest pointer error\n#[1-20]"},
        {"pointer_blanks", pointer(" /ext/update/e2e/update.json "), {}, "Manifest pointer error\n#[1-20]"},
        {"pointer_trailing_slash", pointer("/ext/update/e2e/update.json/"), {}, kSuccess},
        {"unparsable_manifest", replace_file(pack::kManifestName, "{\"version\": 1,"), {}, "Manifest load error\n#[1-21]"},
        {"manifest_over_64k", manifest_string("padding", std::string(65536, 'p')), {}, "Manifest load error\n#[1-21]"},
        {"version_2", manifest_number("version", 2), {}, "Wrong package version\n#[1-40]"},
        {"version_2_pow_32_plus_1", manifest_number("version", 4294967297.0), {}, "Wrong package version\n#[1-40]"},
        {"target_mismatch", manifest_number("target", 8), {}, "HW Target mismatch\n#[1-50]"},
        {"stage_crc_mismatch", replace_file(pack::kStageName, "not the stage\n"), {}, "Manifest load error\n#[1-27]"},
        {"stage_path_blanks_slashes", manifest_string("updater_stage", " /updater_stage.bin/ "), {}, kSuccess},
        {"dfu_path_blanks_slashes", manifest_string("updater_dfu", "\t/firmware.dfu/ "), {}, kSuccess},
        {"missing_dfu", remove_file(pack::kDfuName), {}, "No DFU file\n#[1-60]"},
        {"dfu_is_a_folder", folder_for(pack::kDfuName), {}, "No DFU file\n#[1-60]"},
        {"resources_is_a_folder", folder_for(pack::kResourcesName), {}, "Manifest load error\n#[1-30]"},
        {"damaged_dfu", damage(pack::kDfuName, 20000, 0x20), {}, dfu_crc},
        {"wrong_dfu_vendor", dfu_at(0x08000000, {0x0484, 0xDF11, 0xFFFF}), {}, dfu_crc},
        {"misaligned_element", dfu_at(0x08001000), {}, "Flash write error\n#[3-0]"},
        // DFU images that cannot be written whole are refused before the first erase.
        {"dfu_element_one_byte_into_suffix", dfu_element_longer(1), {}, "Flash write error\n#[3-0]"},
        {"dfu_element_into_suffix", dfu_element_longer(16), {}, "Flash write error\n#[3-0]"},
        {"dfu_element_past_the_file", dfu_element_longer(3 * 8192), {}, "Flash write error\n#[3-0]"},
        {"dfu_element_crossing_the_flash_end", dfu_elements({{0x08000000, 100}, {0x083FE000, 16384}}), {}, "Flash write error\n#[3-0]"},
        {"dfu_element_larger_than_the_flash", dfu_elements({{0x08000000, (4 << 20) + 8192}}), {}, "Flash write error\n#[3-0]"},
        {"dfu_element_reaching_into_the_flash", dfu_elements({{0x07FFE000, 16384}}), {}, "Flash write error\n#[3-0]"},
        {"dfu_second_element_off_a_page", dfu_elements({{0x08000000, 16384}, {0x0800B000, 100}}), {}, "Flash write error\n#[3-0]"},
        {"dfu_no_element_in_the_flash", dfu_elements({{0x1FFF7800, 40}}), {}, "Flash write error\n#[3-0]"},
        {"dfu_no_element", dfu_elements({}), {}, "Flash write error\n#[3-0]"},
        {"dfu_two_elements_on_one_page", dfu_elements({{0x08000000, 8292}, {0x08002000, 100}}), {}, "Flash write error\n#[3-0]"},
        // Option bytes outside the flash are skipped; 0xFFFF in the suffix is the wildcard.
        {"dfu_option_bytes_and_wildcards", dfu_elements({{0x08000000, 24576}, {0x1FFF7800, 40}}, {0xFFFF, 0xFFFF, 0xFFFF}), {}, kSuccess},
        // The card follows links that stay inside it and refuses those that leave it.
        {"dfu_linked_inside_the_card", link_inside_card(pack::kDfuName), {}, kSuccess, kNoLinks},
        {"dfu_linked_outside_the_card", link_outside_card(pack::kDfuName), {}, "No DFU file\n#[1-60]", kNoLinks},
        {"empty_coproc_image", replace_file(pack::kCoprocName, ""), {}, "917 FW write: error\n#[8-0]"},
        {"empty_radio_image", replace_file(pack::kRadioName, ""), {}, "Failed to start C2\n#[6-0]"},
        // Resources that cannot be installed whole are refused before anything is removed.
        // On an image (its smallest external partition holds 2 MiB): a gzip archive
        // holding 8 MiB of zeros, on a card with 3 MiB for the external partition.
        {"card_full", nothing(), {"--card-size", "262148K"}, "SD I/O error\n#[9-5]", nullptr, (256 + 3) << 20,
         compressed_with_resource("gzip", "zeros.bin", std::string(8 << 20, '\0'))},
        {"damaged_archive", damage_archive(), {}, "SD I/O error\n#[9-1]"},
        {"member_is_the_archive", with_resource("update/e2e/resources.tar", "x"), {}, "SD I/O error\n#[9-4]"},
        {"member_is_the_dfu_file", with_resource("Update/E2E/firmware.dfu", "x"), {}, "SD I/O error\n#[9-4]"},
        {"file_over_a_user_folder", folder_over_first_new_file(), {}, "SD I/O error\n#[9-3]"},
        {"old_manifest_line_of_190_KB", old_manifest_line(190000), {}, "SD I/O error\n#[9-6]"},
        {"resources_gzip", compressed("gzip"), {}, kSuccess},
        {"resources_heatshrink", compressed("heatshrink"), {}, kSuccess},
        {"damaged_gzip_archive", both(compressed("gzip"), damage("resources.tar.gz", 600, 0x10)), {}, "SD I/O error\n#[9-1]"},
        // heatshrink carries no check of its own: a flipped bit in a member's content goes
        // onto the card; only the stage index tells (check exits 1 and names the file).
        {"damaged_heatshrink_archive", both(compressed("heatshrink"), damage("resources.tar.hs", 600, 0x10)), {}, kSuccess},
    };
}

} // namespace e2e
