#pragma once
// What a downloaded update package is, and how it replaces the launcher: on Linux the new
// executable is swapped in by a rename; on Windows the installer is handed to the shell.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velmar::updater {

inline constexpr const char* kInvalidFormat = "invalid updater binary format";

enum class PackageKind { Nsis, Msi, Elf };

struct Installer {
    PackageKind kind;
    std::vector<std::uint8_t> bytes;  // the installer itself (taken out of a zip when it came in one)
};

// MZ (NSIS installer), the compound-file signature (MSI), an ELF executable, or a zip holding one of
// them: the first entry named *.exe or *.msi, or the first ELF executable.
Result<Installer> sniff_package(std::span<const std::uint8_t> bytes);

// Whether this build can install a package of this kind.
bool native_kind(PackageKind kind);

#ifndef _WIN32
// Writes the new executable to a temporary sibling of target, makes it executable, flushes it and
// renames it over target. Target is untouched on any failure.
Status replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Removes the temporaries that an install killed before its rename left beside target: regular files of
// this user named as replace_executable names them. Returns how many went; nothing else is touched.
std::size_t remove_replace_leftovers(const std::filesystem::path& target);
#endif

// Windows hand-off, kept pure so that it is tested everywhere.
std::vector<std::string> nsis_arguments(const std::vector<std::string>& own_args);
std::string msiexec_program(const std::optional<std::string>& systemroot);
std::vector<std::string> msi_arguments(const std::string& package_path, const std::vector<std::string>& own_args);
// The launcher's arguments as one MSI property value: quoted, inner quotes doubled.
std::string msi_quote_property(const std::vector<std::string>& own_args);
// One command-line argument quoted by the Windows parsing rules when it needs quoting.
std::string windows_quote_argument(const std::string& arg);
// File name of the installer inside the hand-off folder.
std::string installer_file_name(PackageKind kind);

}  // namespace velmar::updater
