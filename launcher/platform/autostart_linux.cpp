/*
 * Turns launch at login on and off by writing, reading and deleting one desktop entry file in the
 * user's autostart folder. No state is cached: the three operations work out the path again
 * through entry(), so they agree on the file and follow the environment as it is at the call. The
 * file itself is the setting, and is_enabled() reads back the same key that enable() writes.
 */
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <unistd.h>

#include "common/file_io.hpp"
#include "launcher/platform/autostart.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::platform {
namespace {

// One argument of an Exec line: quoted, with the characters the desktop-entry format reserves escaped.
std::string quote_exec_arg(const std::string& arg) {
    std::string q = "\"";
    for (char c : arg) {
        // A dollar sign in a path, as in a$b, comes out as "a\\$b": reading the string value
        // leaves \$, and unquoting the argument leaves $.
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += "\\\\";  // escaped twice: quoting, then string value
        // A single percent sign would start a field code such as %u, so it is doubled.
        if (c == '%') {
            q += "%%";
            continue;
        }
        q += c;
    }
    q += '"';
    return q;
}

// Keeps a value on one line of the entry.
std::string one_line(std::string s) {
    // A line break left in the name would end its line and let the rest be read as another key of
    // the entry.
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

class XdgAutostart final : public LaunchAtLogin {
public:
    XdgAutostart(std::string app_id, std::string name, std::filesystem::path exec)
        : app_id_(std::move(app_id)), name_(std::move(name)), exec_(std::move(exec)) {}

    Result<bool> is_enabled() override {
        auto file = entry();
        if (!file.ok()) return std::move(file).error();
        std::string text;
        // A file that cannot be read, a missing one included, counts as disabled and not as an
        // error.
        if (read_file(*file, text) != 0) return false;
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            // On a last line without a newline nl is npos, so substr takes all that remains and
            // the line is still compared before the loop ends.
            const std::string_view line = rest.substr(0, nl);
            if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return true;
    }

    Status enable() override {
        auto file = entry();
        if (!file.ok()) return std::move(file).error();
        if (auto s = create_dirs(file->parent_path()); !s.ok()) return s;
        auto exec = exec_;
        // /proc/self/exe links to the running binary, which gives an absolute path whatever the
        // working directory or argv[0].
        if (exec.empty()) {
            std::error_code ec;
            exec = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return Error(os_error_text(ec));
        }
        std::string text = "[Desktop Entry]\nType=Application\nName=" + one_line(name_) + "\nExec=" +
                           one_line(quote_exec_arg(exec.string())) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        (void)remove_stale_temp_siblings(*file);
        return write_replace(unique_temp_sibling(*file), *file, text, true);
    }

    Status disable() override {
        auto file = entry();
        if (!file.ok()) return std::move(file).error();
        // An entry already gone is the state asked for, so ENOENT is success and disabling twice
        // works.
        if (::unlink(file->c_str()) != 0 && errno != ENOENT) return Error(os_error_text(errno));
        return {};
    }

private:
    Result<std::filesystem::path> entry() const {
        auto dir = autostart_dir();
        if (!dir.ok()) return std::move(dir).error();
        return *dir / (app_id_ + ".desktop");
    }

    std::string app_id_;
    std::string name_;
    std::filesystem::path exec_;
};

}  // namespace

Result<std::filesystem::path> autostart_dir() {
    // A relative XDG_CONFIG_HOME is passed over, as the XDG rules ask, and HOME decides instead.
    if (auto v = env_value("XDG_CONFIG_HOME"); v && !v->empty() && std::filesystem::path(*v).is_absolute())
        return std::filesystem::path(*v) / "autostart";
    if (auto home = env_value("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".config" / "autostart";
    return Error("no XDG_CONFIG_HOME or HOME for the autostart folder");
}

std::unique_ptr<LaunchAtLogin> make_xdg_autostart(std::string app_id, std::string display_name,
                                                  std::filesystem::path exec) {
    return std::make_unique<XdgAutostart>(std::move(app_id), std::move(display_name), std::move(exec));
}

}  // namespace velmar::platform
