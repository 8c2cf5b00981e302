// The SD back-end on a card image, through its operation table as the storage
// service drives it: partitioning of a 2,000,000-sector card, open modes and their
// results, appends, seeks, directory reads (with a 4-character name buffer),
// removal of a non-empty directory, format with label and status. Every image
// left behind passes fsck.exfat / fsck.fat.
#include <cstring>

#include "fatvol_fixture.h"
#include "kivo/core/string.h"
#include "services/storage/storage_i.h"
#include "services/storage/storages/storage_ext_sdmmc.h"

using namespace fatvol_test;

namespace {

// 2,000,000 sectors of 512 bytes make an image of 1,024,000,000 bytes.
constexpr uint32_t kCardSectors = 2000000;

// Each test gets a partitioned card with both partitions mounted: bkp_ is storage 0 and ext_ is
// storage 1, which the "1:/" paths address. Every File the helpers allocate is recorded in open_
// and is freed in TearDown.
class SdmmcBackend : public ::testing::Test {
protected:
    // Setup follows the order the storage service uses: the card is registered with the back-end,
    // both StorageData are initialised and bound to indexes 0 and 1, then the BSP is initialised,
    // the card is partitioned, and both partitions are mounted.
    void SetUp() override {
        image_path_ = dir_.str() + "/card.img";
        std::string error;
        image_ = card_image_create(image_path_, uint64_t(kCardSectors) * 512, &error);
        ASSERT_NE(image_, nullptr) << error;
        StorageExtSdmmcCard card = {card_image_device(image_), nullptr, nullptr};
        storage_ext_sdmmc_set_card(&card);
        storage_data_init(&bkp_);
        storage_data_init(&ext_);
        storage_ext_sdmmc_init(&bkp_, 0);
        storage_ext_sdmmc_init(&ext_, 1);
        ASSERT_EQ(storage_ext_sdmmc_init_bsp(), 0);
        ASSERT_EQ(storage_ext_sdmmc_mk_partititons(), FSE_OK);
        ASSERT_EQ(storage_ext_sdmmc_mount(&bkp_), FSE_OK);
        ASSERT_EQ(storage_ext_sdmmc_mount(&ext_), FSE_OK);
        // A mounted ext_ must report StorageStatusOK before any test uses it.
        ASSERT_EQ(ext_.status, StorageStatusOK);
    }

    // Handles that are still registered with ext_ are closed first; close() unregisters them, so
    // handles a test already closed are skipped. Every File is deleted, and only then are the
    // partitions unmounted and the image closed.
    void TearDown() override {
        for(File* file : open_) {
            if(storage_has_file(file, &ext_)) close(file);
            delete file;
        }
        storage_ext_sdmmc_unmount(&bkp_);
        storage_ext_sdmmc_unmount(&ext_);
        card_image_close(image_);
    }

    // All file operations go through ext_'s operation table; bkp_ is only queried for info.
    const FS_Api& api() { return *ext_.fs_api; }

    // The File is registered with ext_ under its path and access mode before any operation uses
    // it; the temporary KivoString is freed straight after the push, and the pointer is kept in
    // open_ so that TearDown deletes it.
    File* handle(const char* path, FileType type, FS_AccessMode mode = FSAM_READ) {
        File* file = new File{};
        file->type = type;
        KivoString* string = kivo_string_alloc_set_str(path);
        storage_push_storage_file(file, string, mode, &ext_);
        kivo_string_free(string);
        open_.push_back(file);
        return file;
    }

    // The handle is returned even when the open fails, so the caller can read error_id and
    // internal_error_id and must still close it.
    File* open_file(const char* path, FS_AccessMode access, FS_OpenMode mode, bool* ok) {
        File* file = handle(path, FileTypeOpenFile, access);
        *ok = api().file.open(&ext_, file, path, access, mode);
        return file;
    }

    // Directory and file handles have different close calls; the handle is unregistered from ext_
    // after either one.
    void close(File* file) {
        if(file->type == FileTypeOpenDir) api().dir.close(&ext_, file);
        else api().file.close(&ext_, file);
        storage_pop_storage_file(file, &ext_);
    }

