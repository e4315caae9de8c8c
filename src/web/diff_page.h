#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/ids.h"
#include "model/project.h"
#include "model/sync_server.h"
#include "projects/project_manager.h"
#include "web/http_types.h"
#include "web/pages.h"

// The comparison page of one file's origin and target copies ("/diff"). The page only shows
// both sides; it then follows the comparison itself over the "/api/diff" websocket.
namespace quorvane::web {

struct DiffSide {
  std::string Dir;       // the side's folder as displayed
  std::string DirFull;   // the folder, local sides only
  std::string Path;      // folder and item path joined by the side's path rules
  std::string PathFull;  // the same, local sides only
  std::string Size;      // size text; empty when the item is not among the results
  std::string Modified;  // human date and time without zone; empty when not found
  std::string ModifiedDateTime;  // the same time in ISO form; empty when not found
};

struct DiffPageData : PageData {
  std::string Path;  // the item path as given
  std::string File;  // its last element
  DiffSide Origin;
  DiffSide Destination;
  void Fill(ctemplate::TemplateDictionary& dict) const override;
};

// The last element of an item path: trailing "/" dropped, then what follows the last "/"; "/"
// when nothing is left.
std::string DiffFileName(std::string_view path);

// The page data for item path `p` of run `syncId`; nullopt when the page is not shown: an
// empty path, a path that climbs out of the project folder (a ".." element), or a run that is
// not simulation `syncId` with status simulated and at least one result.
std::optional<DiffPageData> BuildDiffPageData(const PageData& page, const model::Project& project,
                                              const projects::ProjectSyncInfo& info,
                                              model::ProjectSyncId syncId, const std::string& p);

// GET "/diff?i=<project>&s=<run>&p=<item path>": the page, or a redirection home.
void diffPageHandler(const Pages& pages, const projects::ProjectManager& manager, Request& req,
                     Response& res);

}  // namespace quorvane::web
