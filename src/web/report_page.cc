/*
 * Shows a project's synchronisation result as a page. The handler finds project and result by the
 * id in the query, BuildReportPageData turns them into display strings and three lists, for
 * copied, deleted and failed items, and ReportPageData::Fill hands these to the template as values
 * and sections. A missing project or result travels on as an empty optional, which the handler
 * answers in one place with a redirect home.
 */
#include "web/report_page.h"

#include <algorithm>

#include "model/ids.h"
#include "model/path_text.h"
#include "util/text_forms.h"
#include "util/text_prefix.h"
#include "web/api/sync_json.h"

namespace quorvane::web {

namespace {

void fillItems(ctemplate::TemplateDictionary& dict, const char* shown, const char* list,
               const std::vector<ReportPageSyncItem>& items) {
  // Without the outer section, whatever the template puts around the rows is left out too.
  if (items.empty()) return;
  ctemplate::TemplateDictionary* section = dict.AddSectionDictionary(shown);
  for (const auto& item : items) {
    ctemplate::TemplateDictionary* row = section->AddSectionDictionary(list);
    row->SetValue("Path", item.Path);
    row->SetValue("Size", item.Size);
    row->SetValue("Result", item.Result);
    if (item.Error) row->ShowSection("Error");
  }
}

// A value with two sections, the first shown when it is set, the second when it is empty.
void setOptional(ctemplate::TemplateDictionary& dict, const char* name, const char* set,
                 const char* unset, const std::string& value) {
  dict.SetValue(name, value);
  dict.ShowSection(value.empty() ? unset : set);
}

}  // namespace

void ReportPageData::Fill(ctemplate::TemplateDictionary& dict) const {
  PageData::Fill(dict);
  dict.SetValue("Name", Name);
  dict.SetValue("OriginAddr", OriginAddr);
  dict.SetValue("OriginPath", OriginPath);
  setOptional(dict, "OriginPathFull", "HasOriginPathFull", "NoOriginPathFull", OriginPathFull);
  setOptional(dict, "OriginImg", "HasOriginImg", "NoOriginImg", OriginImg);
  dict.SetValue("DestAddr", DestAddr);
  dict.SetValue("DestPath", DestPath);
  setOptional(dict, "DestPathFull", "HasDestPathFull", "NoDestPathFull", DestPathFull);
  setOptional(dict, "DestImg", "HasDestImg", "NoDestImg", DestImg);
  fillItems(dict, "HasItemsCopied", "ItemsCopied", ItemsCopied);
  fillItems(dict, "HasItemsDeleted", "ItemsDeleted", ItemsDeleted);
  fillItems(dict, "HasItemsError", "ItemsError", ItemsError);
  setOptional(dict, "TotalCopied", "HasTotalCopied", "NoTotalCopied", TotalCopied);
}

// FTP and SFTP decide the picture at once, a local side goes on to its disk type, and other
// protocols give an empty name, for which Fill shows the "No" section. The two sides differ: a USB
// disk is hdd2.svg as origin and hdd.svg as target.
std::string SidePicture(const model::SyncServer& side, bool origin) {
  switch (side.Protocol) {
    case model::Protocol::kFtp:
    case model::Protocol::kSftp:
      return origin ? "c2.svg" : "c1.svg";
    case model::Protocol::kLocal:
      break;
    default:
      return {};
  }
  switch (side.DiskType) {
    case model::DiskType::kLocal:
      // A UNC path names a network share even when the disk type says local, so it gets the same
      // pictures as kNetwork.
      if (side.IsUNCPath()) return origin ? "sharef2.svg" : "sharef3.svg";
      return origin ? "f2.svg" : "f3.svg";
    case model::DiskType::kUsb:
      return origin ? "hdd2.svg" : "hdd.svg";
    case model::DiskType::kNetwork:
      return origin ? "sharef2.svg" : "sharef3.svg";
    default:
      return {};
  }
}

std::string ShortProjectName(std::string_view name) {
  // A name of 20 characters stays as it is; one of 21 becomes its first 20 and an ellipsis.
  if (util::CharCount(name) <= 20) return std::string(name);
  return std::string(util::FirstChars(name, 20)) + "…";
}

std::optional<ReportPageData> BuildReportPageData(const PageData& page,
                                                  const model::Project& project,
                                                  const projects::ProjectSyncInfo& info) {
  // An empty item list counts as no report here, whereas the CSV route accepts it and exports the
  // header line alone.
  if (!info.SyncResult || info.SyncResult->Items.empty()) return std::nullopt;
  const engine::SynchronizeResult& result = *info.SyncResult;

  ReportPageData data;
  static_cast<PageData&>(data) = page;
  const model::SyncServer& origin = project.Origin;
  const model::SyncServer& target = project.Target;
  data.OriginAddr = origin.DisplayServerAddress();
  data.OriginPath = origin.DisplayServerFolder();
  if (origin.Protocol == model::Protocol::kLocal) data.OriginPathFull = origin.Directory;
  data.OriginImg = SidePicture(origin, true);
  data.DestAddr = target.DisplayServerAddress();
  data.DestPath = target.DisplayServerFolder();
  if (target.Protocol == model::Protocol::kLocal) data.DestPathFull = target.Directory;
  data.DestImg = SidePicture(target, false);

  std::uint64_t total = 0;
  for (const auto& item : result.Items) {
    ReportPageSyncItem row;
    row.Path = api::TrimItemPath(item.RelativePath);
    switch (item.Operation) {
      case model::SynchronizeOperationResult::kCopied:
        // Clamped before the cast, because a negative size would turn into a huge unsigned one: -1
        // would become 18446744073709551615.
        row.Size = util::ByteSize(static_cast<std::uint64_t>(std::max<std::int64_t>(item.Size, 0)));
        total += static_cast<std::uint64_t>(std::max<std::int64_t>(item.Size, 0));
        data.ItemsCopied.push_back(std::move(row));
        break;
      case model::SynchronizeOperationResult::kDeleted:
        data.ItemsDeleted.push_back(std::move(row));
        break;
      // Both kinds of failure share one list; only these rows carry a result text and the error
      // mark.
      case model::SynchronizeOperationResult::kCopyFailed:
      case model::SynchronizeOperationResult::kDeleteFailed:
        row.Result = api::SyncResultLine(item);
        row.Error = true;
        data.ItemsError.push_back(std::move(row));
        break;
      // Other outcomes get no row, yet still count in Items.size() below.
      default:
        break;
    }
  }
  // This counts items, not copies: one copied and one deleted item already give a total. For a
  // single item it stays empty and Fill shows NoTotalCopied.
  if (result.Items.size() > 1) data.TotalCopied = util::ByteSize(total);
  data.Name = ShortProjectName(project.Name);
  return data;
}

void redirectHome(Response& res) {
  res.Status(http::status::found);
  res.SetHeader(http::field::location, "/");
  res.SetHeader(http::field::content_type, "text/html; charset=utf-8");
  // The body repeats the link for clients that do not follow the Location header.
  res.Body("<a href=\"/\">Found</a>.\n");
}

void reportPageHandler(const Pages& pages, const projects::ProjectManager& manager, Request& req,
                       Response& res) {
  model::ProjectId id = model::ProjectIdFromHash(req.Query("id"));
  auto project = manager.GetProject(id);
  auto info = project ? manager.GetProjectSyncInfo(id) : std::nullopt;
  // info is set only when project is, so *project can be read in this branch.
  auto data = info ? BuildReportPageData(pages.NewPageData(), *project, *info) : std::nullopt;
  if (!data) {
    redirectHome(res);
    return;
  }
  pages.servePageEx("report.html", *data, req, res);
}

}  // namespace quorvane::web