    // The write length is passed as uint16_t, so content must stay under 65536 bytes; the largest
    // used here is 40000.
    void write_file(const char* path, const std::string& content) {
        bool ok;
        File* file = open_file(path, FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
        ASSERT_TRUE(ok) << path;
        EXPECT_EQ(api().file.write(&ext_, file, content.data(), uint16_t(content.size())), content.size());
        close(file);
    }

    // Reads in 600-byte chunks until read returns 0; when the open fails, the result is empty but
    // the handle is still closed.
    std::string read_file(const char* path) {
        bool ok;
        File* file = open_file(path, FSAM_READ, FSOM_OPEN_EXISTING, &ok);
        std::string content;
        if(ok) {
            char buffer[600];
            uint16_t n;
            while((n = api().file.read(&ext_, file, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
        }
        close(file);
        return content;
    }

    // Copies partition `index` (1 or 2) out of the image and checks it with fsck.
    void expect_partition_clean(int index, const char* fsck) {
        uint8_t mbr[512];
        ASSERT_EQ(card_image_device(image_)->api->read(card_image_device(image_), mbr, 0, 1), FatVolBlockOk);
        uint32_t start, size;
        memcpy(&start, mbr + 446 + 16 * (index - 1) + 8, 4);
        memcpy(&size, mbr + 446 + 16 * (index - 1) + 12, 4);
        std::string part = dir_.str() + "/part.img";
        ShellResult dd = shell("dd if='" + image_path_ + "' of='" + part + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
                               std::to_string(uint64_t(start) * 512) + " count=" + std::to_string(uint64_t(size) * 512) +
                               " conv=sparse status=none");
        ASSERT_EQ(dd.status, 0) << dd.output;
        ShellResult r = shell(std::string(fsck) + " -n '" + part + "'");
        EXPECT_EQ(r.status, 0) << fsck << " partition " << index << "\n" << r.output;
        std::filesystem::remove(part);
    }

    TempDir dir_;
    std::string image_path_;
    CardImage* image_ = nullptr;
    StorageData bkp_{};
    StorageData ext_{};
    std::vector<File*> open_;
};

TEST_F(SdmmcBackend, PartitionsTwoMillionSectorsInCylinders) {
    require_tool("fsck.exfat");
    uint8_t mbr[512];
    ASSERT_EQ(card_image_device(image_)->api->read(card_image_device(image_), mbr, 0, 1), FatVolBlockOk);
    // The last two bytes of the MBR must be the 0x55, 0xAA boot signature.
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // 2,000,000 / 32 <= 64574: 32 heads, cylinders of 2016 sectors. 524,288 requested
    // is 260 cylinders from sector 63; 1,475,712 requested is 732 whole cylinders.
    struct Expected {
        uint32_t start, size;
    } expected[2] = {{63, 260 * 2016 - 63}, {260 * 2016, 1475712}};
    // All four MBR entries are checked: the first two carry type byte 0x07 and the exact sizes
    // computed above, while entries 3 and 4 stay zero.
    for(int i = 0; i < 4; i++) {
        const uint8_t* e = mbr + 446 + 16 * i;
        uint32_t start, size;
        memcpy(&start, e + 8, 4);
        memcpy(&size, e + 12, 4);
        if(i < 2) {
            EXPECT_EQ(e[4], 0x07) << i;
            EXPECT_EQ(start, expected[i].start) << i;
            EXPECT_EQ(size, expected[i].size) << i;
        } else {
            EXPECT_EQ(e[4], 0) << i;
            EXPECT_EQ(size, 0u) << i;
        }
    }
    // Both partitions read back as exFAT with 512-byte sectors and free space, and a kb_total that
    // is a multiple of 512.
    for(StorageData* storage : {&bkp_, &ext_}) {
        SDInfo info;
        EXPECT_EQ(storage->fs_api->storage.info(storage, &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_STREQ(info.label, ""); // partitioning writes no label
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_GT(info.kb_free, 0u);
        EXPECT_EQ(info.kb_total % 512, 0u);
    }
    expect_partition_clean(1, "fsck.exfat");
    expect_partition_clean(2, "fsck.exfat");
}

// ok is open's return value, error is the mapped FS_Error left in error_id, and raw is the library
// result kept in internal_error_id.
struct OpenCase {
    const char* name;
    const char* path;
    FS_AccessMode access;
    FS_OpenMode mode;
    bool ok;
    FS_Error error;
    int32_t raw;
};

const OpenCase kOpenCases[] = {
    {"missing, open existing", "1:/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING, false, FSE_NOT_EXIST, FatVolNoFile},
    {"existing, create new", "1:/exists.txt", FSAM_WRITE, FSOM_CREATE_NEW, false, FSE_EXIST, FatVolExist},
    {"missing, create new", "1:/new.txt", FSAM_WRITE, FSOM_CREATE_NEW, true, FSE_OK, FatVolOk},
    {"missing, open always", "1:/always.txt", FSAM_READ_WRITE, FSOM_OPEN_ALWAYS, true, FSE_OK, FatVolOk},
    {"existing, open existing", "1:/EXISTS.TXT", FSAM_READ, FSOM_OPEN_EXISTING, true, FSE_OK, FatVolOk},
    {"missing parent", "1:/nowhere/x.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, false, FSE_NOT_EXIST, FatVolNoPath},
    {"directory, open existing", "1:/folder", FSAM_READ, FSOM_OPEN_EXISTING, false, FSE_NOT_EXIST, FatVolNoFile},
    {"directory, create always", "1:/folder", FSAM_WRITE, FSOM_CREATE_ALWAYS, false, FSE_DENIED, FatVolDenied},
    {"invalid name", "1:/a*b.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, false, FSE_INVALID_NAME, FatVolInvalidName},
    {"above the root", "1:/../x.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, false, FSE_DENIED, FatVolDenied},
    {"the root", "1:/", FSAM_READ, FSOM_OPEN_EXISTING, false, FSE_INVALID_NAME, FatVolInvalidName},
    {"read a write-only open", "1:/exists.txt", FSAM_WRITE, FSOM_OPEN_EXISTING, true, FSE_OK, FatVolOk},
};

// exists.txt and the folder must exist before the table is run.
TEST_F(SdmmcBackend, OpenModesAnswerTheMappedResults) {
    write_file("1:/exists.txt", "hello");
    ASSERT_EQ(api().common.mkdir(&ext_, "1:/folder"), FSE_OK);
    for(const OpenCase& c : kOpenCases) {
        bool ok;
        File* file = open_file(c.path, c.access, c.mode, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(file->error_id, c.error) << c.name;
        EXPECT_EQ(file->internal_error_id, c.raw) << c.name;
        close(file);
    }
    // Create-always empties an existing file; a write-only handle cannot read.
    bool ok;
    File* file = open_file("1:/exists.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(api().file.size(&ext_, file), 0u);
    char byte;
    // The read returns 0 bytes and leaves FSE_DENIED in error_id, because the handle was opened
    // write-only.
    EXPECT_EQ(api().file.read(&ext_, file, &byte, 1), 0);
    EXPECT_EQ(file->error_id, FSE_DENIED);
    close(file);
}

TEST_F(SdmmcBackend, AppendSeekTruncateAndEof) {
    write_file("1:/log.txt", "first");
    bool ok;
    File* file = open_file("1:/log.txt", FSAM_WRITE, FSOM_OPEN_APPEND, &ok);
    ASSERT_TRUE(ok);
    // Opening with FSOM_OPEN_APPEND puts the position at the end, which is 5 for "first".
    EXPECT_EQ(api().file.tell(&ext_, file), 5u);
    EXPECT_EQ(api().file.write(&ext_, file, "+second", 7), 7);
    close(file);
    EXPECT_EQ(read_file("1:/log.txt"), "first+second");

    // Read-only: a seek past the end stops at the end.
    file = open_file("1:/log.txt", FSAM_READ, FSOM_OPEN_EXISTING, &ok);
    ASSERT_TRUE(ok);
    // The bool argument picks an absolute seek when true and a relative one when false; on a
    // read-only handle, 100 stops at the end, 12, the length of "first+second".
    EXPECT_TRUE(api().file.seek(&ext_, file, 100, true));
    EXPECT_EQ(api().file.tell(&ext_, file), 12u);
    EXPECT_TRUE(api().file.eof(&ext_, file));
    close(file);

    // Writable: a seek past the end extends the file with zeros; truncate cuts at
    // the position; a relative seek moves forward from the position.
    file = open_file("1:/log.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING, &ok);
    ASSERT_TRUE(ok);
    // The same seek on a writable handle grows the file to 70000 bytes.
    EXPECT_TRUE(api().file.seek(&ext_, file, 70000, true));
    EXPECT_EQ(api().file.size(&ext_, file), 70000u);
    EXPECT_TRUE(api().file.seek(&ext_, file, 5, true));
    // From position 5, a relative seek of 3 lands on 8, which is inside the 70000-byte file, so
    // eof is false.
    EXPECT_TRUE(api().file.seek(&ext_, file, 3, false));
    EXPECT_EQ(api().file.tell(&ext_, file), 8u);
    EXPECT_FALSE(api().file.eof(&ext_, file));
    EXPECT_TRUE(api().file.truncate(&ext_, file));
    EXPECT_EQ(api().file.size(&ext_, file), 8u);
    EXPECT_TRUE(api().file.sync(&ext_, file));
    close(file);
    // After truncating at 8 bytes, only "first+se" remains.
    EXPECT_EQ(read_file("1:/log.txt"), "first+se");
    write_file("1:/grown.bin", "");
    file = open_file("1:/grown.bin", FSAM_WRITE, FSOM_OPEN_EXISTING, &ok);
    // An empty file extended by a seek to 3000 reads back as 3000 zero bytes, which read_file
    // fetches in five 600-byte reads.
    EXPECT_TRUE(api().file.seek(&ext_, file, 3000, true));
    close(file);
    EXPECT_EQ(read_file("1:/grown.bin"), std::string(3000, '\0'));
}

TEST_F(SdmmcBackend, DirectoryReadsAndFourCharacterNames) {
    ASSERT_EQ(api().common.mkdir(&ext_, "1:/two"), FSE_OK);
    write_file("1:/two/abcdef.txt", "12345");
    ASSERT_EQ(api().common.mkdir(&ext_, "1:/two/sub"), FSE_OK);
    File* dir = handle("1:/two", FileTypeOpenDir);
    ASSERT_TRUE(api().dir.open(&ext_, dir, "1:/two"));
    FileInfo info;
    char name[4];
    // A 4-byte buffer holds three characters and the terminator, so "abcdef.txt" comes back as
    // "abc"; the file's flags are 0 and its size is 5.
    EXPECT_TRUE(api().dir.read(&ext_, dir, &info, name, sizeof(name)));
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.flags, 0);
    EXPECT_TRUE(api().dir.read(&ext_, dir, &info, name, sizeof(name)));
    EXPECT_STREQ(name, "sub");
    EXPECT_EQ(info.flags, FSF_DIRECTORY);
    // After the last entry, read returns false with FSE_NOT_EXIST in error_id; after a rewind, a
    // read with null info and name and a zero length still succeeds.
    EXPECT_FALSE(api().dir.read(&ext_, dir, &info, name, sizeof(name)));
    EXPECT_EQ(dir->error_id, FSE_NOT_EXIST);
    EXPECT_TRUE(api().dir.rewind(&ext_, dir));
    EXPECT_TRUE(api().dir.read(&ext_, dir, nullptr, nullptr, 0));
    close(dir);
    // A file is not a directory; a missing one neither.
    for(const char* path : {"1:/two/abcdef.txt", "1:/none"}) {
        File* other = handle(path, FileTypeOpenDir);
        EXPECT_FALSE(api().dir.open(&ext_, other, path)) << path;
        EXPECT_EQ(other->error_id, FSE_NOT_EXIST) << path;
        close(other);
    }
}

TEST_F(SdmmcBackend, RemoveStatAndMkdir) {
    ASSERT_EQ(api().common.mkdir(&ext_, "1:/full"), FSE_OK);
    // Names are compared without regard to case, so "FULL" already exists; a missing parent gives
    // FSE_NOT_EXIST.
    EXPECT_EQ(api().common.mkdir(&ext_, "1:/FULL"), FSE_EXIST);
    EXPECT_EQ(api().common.mkdir(&ext_, "1:/no/deeper"), FSE_NOT_EXIST);
    write_file("1:/full/file.bin", std::string(40000, 'x'));
    // A directory that still holds a file cannot be removed.
    EXPECT_EQ(api().common.remove(&ext_, "1:/full"), FSE_DENIED);
    FileInfo info;
    EXPECT_EQ(api().common.stat(&ext_, "1:/Full/FILE.BIN", &info), FSE_OK);
    EXPECT_EQ(info.size, 40000u);
    EXPECT_EQ(api().common.stat(&ext_, "1:/full", &info), FSE_OK);
    EXPECT_EQ(info.flags, FSF_DIRECTORY);
    EXPECT_EQ(api().common.stat(&ext_, "1:/", &info), FSE_OK);
    EXPECT_EQ(info.flags, FSF_DIRECTORY);
    uint64_t total = 0, free_before = 0, free_after = 0;
    EXPECT_EQ(api().common.fs_info(&ext_, "1:/", &total, &free_before), FSE_OK);
    EXPECT_EQ(api().common.remove(&ext_, "1:/full/file.bin"), FSE_OK);
    // Passing nullptr for the total is accepted when only the free space is wanted.
    EXPECT_EQ(api().common.fs_info(&ext_, "1:/", nullptr, &free_after), FSE_OK);
    // With 64 sectors of 512 bytes per cluster, 40000 bytes occupy ceil(40000 / 32768) = 2
    // clusters, so 65536 bytes come back when the file is removed.
    EXPECT_EQ(free_after - free_before, 64u * 512 * 2); // 40000 bytes in two 32 KiB clusters
    EXPECT_EQ(api().common.remove(&ext_, "1:/full"), FSE_OK);
    EXPECT_EQ(api().common.stat(&ext_, "1:/full", &info), FSE_NOT_EXIST);
    EXPECT_EQ(api().common.remove(&ext_, "1:/full"), FSE_NOT_EXIST);
    // Path equivalence ignores case across the whole path.
    EXPECT_TRUE(api().common.equivalent_path("/ext/Some/Path", "/EXT/some/path"));
    EXPECT_FALSE(api().common.equivalent_path("/ext/a", "/ext/b"));
    // The partition is unmounted before fsck reads the image from outside.
    storage_ext_sdmmc_unmount(&ext_);
    expect_partition_clean(2, "fsck.exfat");
}

TEST_F(SdmmcBackend, FormatLeavesTheStorageMountedAndLabelled) {
    write_file("1:/old.txt", "old");
    // Formatting ext_ leaves it mounted, with its earlier content gone.
    EXPECT_EQ(ext_.fs_api->storage.format(&ext_), FSE_OK);
    EXPECT_EQ(ext_.status, StorageStatusOK);
    SDInfo info;
    ASSERT_EQ(ext_.fs_api->storage.info(&ext_, &info), FSE_OK);
    // The volume is large enough for FAT32, whose labels are upper case.
    EXPECT_EQ(info.fs_type, FST_FAT32);
    // The comparison ignores case because FAT32 reads the label back in upper case.
    EXPECT_STRCASEEQ(info.label, "Pendrix SD");
    EXPECT_EQ(api().common.stat(&ext_, "1:/old.txt", nullptr), FSE_NOT_EXIST);
    write_file("1:/new.txt", "new");
    EXPECT_EQ(read_file("1:/new.txt"), "new");
    // The backup partition was not touched.
    EXPECT_EQ(bkp_.fs_api->storage.info(&bkp_, &info), FSE_OK);
    EXPECT_EQ(info.fs_type, FST_EXFAT);
    // After the format, partition 2 is checked with fsck.fat, while partition 1 must still pass
    // fsck.exfat.
    storage_ext_sdmmc_unmount(&ext_);
    require_tool("fsck.fat");
    expect_partition_clean(2, "fsck.fat");
    expect_partition_clean(1, "fsck.exfat");
}

TEST_F(SdmmcBackend, HandlesOfAVolumeThatWasRepartitionedAreInvalid) {
    bool ok;
    File* file = open_file("1:/kept.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS, &ok);
    ASSERT_TRUE(ok);
    // Repartitioning while the handle is still open makes the handle stale.
    ASSERT_EQ(storage_ext_sdmmc_mk_partititons(), FSE_OK);
    // A write on the stale handle returns 0 bytes and FSE_INVALID_PARAMETER; the handle can still
    // be closed and unregistered.
    EXPECT_EQ(api().file.write(&ext_, file, "x", 1), 0);
    EXPECT_EQ(file->error_id, FSE_INVALID_PARAMETER);
    close(file);
    // The volume itself goes on, empty.
    EXPECT_EQ(api().common.stat(&ext_, "1:/kept.txt", nullptr), FSE_NOT_EXIST);
    write_file("1:/after.txt", "after");
    EXPECT_EQ(read_file("1:/after.txt"), "after");
}

} // namespace
