// The main page's state, shared by its modules.
export const state = {
  // ProjectJson records, in the program's order (oldest first); unsaved new projects at the end.
  projects: [],
  // Unsaved edits by project identifier: a whole project record as the editor holds it.
  edits: {},
  // Run state by project identifier (ProjectSyncInfoJson), filled by the run flow.
  runs: {},
  // Recently shown project identifiers, most recent first.
  recent: [],
  active: '',
  // The panel on show: "edit", "summary", "empty" or "sync".
  panel: '',
  // ProjectRuleJson records for the editor's rule choice.
  rules: [],
  rulesSocket: null,
};

// Where the run flow (simulate, select, synchronise) plugs in: showRun(id) draws a project's run
// panel, startRun(id) begins a simulation, probe(id) looks whether a run is going on for a
// project shown without one (a page opened during a run picks it up). Without them the summary
// offers no "Start".
export const hooks = {
  showRun: null,
  startRun: null,
  probe: null,
};

export function findProject(id) {
  return state.projects.find((p) => p.id === id) || null;
}

export function deepCopy(v) {
  return JSON.parse(JSON.stringify(v));
}
