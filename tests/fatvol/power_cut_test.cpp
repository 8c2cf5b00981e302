// Power cuts: a sequence of file operations runs on a fresh volume whose device
// loses every write after the first N, for a sweep of N over the whole sequence.
// Afterwards fsck repairs the volume, a second fsck finds nothing, and every file
// that was closed before the cut (and not touched since) is there, intact.
#include <functional>
#include <map>
#include <set>

#include "fatvol_fixture.h"

using namespace fatvol_test;

namespace {

// Runs operations until the first one fails (the cut), keeping what must survive.
class Script {
public:
    // The volume is borrowed and is never freed here.
    explicit Script(FatVolVolume* volume) : v_(volume) {}

    // `touched` files leave the durable set while the operation runs; `closed` ones
    // join it (with their new content) when it succeeds.
    void step(const std::vector<std::string>& touched, const std::map<std::string, Bytes>& closed,
        const std::function<FatVolResult()>& body) {
        // Once a step has failed, every later step is skipped, so durable_ stays exactly as it was
        // at the cut.
        if(cut_) return;
        // Touched paths leave the durable set before the body runs, because a cut partway through
        // may leave the file old, new or broken.
        for(const std::string& path : touched) durable_.erase(path);
        // Any result other than FatVolOk ends the script, whether it comes from a lost write or
        // from another failure.
        if(body() != FatVolOk) {
            cut_ = true;
            return;
        }
        // The closed files join the durable set only after the whole body has succeeded, and they
        // overwrite any earlier content recorded for the same path.
        for(const auto& [path, data] : closed) durable_[path] = data;
    }

    // Writing a whole file both removes the path from the durable set and adds it back with data,
    // so a rewrite that is cut leaves the path unchecked.
    void put_file(const std::string& path, const Bytes& data) {
        step({path}, {{path, data}}, [&] { return put(v_, path, data); });
    }

