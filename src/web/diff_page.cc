/*
 * Answers a request for the comparison page of one item of a simulation run. The handler resolves
 * the project and its sync info. BuildDiffPageData then checks the path and run and collects both
 * sides, and Fill copies the result into the template dictionary. A failed check yields an empty
 * optional, which the handler turns into a redirection home.
 */
#include "web/diff_page.h"

#include <algorithm>

#include "util/text_forms.h"
#include "web/report_page.h"

namespace quorvane::web {

namespace {

// Each side gets a section of its own, so the template can use the same variable names for both.
// Inside it "Path" is the side's joined path, which hides the page's "Path" set by Fill.
void fillSide(ctemplate::TemplateDictionary& dict, const char* name, const DiffSide& side) {
  ctemplate::TemplateDictionary* s = dict.AddSectionDictionary(name);
  s->SetValue("Dir", side.Dir);
  s->SetValue("DirFull", side.DirFull);
  s->SetValue("Path", side.Path);
  s->SetValue("PathFull", side.PathFull);
  s->SetValue("Size", side.Size);
  s->SetValue("Modified", side.Modified);
  s->SetValue("ModifiedDateTime", side.ModifiedDateTime);
  // Exactly one section of each Has/No pair is shown, because the template cannot test a value for
  // emptiness itself.
  s->ShowSection(side.PathFull.empty() ? "NoPathFull" : "HasPathFull");
  s->ShowSection(side.DirFull.empty() ? "NoDirFull" : "HasDirFull");
  if (!side.Modified.empty()) s->ShowSection("HasModified");
}

// The full paths are set for local servers only; for other protocols they stay empty, which
// fillSide shows as "NoDirFull" and "NoPathFull".
DiffSide sideOf(const model::SyncServer& server, const std::string& p) {
  DiffSide side;
  side.Dir = server.DisplayServerFolder();
  side.Path = server.Protocol.PathJoin({server.Directory, p});
  if (server.Protocol == model::Protocol::kLocal) {
    side.DirFull = server.Directory;
    side.PathFull = side.Path;
  }
  return side;
}

// The size and time of one side of a result item; a side the item does not have (no time)
// stays empty.
void setFound(DiffSide& side, std::int64_t size, const util::Time& modified) {
  if (modified.IsZero()) return;
  // A negative size is raised to 0 before the cast, since -1 would become 18446744073709551615.
  side.Size = util::ByteSize(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)));
  side.Modified = util::formatDateTimeHuman(modified, false);
  side.ModifiedDateTime = util::formatTimeIso(modified);
}

// Whether any element of the path, split at "/" or "\", is "..": such a path names nothing
// inside the project folder, and joining it would leave the folder.
bool climbsOut(std::string_view p) {
  std::size_t start = 0;
  // The bound is inclusive because start may equal the size after a trailing separator; the last
  // step sets it to size + 1 and ends the loop. "a/../b" yields "a", then "..", and returns true,
  // while "a..b" is one harmless element.
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void DiffPageData::Fill(ctemplate::TemplateDictionary& dict) const {
  PageData::Fill(dict);
  dict.SetValue("Path", Path);
  dict.SetValue("File", File);
  fillSide(dict, "Origin", Origin);
  fillSide(dict, "Destination", Destination);
}

// "docs/a.txt" and "docs/a.txt/" both give "a.txt"; "//" gives "/".
std::string DiffFileName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::optional<DiffPageData> BuildDiffPageData(const PageData& page, const model::Project& project,
                                              const projects::ProjectSyncInfo& info,
                                              model::ProjectSyncId syncId, const std::string& p) {
  if (p.empty() || climbsOut(p)) return std::nullopt;
  // The order matters: SimulateResults is dereferenced only once the run and the simulated status
  // have matched.
  if (info.SyncId != syncId || info.Status != model::ProjectSyncStatus::kSimulated ||
      info.SimulateResults->empty()) {
    return std::nullopt;
  }
  DiffPageData data;
  // Assigns only the base part, so the common page values are taken over before the diff fields
  // are set.
  static_cast<PageData&>(data) = page;
  data.Path = p;
  data.File = DiffFileName(p);
  data.Origin = sideOf(project.Origin, p);
  data.Destination = sideOf(project.Target, p);
  // The results are looked up with a leading "/": "docs/a.txt" is searched as "/docs/a.txt".
  // Without a match the page is still built, with sizes and times left empty.
  const std::string wanted = "/" + p;
  if (auto at = info.SimulateResults->Find(wanted)) {
    const engine::SimulateFileItem item = (*info.SimulateResults)[*at];
    setFound(data.Origin, item.OriginSize, item.OriginModTime);
    setFound(data.Destination, item.DestinationSize, item.DestinationModTime);
  }
  return data;
}

void diffPageHandler(const Pages& pages, const projects::ProjectManager& manager, Request& req,
                     Response& res) {
  model::ProjectId id = model::ProjectIdFromHash(req.Query("i"));
  auto project = manager.GetProject(id);
  // The sync info is asked for only when the project exists, so a set info below also means that
  // project can be dereferenced.
  auto info = project ? manager.GetProjectSyncInfo(id) : std::nullopt;
  std::optional<DiffPageData> data;
  if (info) {
    data = BuildDiffPageData(pages.NewPageData(), *project, *info,
                             model::SyncIdFrom(req.Query("s")), req.Query("p"));
  }
  if (!data) {
    redirectHome(res);
    return;
  }
  pages.servePageEx("diff.html", *data, req, res);
}

}  // namespace quorvane::web
