// pendrix-pack: builds update packages for the Pendrix updater, installs them on a
// card directory and checks a card by running the updater on a copy of it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pack_build.h"
#include "pack_card.h"
#include "pack_check.h"
#include "pack_install.h"
#include "sim_options.h"

namespace {

// Full help text; main prints it on stdout for --help, -h or help, while usage_error only points
// to it.
const char* kUsage =
    "usage:\n"
    "  pendrix-pack build --out DIR --target N --name NAME\n"
    "                     [--firmware FILE.bin [--address ADDR] | --dfu FILE.dfu]\n"
    "                     [--radio FILE] [--coproc-fw FILE] [--resources DIR] [--stage FILE]\n"
    "                     [--compress none|gzip|heatshrink]\n"
    "  pendrix-pack install (--card DIR | --card-image FILE) PKGDIR [--session LIST]\n"
    "  pendrix-pack card format --card-image FILE --size SIZE\n"
    "  pendrix-pack card ls|get|put|rm|mkdir --card-image FILE PATH...\n"
    "  pendrix-pack check --card DIR [--hw-target N] [--card-size SIZE]\n"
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
    "         With --card-image the card is an image file (as made by card format).\n"
    "card     works on a card image without mounting it: format makes a blank card of\n"
    "         SIZE (e.g. 1G) the way the device does (MBR, /bkp of 256 MiB and /ext of\n"
    "         the rest, both exFAT); ls [CARDPATH...] lists folders or shows a file's\n"
    "         size; get CARDPATH HOSTFILE and put HOSTFILE CARDPATH copy a file out or\n"
    "         in (put makes missing folders), or a whole folder when CARDPATH or\n"
    "         HOSTFILE is one; rm removes files and empty folders;\n"
    "         mkdir makes folders with their parents. Card paths begin with /ext or\n"
    "         /bkp and ignore letter case.\n"
    "check    runs the whole update on the simulated device against a throw-away copy\n"
    "         of the card (erased flash, fresh device state; the card is only read) and\n"
    "         checks every file against the package's stage index. A device that fails\n"
    "         prints the status text and #[stage-percent] it shows (exit 1); one that\n"
    "         succeeds, what it installed (exit 0, or 1 when a file differs from the\n"
    "         stage index). The device's error and warning lines go to standard error.\n"
    "         --hw-target and --card-size are the device's settings, as for pendrix-sim.\n";

// Every argument mistake goes through here: one line on stderr and exit code 2, kept apart from
// exit 1, which the commands return when the work itself fails.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "pendrix-pack: %s\n(see pendrix-pack --help)\n", message.c_str());
    return 2;
}

// Accepts what parse_u32 accepts (decimal, 0x hex or leading-0 octal, no sign) up to 255; out is
// left unchanged on failure.
bool parse_target(const std::string& text, int& out) {
    uint32_t v = 0;
    if(!pack::parse_u32(text, v) || v > 255) return false;
    out = int(v);
    return true;
}

// Walks "--key value" pairs; positional arguments go to `positional`.
struct Args {
    // All of argv after the program name; items[0] is the command, and for card items[1] is its
    // subcommand.
    std::vector<std::string> items;
    // Cursor shared by each command's loop and next_value.
    size_t i = 0;
    // Moves i onto the value so the loop's own i++ then steps past it; at the last item it reports
    // that the key needs a value and leaves i unchanged.
    bool next_value(std::string& out, const std::string& key, std::string& error) {
        if(i + 1 >= items.size()) {
            error = key + " needs a value";
            return false;
        }
        out = items[++i];
        return true;
    }
};

// A set SOURCE_DATE_EPOCH replaces the clock, so builds of the same inputs carry the same
// timestamp; a value that is not a number reads as 0.
uint64_t build_timestamp() {
    if(const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) return std::strtoull(epoch, nullptr, 10);
    return uint64_t(std::time(nullptr));
}

