#include "launcher/settings/game_client_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.hpp"
#include "common/within_root.hpp"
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
    // R/app is found as the installer finds the folders of the game files: never through a link that
    // leads out of the root (the game's own folder may be one that stays inside). Everything after is
    // done from that folder's descriptor, so what was checked is what is written into.
    const auto app_dir = install_root / "app";
    if (auto s = create_dirs(install_root); !s.ok()) return s;
    UniqueFd root(::open(install_root.c_str(), kFolderFlags));
    if (!root) return Error(os_error_text(errno));
    UniqueFd app;
    if (int err = open_folder_within(root.get(), "app", app_dir, {install_root, true, false}, app)) {
        if (err == kLinkLeadsOut) return link_out_of_root_error(app_dir.string());
        return Error(os_error_text(err));
    }
    const auto target = app_dir / "config-custom.xml";
    // Each call has a temporary file of its own: two writers at once (play and install) must never
    // rename each other's half-written file into place.
    const auto temp = unique_temp_sibling(target);
    // What a write killed before its rename left (a later write never reuses its name).
    (void)remove_stale_temp_siblings_at(app.get(), "config-custom.xml");
    if (auto failed = replace_file_at(app.get(), temp.filename().c_str(), "config-custom.xml",
                                      game_client_config_text(language), TempOnFailure::remove))
        return Error(write_failure_text(*failed, temp));
    ::unlinkat(root.get(), "config-custom.xml", 0);
    Codes c = codes_for(language);
    log::info("velmar_launcher_lib::settings", "config-custom.xml written",
              {{"target", "settings"}, {"lang", c.lang}, {"binds", c.binds}, {"path", target.string()}});
    return {};
}

}  // namespace velmar