    const std::map<std::string, Bytes>& durable() const { return durable_; }
    bool cut() const { return cut_; }
    FatVolVolume* volume() { return v_; }

private:
    FatVolVolume* v_;
    std::map<std::string, Bytes> durable_;
    bool cut_ = false;
};

// Close runs whatever open returned; the first failure from open or write wins, otherwise close's
// result is returned, so a cut during close's write-back still stops the script.
FatVolResult append(FatVolVolume* v, const std::string& path, const Bytes& data) {
    FatVolFile* f = fatvol_file_alloc();
    FatVolResult r = fatvol_file_open(v, f, path.c_str(), FATVOL_WRITE | FATVOL_OPEN_APPEND);
    size_t done;
    if(r == FatVolOk) r = fatvol_file_write(f, data.data(), data.size(), &done);
    FatVolResult c = fatvol_file_close(f);
    fatvol_file_free(f);
    return r == FatVolOk ? c : r;
}

// The file is shortened to size by seeking there and truncating at the position; the result is
// reported the same way as in append.
FatVolResult cut_to(FatVolVolume* v, const std::string& path, uint64_t size) {
    FatVolFile* f = fatvol_file_alloc();
    FatVolResult r = fatvol_file_open(v, f, path.c_str(), FATVOL_WRITE);
    if(r == FatVolOk) r = fatvol_file_seek(f, size);
    if(r == FatVolOk) r = fatvol_file_truncate(f);
    FatVolResult c = fatvol_file_close(f);
    fatvol_file_free(f);
    return r == FatVolOk ? c : r;
}

// Both the counting run and every cut run execute this same sequence on copies of the same base
// image, with fixed pattern seeds; the counted total only describes the cut runs if the sequence
// never changes between them.
void sequence(Script& s) {
    FatVolVolume* v = s.volume();
    Bytes a = pattern(3000, 1);
    s.put_file("/a.txt", a);
    s.step({}, {}, [&] { return fatvol_mkdir(v, "/d"); });
    Bytes lng = pattern(70000, 2);
    s.put_file("/d/a long file name.bin", lng);
    Bytes more = pattern(5000, 3);
    Bytes a2 = a;
    a2.insert(a2.end(), more.begin(), more.end());
    // /a.txt grows from 3000 to 8000 bytes: a followed by more.
    s.step({"/a.txt"}, {{"/a.txt", a2}}, [&] { return append(v, "/a.txt", more); });
    // The twelve small files range from 100 bytes (i = 0) to 100 + 11 × 300 = 3400 bytes (i = 11).
    for(int i = 0; i < 12; i++) s.put_file("/d/small " + std::to_string(i) + ".txt", pattern(100 + i * 300, 10 + i));
    s.step({"/d/small 3.txt"}, {}, [&] { return fatvol_unlink(v, "/d/small 3.txt"); });
    // The truncation keeps the first 10000 bytes of the 70000-byte file.
    Bytes cut = Bytes(lng.begin(), lng.begin() + 10000);
    s.step({"/d/a long file name.bin"}, {{"/d/a long file name.bin", cut}},
        [&] { return cut_to(v, "/d/a long file name.bin", 10000); });
    Bytes moved = pattern(400, 14);
    // The old name is touched and the new name becomes durable; the body writes the content itself
    // before renaming.
    s.step({"/d/small 4.txt"}, {{"/s4 moved.txt", moved}}, [&] {
        // Known content first, so that the rename's result can be checked.
        FatVolResult r = put(v, "/d/small 4.txt", moved);
        return r == FatVolOk ? fatvol_rename(v, "/d/small 4.txt", "/s4 moved.txt") : r;
    });
    s.put_file("/big.bin", pattern(300000, 5));
    // Rewriting /a.txt with 100 bytes drops its 8000-byte version from the durable set while the
    // write runs.
    s.put_file("/a.txt", pattern(100, 6));
    s.step({}, {}, [&] { return fatvol_mkdir(v, "/d/e"); });
    s.put_file("/d/e/x.txt", pattern(2000, 7));
    s.step({"/big.bin"}, {}, [&] { return fatvol_unlink(v, "/big.bin"); });
    // Each unlink touches its path and closes nothing, so the removed files are no longer checked.
    for(int i : {0, 2, 6, 8, 10}) {
        std::string path = "/d/small " + std::to_string(i) + ".txt";
        s.step({path}, {}, [&] { return fatvol_unlink(v, path.c_str()); });
    }
    s.put_file("/last.bin", pattern(40000, 8));
}

struct CutCase {
    const char* name;
    uint64_t bytes;
    FatVolFormatKind kind;
    const char* mkfs; // made by dosfstools instead (a small FAT32 volume)
};

// Three images are formatted by the library; the FAT32 one is made by mkfs.vfat with one sector
// per cluster.
const CutCase kCutCases[] = {
    {"fat12", 3u << 20, FatVolFormatAny, nullptr},
    {"fat16", 16u << 20, FatVolFormatAny, nullptr},
    {"fat32", 40u << 20, FatVolFormatAny, "mkfs.vfat -F 32 -s 1"},
    {"exfat", 16u << 20, FatVolFormatExfat, nullptr},
};

class PowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCut, FsckRepairsAndClosedFilesSurvive) {
    const CutCase& c = GetParam();
    const bool fat = c.kind != FatVolFormatExfat;
    const std::string fsck = fat ? "fsck.fat" : "fsck.exfat";
    require_tool(fsck);
    TempDir dir;
    std::string base = dir.str() + "/base.img";
    std::string work = dir.str() + "/work.img";
    {
        Image img;
        img.create(base, c.bytes);
        // When a tool makes the volume, the image is left unformatted here, closed at the end of
        // this block, and then formatted by the shell command below.
        if(!c.mkfs) {
            ASSERT_EQ(fatvol_mkfs(img.device(), 0, c.kind), FatVolOk);
        }
    }
    if(c.mkfs) {
        ShellResult made = shell(std::string(c.mkfs) + " '" + base + "'");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // The whole sequence once, to count its writes.
    uint64_t total = 0;
    {
        // This uncut run counts the device writes that the whole sequence needs.
        std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
        Image img;
        img.open(work);
        ASSERT_EQ(img.mount(), FatVolOk);
        Script s(img.volume);
        sequence(s);
        ASSERT_FALSE(s.cut());
        total = card_image_write_count(img.image);
    }
    // The count must exceed 50 so that the sweep below has real spacing.
    ASSERT_GT(total, 50u);
    std::set<uint64_t> cuts;
    // Cut points are sampled every total/45 writes, at least 1 apart: with total = 900 the step is
    // 20, giving 0, 20, …, 900; the std::set merges these with 0–11 and total − 1 without
    // duplicates.
    for(uint64_t n = 0; n <= total; n += std::max<uint64_t>(1, total / 45)) cuts.insert(n);
    for(uint64_t n = 0; n < 12; n++) cuts.insert(n);
    cuts.insert(total - 1);
    for(uint64_t n : cuts) {
        // Each cut starts again from a fresh copy of the base image, so earlier runs leave no
        // trace.
        std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
        std::map<std::string, Bytes> durable;
        {
            Image img;
            img.open(work);
            ASSERT_EQ(img.mount(), FatVolOk);
            // From here the device keeps only the first n writes; n = 0 loses the very first one.
            card_image_cut_after(img.image, static_cast<int64_t>(n));
            Script s(img.volume);
            sequence(s);
            durable = s.durable();
            // The volume object goes with the power: nothing more is written.
            fatvol_volume_free(img.volume);
            img.volume = nullptr;
        }
        // fsck.fat repairs with -a and fsck.exfat with -y; an exit status of 0 or 1 is accepted
        // from the repairing run.
        ShellResult repair = shell(fsck + (fat ? " -a '" : " -y '") + work + "'");
        ASSERT_LE(repair.status, 1) << "cut after " << n << " writes\n" << repair.output;
        // The second read-only pass must find nothing, and its message also prints the repair log.
        ShellResult check = shell(fsck + " -n '" + work + "'");
        ASSERT_EQ(check.status, 0) << "cut after " << n << " writes\n" << repair.output << "\n" << check.output;
        Image img;
        img.open(work);
        ASSERT_EQ(img.mount(), FatVolOk) << n;
        // Every file still in the durable set must read back byte for byte after the repair.
        for(const auto& [path, data] : durable) {
            Bytes read;
            ASSERT_EQ(get(img.volume, path, &read), FatVolOk) << path << ", cut after " << n << " writes";
            EXPECT_EQ(read, data) << path << ", cut after " << n << " writes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PowerCut, ::testing::ValuesIn(kCutCases),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

} // namespace
