#pragma once
// `pendrix-pack install`: puts a package on a card directory and points the device at it.
#include <string>

namespace pack {

// Card files the updater reads.
constexpr const char* kPointerFile = ".sys_update.txt";
constexpr const char* kSessionFile = ".update_session.json";

struct InstallOptions {
    std::string card;
    std::string package;
    std::string session; // comma list of firmware,radio,coproc,resources or all/none; empty: no session file
};

bool pack_install(const InstallOptions& options, std::string& report, std::string& error);

// The package's update_name (a valid card folder name) and, with a session list, the
// session file's JSON.
bool install_prepare(const InstallOptions& options, std::string& name, std::string& session, std::string& error);

// The session file's JSON for a comma list; false with `error` for an unknown word.
bool session_json(const std::string& list, std::string& json, std::string& error);

// Resolves a card path ("/ext/...") inside `card` the way the card compares names
// (without regard to letter case) and follows symbolic links (only those that stay
// inside their partition); empty when it leaves the partition or does not exist.
std::string card_lookup(const std::string& card, const std::string& card_path);

} // namespace pack
