#pragma once
// What the desktop layer takes from the application context: the window entry, the default icon, the
// access table of the page's framework operations, the opener's URL scope and the embedded page files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

struct WindowEntry {
    std::string label = "main";
    std::string title = "Nerith";
    std::string url = "index.html";
    int width = 1100;
    int height = 700;
    int min_width = 900;
    int min_height = 600;
};

struct ServedFile {
    std::string bytes;  // decompressed; an HTML page already carries its policy meta element
    std::string mime;
};

class PageConfig {
public:
    virtual ~PageConfig() = default;
    virtual const WindowEntry& window() const = 0;
    // 32 x 32 RGBA pixels, rows from the top.
    virtual const std::vector<std::uint8_t>& default_icon_rgba() const = 0;
    virtual int default_icon_size() const = 0;
    // A framework operation ("plugin:window|minimize") from a page in the window with this label.
    virtual bool operation_allowed(std::string_view command, std::string_view window_label, bool local_page) const = 0;
    // The URL opener's scope.
    virtual bool url_allowed(std::string_view url) const = 0;
    // The file served for a request path (percent-decoded, with its leading "/"), fallbacks applied.
    virtual std::optional<ServedFile> serve(std::string_view path) const = 0;
};

// Built on the context thread; fails (throws) only as the context's construction does.
std::unique_ptr<PageConfig> build_page_config();

}  // namespace velmar::shell
