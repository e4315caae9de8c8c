// The main page: start, project tabs, panels, new/duplicate/delete, the rules-event socket and
// the window title.
/* global $ */
import { getJson, postJson } from './api.mjs';
import { MAX_PROJECTS, PRODUCT_NAME, PROJECT_LIMIT_TEXT } from './constants.mjs';
import { captureEditor, initEditor, openEditor, refillRuleChoice } from './editor.mjs';
import { initFolderBrowser } from './browser.mjs';
import { initConnectionTest } from './conntest.mjs';
import { initImport } from './import.mjs';
import { isNewProjectId, newProject, projectRequest, tabName } from './model.mjs';
import { notify } from './notice.mjs';
import { showSaveProblem } from './save-problem.mjs';
import { state, hooks, findProject } from './state.mjs';
import { showSummary, initSummary } from './summary.mjs';
import { QuorvaneSocket } from './ws.mjs';
import { initRun } from './run.mjs';

const RUNNING = new Set(['simulating', 'synchronizing']);
const TITLE_SUFFIX = { simulating: ' | Simulating', simulated: ' | Ready', synchronizing: ' | Syncing', done: ' | Ended' };

export function atProjectLimit() {
  return state.projects.filter((p) => !isNewProjectId(p.id)).length >= MAX_PROJECTS;
}

export function showPanel(name) {
  state.panel = name;
  for (const p of ['edit', 'summary', 'empty', 'sync']) {
    $('#tab-' + p).toggleClass('is-hidden', p !== name).attr('data-project', state.active);
  }
}

export function updateTitle() {
  const run = state.runs[state.active];
  document.title = PRODUCT_NAME + ((run && TITLE_SUFFIX[run.status]) || '');
}

export function renderTabs() {
  const list = $('#project-tabs').empty();
  for (const p of state.projects) {
    const run = state.runs[p.id];
    const a = $('<a href="#" role="tab"></a>')
      .attr({ 'data-id': p.id, 'aria-selected': String(p.id === state.active), title: p.name })
      .append($('<span class="tab-name"></span>').text(tabName(p.name)));
    if (isEdited(p.id)) a.append($('<span class="tab-edited" aria-label="edited">*</span>'));
    if (run && !run.failed && (run.status === 'simulated' || run.status === 'done')) {
      a.append($('<sup class="tab-simulated" aria-label="simulated">#</sup>'));
    }
    if (run && RUNNING.has(run.status) && !run.failed) {
      a.prepend($('<img class="tab-busy" src="images/busy.svg" width="16" height="16" alt="busy">'));
    }
    $('<li role="presentation"></li>').toggleClass('is-active', p.id === state.active).append(a).appendTo(list);
  }
  const full = atProjectLimit();
  const plus = $('<a href="#" role="tab" id="tab-new" aria-label="New project">+</a>')
    .attr({ 'aria-disabled': String(full), 'aria-selected': 'false' })
    .toggleClass('is-disabled', full);
  if (full) plus.attr('title', PROJECT_LIMIT_TEXT);
  $('<li role="presentation" class="tab-new"></li>').append(plus).appendTo(list);
  revealActiveTab();
}

