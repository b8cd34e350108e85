#pragma once
// velmar_child_report (tests/support/child_report.c): a program to start in place of a game client, a
// browser or a file manager, which appends to the file VELMAR_CHILD_REPORT names one JSON line saying
// what it inherited: its process id, its arguments, its open descriptors ("fds": number -> what /proc shows) and its
// ignored and blocked signals (SigIgn, SigBlk as /proc/self/status shows them, in hex).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/foundation_fixtures.hpp"

namespace velmar::testing {

inline std::filesystem::path child_report_program() {
    return std::filesystem::path(VELMAR_BINARY_DIR) / "tests" / "velmar_child_report";
}

// The reports written so far, in order.
inline std::vector<nlohmann::json> child_reports(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(file)) return out;
    const std::string text = read_file(file);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    return out;
}

// What a program that starts fresh has: the standard streams and no other descriptor, no signal
// ignored and none blocked.
inline void expect_fresh_start(const nlohmann::json& report) {
    std::vector<std::string> fds;
    for (const auto& [fd, target] : report.at("fds").items()) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << report["fds"].dump();
    EXPECT_EQ(report.at("SigIgn"), "0000000000000000");
    EXPECT_EQ(report.at("SigBlk"), "0000000000000000");
}

}  // namespace velmar::testing
