// What the page may load and which window a start of the application opens.
#pragma once

#include <string>

namespace ivra::host {

// The page's Content-Security-Policy, sent with every page the application scheme serves.
// Scripts only from the application itself; pictures and fonts from the application and data:
// addresses (a remote picture is fetched by the core and served through the application
// scheme), pictures also from blob: addresses, which only the page makes from a file the person
// picked; the core is reached only through the bridge address; no frames, plug-ins, forms to
// elsewhere or base address changes.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; "
    "script-src ivra:; "
    "style-src ivra: 'unsafe-inline'; "
    "img-src ivra: data: blob:; "
    "font-src ivra: data:; "
    "media-src ivra: data: blob:; "
    "connect-src ivra://app/rpc; "
    "frame-src 'none'; "
    "child-src 'none'; "
    "worker-src 'none'; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "form-action 'none'; "
    "frame-ancestors 'none'";

// The application id a window registers under. One window runs per data folder: a second start
// on the same folder hands over to the first. The person's own folder keeps the plain
// `identifier`; a folder chosen with IVRA_DATA_DIR gets its own id, so that windows on other
// folders (tests, a second person) are independent.
std::string application_id_for(const std::string& identifier, const std::string& data_dir, bool chosen_folder);

}  // namespace ivra::host