// Scrolls the tab strip, and only it, so that the active tab is in view.
function revealActiveTab() {
  const strip = document.querySelector('.project-tabs');
  const tab = document.querySelector('#project-tabs li.is-active');
  if (!strip || !tab) return;
  const left = tab.getBoundingClientRect().left - strip.getBoundingClientRect().left + strip.scrollLeft;
  const right = left + tab.getBoundingClientRect().width;
  if (left < strip.scrollLeft) strip.scrollLeft = Math.max(0, left - 8);
  else if (right > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = right - strip.clientWidth + 8;
}

// Whether a project has edits the user made and did not save: a new project always has; a
// stored one once its form differs from what is stored.
export function isEdited(id) {
  const e = state.edits[id];
  if (!e) return false;
  if (isNewProjectId(id)) return true;
  const stored = findProject(id);
  return !stored || JSON.stringify(projectRequest(e)) !== JSON.stringify(projectRequest(stored));
}

// Leaving the editor keeps its edits only when there are any.
function leaveEditor() {
  if (state.panel !== 'edit' || !state.active) return;
  captureEditor();
  if (!isEdited(state.active)) delete state.edits[state.active];
}

function remember(id) {
  state.recent = [id, ...state.recent.filter((r) => r !== id)];
}

// Opens a project: in the editor when it has unsaved edits, in the run panel when it has a run
// state, in the summary otherwise.
export function showProject(id) {
  leaveEditor();
  const p = findProject(id);
  if (!p) return showDefault();
  const changed = state.active !== id;
  state.active = id;
  window.name = id;
  remember(id);
  if (changed && !isNewProjectId(id)) postJson('/api/select-project', { id }).catch(() => {});
  if (state.edits[id]) openEditor(id);
  else if (state.runs[id] && hooks.showRun) hooks.showRun(id);
  else {
    showSummary(id);
    if (hooks.probe) hooks.probe(id);
  }
  renderTabs();
  updateTitle();
}

export function showWelcome() {
  leaveEditor();
  state.active = '';
  showPanel('empty');
  renderTabs();
  updateTitle();
}

// The last project shown that still exists, else the first; the welcome panel when none.
export function showDefault() {
  const id = state.recent.find((r) => findProject(r)) || (state.projects[0] && state.projects[0].id);
  if (id) showProject(id);
  else showWelcome();
}

export function startNewProject() {
  const pending = state.projects.find((p) => isNewProjectId(p.id));
  if (pending) return showProject(pending.id);
  if (atProjectLimit()) return notify(PROJECT_LIMIT_TEXT);
  const p = newProject(state.projects);
  state.projects.push(p);
  state.edits[p.id] = JSON.parse(JSON.stringify(p));
  showProject(p.id);
}

// Replaces the stored projects with the program's list, keeping unsaved new ones.
export function setProjects(list) {
  const pending = state.projects.filter((p) => isNewProjectId(p.id));
  state.projects = (list || []).concat(pending);
  for (const id of Object.keys(state.edits)) {
    if (!findProject(id)) delete state.edits[id];
  }
}

function openRulesSocket() {
  state.rulesSocket = new QuorvaneSocket('/api/sub', {
    onMessage: (ev) => {
      showSaveProblem(ev.saveError || '');
      if (ev.event !== 'rules') return;
      state.rules = ev.rules || [];
      if (state.panel === 'edit') refillRuleChoice();
      else if (state.panel === 'summary') showSummary(state.active);
    },
    onError: (socket) => socket.retryAfter(5000),
  }).connect();
}

export function anyUnsavedEdits() {
  if (state.panel === 'edit' && state.active) captureEditor();
  return Object.keys(state.edits).some((id) => isEdited(id));
}

export function anyRunInProgress() {
  return Object.values(state.runs).some((r) => RUNNING.has(r.status) && !r.failed);
}

export async function startMainPage(script) {
  if (!window.name) window.name = script.getAttribute('data-id') || '';
  if (window.name) state.recent = [window.name];

  $('#project-tabs').on('click', 'a', (e) => {
    e.preventDefault();
    const a = $(e.currentTarget);
    if (a.attr('id') === 'tab-new') {
      if (a.attr('aria-disabled') !== 'true') startNewProject();
      return;
    }
    showProject(a.attr('data-id'));
  });
  $('#welcome-new').on('click', () => startNewProject());
  initEditor();
  initSummary();
  initRun();
  initFolderBrowser();
  initConnectionTest();
  initImport();
  window.addEventListener('beforeunload', (e) => {
    let why = '';
    if (anyRunInProgress()) why = 'There is a project synchronization in progress.';
    else if (anyUnsavedEdits()) why = 'A project has changes that are not saved.';
    if (!why) return;
    e.preventDefault();
    e.returnValue = why;
    return e.returnValue;
  });

  let answer;
  try {
    answer = await getJson('/api/projects');
  } catch (e) {
    notify('The projects could not be loaded. Reload the page to try again.');
    answer = { projects: [], rules: [] };
  }
  state.projects = answer.projects || [];
  state.rules = answer.rules || [];
  if (state.projects.length === 0 || window.location.hash === '#welcome') showWelcome();
  else showDefault();
  openRulesSocket();
  if (window.performance && performance.mark) performance.mark('quorvane-ready');
}
