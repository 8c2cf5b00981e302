/*
 * Provides the end-to-end tests' process and file helpers. run_process forks a program with its
 * output sent to temporary files and waits for it to end. tree flattens a folder into a sorted map
 * so two trees can be compared. scratch hands out folders under one root per process, which is
 * removed when the program exits.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace e2e {

Process run_process(const std::vector<std::string>& argv) {
    Process p;
    // mkstemp rewrites the trailing XXXXXX in place, so these arrays keep the real names later
    // read and unlinked.
    char out_name[] = "/tmp/e2e_outXXXXXX";
    char err_name[] = "/tmp/e2e_errXXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    pid_t pid = fork();
    if(pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char*> args;
        for(const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path to the executable; a failed exec
        // ends the child with 127, which becomes status.
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out_fd);
    close(err_fd);
    p.out = slurp(out_name);
    p.err = slurp(err_name);
    unlink(out_name);
    unlink(err_name);
    return p;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<uint8_t> bytes_of(const fs::path& path) {
    std::string s = slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if(!fs::exists(root)) return out;
    for(auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).generic_string();
        // Folders get a trailing "/" and empty content so that empty ones still count when trees
        // are compared; generic_string keeps '/' separators.
        if(it->is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = slurp(it->path());
        }
    }
    return out;
}

namespace {

// A test program's scratch folders live under one folder of its own, removed when the
// program ends (each end-to-end run leaves hundreds of megabytes of cards and images).
// PENDRIX_KEEP_SCRATCH=1 keeps it for a look after a failure.
struct ScratchRoot {
    pid_t owner = getpid();
    fs::path path = fs::temp_directory_path() / ("pendrix_e2e_" + std::to_string(owner));
    ~ScratchRoot() {
        // The pid check stops a forked child that runs static destructors from deleting the
        // parent's folder.
        if(getpid() != owner || getenv("PENDRIX_KEEP_SCRATCH") != nullptr) return;
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // exit.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& scratch_root() {
    static ScratchRoot root;
    return root.path;
}

} // namespace

fs::path scratch(const std::string& name) {
    fs::path p = scratch_root() / name;
    // Clearing first means a name used twice in one program starts empty again.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

} // namespace e2e
