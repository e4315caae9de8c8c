#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/project.h"
#include "model/sync_server.h"
#include "projects/project_manager.h"
#include "web/http_types.h"
#include "web/pages.h"

// The report page of a project's last synchronisation ("/report").
namespace quorvane::web {

struct ReportPageSyncItem {
  std::string Path;  // relative path without its leading "/" (then "\")
  std::string Size;  // size text, copied files only
  std::string Result;
  bool Error = false;
};

struct ReportPageData : PageData {
  std::string Name;  // at most 20 characters, then "…"
  std::string OriginAddr;
  std::string OriginPath;
  std::string OriginPathFull;  // local origins only
  std::string OriginImg;
  std::string DestAddr;
  std::string DestPath;
  std::string DestPathFull;  // local targets only
  std::string DestImg;
  std::vector<ReportPageSyncItem> ItemsCopied;
  std::vector<ReportPageSyncItem> ItemsDeleted;
  std::vector<ReportPageSyncItem> ItemsError;
  std::string TotalCopied;  // empty unless the result holds more than one item
  void Fill(ctemplate::TemplateDictionary& dict) const override;
};

// The picture (under "images/") of a project side: by protocol, and for local sides by the
// stored disk type and whether the folder is a network share; empty when none fits.
std::string SidePicture(const model::SyncServer& side, bool origin);

// A project name as page headings show it: cut to 20 characters followed by "…".
std::string ShortProjectName(std::string_view name);

// The page data of a synchronisation result; nullopt when the info holds no result or the result
// has no items (the page is not shown then). `page` is the request's PageData.
std::optional<ReportPageData> BuildReportPageData(const PageData& page,
                                                  const model::Project& project,
                                                  const projects::ProjectSyncInfo& info);

// The answer that sends the browser to the main page.
void redirectHome(Response& res);

// GET "/report?id=<project>": the report page, or a redirection home when the project or its
// synchronisation result is missing or the result is empty.
void reportPageHandler(const Pages& pages, const projects::ProjectManager& manager, Request& req,
                       Response& res);

}  // namespace quorvane::web
