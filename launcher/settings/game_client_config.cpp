#include "launcher/settings/game_client_config.hpp"

#include <unistd.h>

#include "common/file_io.hpp"
#include "launcher/logging/log.hpp"

namespace velmar {
namespace {

struct Codes {
    const char* lang;
    const char* binds;
};

Codes codes_for(std::string_view language) {
    if (language == "en") return {"en", "enUS"};
    if (language == "es") return {"es", "esES"};
    return {"fr", "frFR"};
}

}  // namespace

std::string game_client_config_text(std::string_view language) {
    Codes c = codes_for(language);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LangFile>\n";
    out += "    <entry key=\"lang.current\">";
    out += c.lang;
    out += "</entry>\n    <entry key=\"binds.current\">";
    out += c.binds;
    out += "</entry>\n</LangFile>\n";
    return out;
}

Status write_game_client_config(const std::filesystem::path& install_root, std::string_view language) {
    const auto app_dir = install_root / "app";
    if (auto s = create_dirs(app_dir); !s.ok()) return s;
    const auto target = app_dir / "config-custom.xml";
    // Each call has a temporary file of its own: two writers at once (play and install) must never
    // rename each other's half-written file into place.
    const auto temp = unique_temp_sibling(target);
    // What a write killed before its rename left (a later write never reuses its name).
    (void)remove_stale_temp_siblings(target);
    if (auto s = write_replace(temp, target, game_client_config_text(language), true); !s.ok()) return s;
    ::unlink((install_root / "config-custom.xml").c_str());
    Codes c = codes_for(language);
    log::info("velmar_launcher_lib::settings", "config-custom.xml written",
              {{"target", "settings"}, {"lang", c.lang}, {"binds", c.binds}, {"path", target.string()}});
    return {};
}

}  // namespace velmar