// Options start at items[1] and must all be known; there are no positional arguments. Argument
// errors exit 2, a failed build prints its error and exits 1, a successful one prints pack_build's
// report on stdout.
int cmd_build(Args& a) {
    pack::BuildOptions o;
    o.timestamp = build_timestamp();
    std::string error, value;
    for(a.i = 1; a.i < a.items.size(); a.i++) {
        const std::string& k = a.items[a.i];
        // String options share one path: dest points at the field to fill, so a repeated option
        // keeps its last value.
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
    // parse_target only ever stores 0 to 255, so a negative target here means no --target value
    // was stored.
    if(o.out.empty() || o.target < 0 || o.name.empty()) return usage_error("build needs --out, --target and --name");
    std::string report;
    if(!pack::pack_build(o, report, error)) {
        std::fprintf(stderr, "pendrix-pack: %s\n", error.c_str());
        return 1;
    }
    std::fputs(report.c_str(), stdout);
    return 0;
}

// The only positional argument is the package directory; options may come before or after it.
int cmd_install(Args& a) {
    pack::InstallOptions o;
    std::string error, image;
    for(a.i = 1; a.i < a.items.size(); a.i++) {
        const std::string& k = a.items[a.i];
        if(k == "--card") {
            if(!a.next_value(o.card, k, error)) return usage_error(error);
        } else if(k == "--card-image") {
            if(!a.next_value(image, k, error)) return usage_error(error);
        } else if(k == "--session") {
            if(!a.next_value(o.session, k, error)) return usage_error(error);
            // An empty --session value is taken as none.
            if(o.session.empty()) o.session = "none";
        } else if(k.rfind("--", 0) == 0) {
            return usage_error("install: unknown option " + k);
        } else if(o.package.empty()) {
            o.package = k;
        } else {
            return usage_error("install takes one package directory");
        }
    }
    // The equality rejects both giving --card and --card-image and giving neither.
    if(o.card.empty() == image.empty() || o.package.empty())
        return usage_error("install needs --card DIR or --card-image FILE, and a package directory");
    std::string report;
    // A card directory goes to pack_install; an image file to pack_install_image, which also takes
    // the image path.
    bool installed = image.empty() ? pack::pack_install(o, report, error) : pack::pack_install_image(o, image, report, error);
    if(!installed) {
        std::fprintf(stderr, "pendrix-pack: %s\n", error.c_str());
        return 1;
    }
    std::fputs(report.c_str(), stdout);
    return 0;
}

// Parses --card, --hw-target and --card-size into CheckOptions, then reports in three ways: setup
// failure exits 2, a failing device or a file that differs exits 1, otherwise 0.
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
        } else if(k == "--card-size") {
            if(!a.next_value(value, k, error)) return usage_error(error);
            uint64_t bytes = 0;
            if(!sim_parse_size(value, bytes)) return usage_error("--card-size must be a size such as 8G or 512M");
            o.card_size = bytes;
        } else {
            return usage_error("check: unknown argument " + k);
        }
    }
    if(o.card.empty()) return usage_error("check needs --card DIR");
    // Findings go to stderr in both remaining outcomes, before the status or summary is printed.
    pack::CheckResult r = pack::pack_check(o);
    if(!r.setup_ok) {
        std::fprintf(stderr, "pendrix-pack: %s\n", r.error.c_str());
        return 2;
    }
    std::fputs(r.findings.c_str(), stderr);
    if(!r.device_ok) {
        // On device failure the status line goes to stdout and the summary is not printed.
        std::printf("%s\n", r.status.c_str());
        return 1;
    }
    std::fputs(r.summary.c_str(), stdout);
    return r.ok ? 0 : 1;
}

// Collects the image and paths for one card subcommand, checks what each subcommand needs, then
// dispatches; the chosen function's output goes to stdout.
int cmd_card(Args& a) {
    // items[1] is the subcommand, so option parsing starts at index 2.
    if(a.items.size() < 2) return usage_error("card needs a command: format, ls, get, put, rm, mkdir");
    const std::string sub = a.items[1];
    pack::CardCommand c;
    std::string error, size_text;
    for(a.i = 2; a.i < a.items.size(); a.i++) {
        const std::string& k = a.items[a.i];
        if(k == "--card-image") {
            if(!a.next_value(c.image, k, error)) return usage_error(error);
        } else if(k == "--size" && sub == "format") {
            if(!a.next_value(size_text, k, error)) return usage_error(error);
        } else if(k.rfind("--", 0) == 0) {
            return usage_error("card " + sub + ": unknown option " + k);
        } else {
            // Every other argument is a path, kept in order; ls, get and put receive the whole
            // list in c.
            c.paths.push_back(k);
        }
    }
    if(c.image.empty()) return usage_error("card " + sub + " needs --card-image FILE");
    std::string out;
    bool ok;
    if(sub == "format") {
        uint64_t bytes = 0;
        // --size is parsed only after the loop, once the subcommand is known to be format.
        if(!sim_parse_size(size_text, bytes)) return usage_error("card format needs --size SIZE, such as 1G or 512M");
        if(!c.paths.empty()) return usage_error("card format takes no paths");
        ok = pack::card_format(c.image, bytes, out, error);
    } else if(sub == "ls") {
        ok = pack::card_ls(c, out, error);
    } else if(sub == "get") {
        ok = pack::card_get(c, out, error);
    } else if(sub == "put") {
        ok = pack::card_put(c, out, error);
    } else if(sub == "rm" || sub == "mkdir") {
        // rm and mkdir need at least one path here; ls, get and put are passed on with whatever
        // paths were given.
        if(c.paths.empty()) return usage_error("card " + sub + " needs card paths");
        ok = sub == "rm" ? pack::card_rm(c, out, error) : pack::card_mkdir(c, out, error);
    } else {
        return usage_error("unknown card command " + sub);
    }
    if(!ok) {
        std::fprintf(stderr, "pendrix-pack: %s\n", error.c_str());
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

} // namespace

// Dispatches on the first argument; each cmd_ function parses the rest of a.items itself.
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
    if(cmd == "card") return cmd_card(a);
    return usage_error("unknown command " + cmd);
}
