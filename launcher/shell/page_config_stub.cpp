// Interim configuration until the compiled application context is wired in: page files read from the
// source tree, a plain icon and the access list of the page's operations.
#include <fstream>
#include <set>
#include <sstream>

#include "launcher/shell/page_config.hpp"

namespace velmar::shell {
namespace {

// Answers from fixed values, except that serve reads the disk on every call, so an edited page
// file is picked up by the next one.
class StubConfig final : public PageConfig {
public:
    StubConfig() {
        // Four bytes a pixel, 4096 in all; the loop gives each pixel the same opaque colour. The
        // 32 must match default_icon_size.
        icon_.resize(32 * 32 * 4);
        for (std::size_t i = 0; i < icon_.size(); i += 4) {
            icon_[i] = 0x6d;
            icon_[i + 1] = 0x4a;
            icon_[i + 2] = 0xff;
            icon_[i + 3] = 0xff;
        }
    }
    const WindowEntry& window() const override { return window_; }
    const std::vector<std::uint8_t>& default_icon_rgba() const override { return icon_; }
    int default_icon_size() const override { return 32; }
    bool operation_allowed(std::string_view command, std::string_view label, bool local) const override {
        // Built once, on the first call; std::less<> lets count take the string_view without
        // making a string.
        static const std::set<std::string, std::less<>> allowed = {
            "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
            "plugin:window|hide", "plugin:window|show", "plugin:window|maximize", "plugin:window|unmaximize",
            "plugin:window|set_title", "plugin:window|start_dragging", "plugin:window|is_focused",
            "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:dialog|open",
            "plugin:notification|is_permission_granted", "plugin:notification|request_permission",
            "plugin:notification|notify", "plugin:opener|open_url"};
        return local && label == "main" && allowed.count(command);
    }
    bool url_allowed(std::string_view url) const override {
        // substr stops at the end of a url shorter than the prefix, so "tel" compares unequal to
        // "tel:" instead of throwing.
        for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
            if (url.substr(0, p.size()) == p) return true;
        return false;
    }
    std::optional<ServedFile> serve(std::string_view path) const override {
        std::string p(path);
        if (p.empty() || p == "/") p = "/index.html";
        std::ifstream in(std::string(VELMAR_UI_SOURCE_DIR) + p, std::ios::binary);
        // A file that does not open is answered with the index page, and p changes with it so that
        // the type chosen below fits: "/settings" with no such file gives index.html as text/html.
        // nullopt is left for when the index page does not open either.
        if (!in) in.open(std::string(VELMAR_UI_SOURCE_DIR) + "/index.html", std::ios::binary), p = "/index.html";
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        ServedFile f{ss.str(), "application/octet-stream"};
        // Other endings, such as ".svg", keep the octet-stream type set above.
        if (p.ends_with(".html")) f.mime = "text/html";
        else if (p.ends_with(".js") || p.ends_with(".mjs")) f.mime = "text/javascript";
        else if (p.ends_with(".css")) f.mime = "text/css";
        return f;
    }

private:
    WindowEntry window_;
    std::vector<std::uint8_t> icon_;
};

}  // namespace

std::unique_ptr<PageConfig> build_page_config() { return std::make_unique<StubConfig>(); }

}  // namespace velmar::shell
