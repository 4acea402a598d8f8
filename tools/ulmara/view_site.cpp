/*
 * Hands a site to the live view as JSON, then resolves, reads and passes on its floor plan,
 * turning either failure into a UsageError that names the site file.
 */
#include "view_site.hpp"

#include "input_file.hpp"
#include "live_view.hpp"
#include "locate_json.hpp"
#include "run.hpp"

namespace ulmara_cli {

std::string FloorplanPath(const std::string& sitePath, const std::string& image) {
  if (image.front() == '/') return image;
  const size_t slash = sitePath.rfind('/');
  // Keeps the slash: "sites/hall.json" with "plan.png" gives "sites/plan.png".
  return slash == std::string::npos ? image : sitePath.substr(0, slash + 1) + image;
}

void ShowSite(LiveView& view, const Ulmara::Site& site, const std::string& sitePath) {
  // Comes first, so the view already has the site if the image then throws.
  view.SetSite(SiteJson(site));
  if (!site.floorplan) return;
  const std::string path = FloorplanPath(sitePath, site.floorplan->image);
  std::string image;
  try {
    image = InputFile(path, input_kinds::kFloorplan).ReadAll();
  } catch (const InputError& e) {
    throw UsageError(sitePath + ": floorplan.image: " + e.what());
  }
  std::string error;
  if (!view.SetFloorplan(std::move(image), path, site.floorplan->origin, site.floorplan->metresPerPixel, &error))
    throw UsageError(sitePath + ": floorplan.image: " + error);
}

}  // namespace ulmara_cli
