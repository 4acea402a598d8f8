// What the live view is given of a site file: the anchors and zones to draw,
// and the floor plan image the file names, read once here.
#pragma once

#include <string>

#include "ulmara/locate.hpp"

namespace ulmara_cli {

class LiveView;

/// The floor plan's file: its name in the site file, relative to the site file's folder (or absolute).
std::string FloorplanPath(const std::string& sitePath, const std::string& image);
/// Gives the view the site and its floor plan; throws UsageError when the image cannot be read or used.
void ShowSite(LiveView& view, const Ulmara::Site& site, const std::string& sitePath);

}  // namespace ulmara_cli
