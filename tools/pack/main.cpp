// pendrix-pack: builds update packages for the Pendrix updater, installs them on a
// card directory and checks a card the way the updater will.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pack_build.h"
#include "pack_check.h"
#include "pack_install.h"

namespace {

const char* kUsage =
    "usage:\n"
    "  pendrix-pack build --out DIR --target N --name NAME\n"
    "                     [--firmware FILE.bin [--address ADDR] | --dfu FILE.dfu]\n"
    "                     [--radio FILE] [--coproc-fw FILE] [--resources DIR] [--stage FILE]\n"
    "                     [--compress none|gzip|heatshrink]\n"
    "  pendrix-pack install --card DIR PKGDIR [--session LIST]\n"
    "  pendrix-pack check --card DIR [--hw-target N]\n"
    "\n"
    "build    writes update.json and the package files into DIR (replaced as a whole,\n"
    "         never left half-written). A firmware binary becomes a DfuSe file for\n"
    "         ADDR (default 0x08000000, on an 8192-byte page); a resource folder\n"
    "         becomes a ustar archive with a generated Manifest at its root (with\n"
    "         --compress, resources.tar.gz or resources.tar.hs instead). Without\n"
    "         --stage the stage file is a text index of the package (CRC-32, size and\n"
    "         name of each file), and its CRC-32 goes into the manifest.\n"
    "install  copies the package to /ext/update/NAME/ on the card, writes the pointer\n"
    "         file /ext/.sys_update.txt and, with --session, /ext/.update_session.json\n"
    "         for LIST = comma list of firmware, radio, coproc, resources (or all, none).\n"
    "check    runs the updater's package checks on the card: for a bad package prints\n"
    "         the status text and #[stage-percent] the device would show (exit 1), for a\n"
    "         good one what would be installed (exit 0).\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "pendrix-pack: %s\n(see pendrix-pack --help)\n", message.c_str());
    return 2;
}

bool parse_target(const std::string& text, int& out) {
    uint32_t v = 0;
    if(!pack::parse_u32(text, v) || v > 255) return false;
    out = int(v);
    return true;
}

// Walks "--key value" pairs; positional arguments go to `positional`.
struct Args {
    std::vector<std::string> items;
    size_t i = 0;
    bool next_value(std::string& out, const std::string& key, std::string& error) {
        if(i + 1 >= items.size()) {
            error = key + " needs a value";
            return false;
        }
        out = items[++i];
        return true;
    }
};

uint64_t build_timestamp() {
    if(const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) return std::strtoull(epoch, nullptr, 10);
    return uint64_t(std::time(nullptr));
}

int cmd_build(Args& a) {
    pack::BuildOptions o;
    o.timestamp = build_timestamp();
    std::string error, value;
    for(a.i = 1; a.i < a.items.size(); a.i++) {
        const std::string& k = a.items[a.i];
        std::string* dest = nullptr;
        if(k == "--out") dest = &o.out;
        else if(k == "--name") dest = &o.name;
        else if(k == "--firmware") dest = &o.firmware;
        else if(k == "--dfu") dest = &o.dfu;
        else if(k == "--radio") dest = &o.radio;
        else if(k == "--coproc-fw") dest = &o.coproc_fw;
        else if(k == "--resources") dest = &o.resources;
        else if(k == "--stage") dest = &o.stage;
        else if(k == "--compress") dest = &o.compress;
        if(dest) {
            if(!a.next_value(*dest, k, error)) return usage_error(error);
        } else if(k == "--target") {
            if(!a.next_value(value, k, error)) return usage_error(error);
            if(!parse_target(value, o.target)) return usage_error("--target must be a number from 0 to 255");
        } else if(k == "--address") {
            if(!a.next_value(value, k, error)) return usage_error(error);
            if(!pack::parse_u32(value, o.address)) return usage_error("--address must be a 32-bit number");
        } else {
            return usage_error("build: unknown argument " + k);
        }
    }
    if(o.out.empty() || o.target < 0 || o.name.empty()) return usage_error("build needs --out, --target and --name");
    std::string report;
    if(!pack::pack_build(o, report, error)) {
        std::fprintf(stderr, "pendrix-pack: %s\n", error.c_str());
        return 1;
    }
    std::fputs(report.c_str(), stdout);
    return 0;
}

int cmd_install(Args& a) {
    pack::InstallOptions o;
    std::string error;
    for(a.i = 1; a.i < a.items.size(); a.i++) {
        const std::string& k = a.items[a.i];
        if(k == "--card") {
            if(!a.next_value(o.card, k, error)) return usage_error(error);
        } else if(k == "--session") {
            if(!a.next_value(o.session, k, error)) return usage_error(error);
            if(o.session.empty()) o.session = "none";
        } else if(k.rfind("--", 0) == 0) {
            return usage_error("install: unknown option " + k);
        } else if(o.package.empty()) {
            o.package = k;
        } else {
            return usage_error("install takes one package directory");
        }
    }
    if(o.card.empty() || o.package.empty()) return usage_error("install needs --card DIR and a package directory");
    std::string report;
    if(!pack::pack_install(o, report, error)) {
        std::fprintf(stderr, "pendrix-pack: %s\n", error.c_str());
        return 1;
    }
    std::fputs(report.c_str(), stdout);
    return 0;
}

int cmd_check(Args& a) {
    pack::CheckOptions o;
    std::string error, value;
    for(a.i = 1; a.i < a.items.size(); a.i++) {
        const std::string& k = a.items[a.i];
        if(k == "--card") {
            if(!a.next_value(o.card, k, error)) return usage_error(error);
        } else if(k == "--hw-target") {
            if(!a.next_value(value, k, error)) return usage_error(error);
            if(!parse_target(value, o.hw_target)) return usage_error("--hw-target must be a number from 0 to 255");
        } else {
            return usage_error("check: unknown argument " + k);
        }
    }
    if(o.card.empty()) return usage_error("check needs --card DIR");
    pack::CheckResult r = pack::pack_check(o);
    std::fputs(r.warnings.c_str(), stderr);
    if(!r.ok) {
        std::printf("%s\n", r.status.c_str());
        std::fprintf(stderr, "reason: %s\n", r.detail.c_str());
        return 1;
    }
    std::fputs(r.summary.c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    for(int i = 1; i < argc; i++) a.items.emplace_back(argv[i]);
    if(a.items.empty()) return usage_error("no command");
    const std::string& cmd = a.items[0];
    if(cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if(cmd == "--version") {
        std::printf("pendrix-pack 1.1\n");
        return 0;
    }
    if(cmd == "build") return cmd_build(a);
    if(cmd == "install") return cmd_install(a);
    if(cmd == "check") return cmd_check(a);
    return usage_error("unknown command " + cmd);
}
