// The run flow of the main page: simulate, follow the status socket, pick items, synchronise,
// and show the end panel. Each project has at most one status socket; a run's results are
// fetched once, when its socket first reports "simulated" or "done".
/* global $ */
import { getJson, postJson } from './api.mjs';
import { confirmHostKey } from './host-key.mjs';
import { serverRequest } from './model.mjs';
import { notify } from './notice.mjs';
import { ResultSet } from './results-model.mjs';
import { EndTable, ResultsTable } from './results.mjs';
import { progressLine, runTitle, stoppedText, upToDateText } from './run-text.mjs';
import { findProject, hooks, state } from './state.mjs';
import { formatCount, formatDuration, isHostKeyChange, plainSentence } from './text.mjs';
import { QuorvaneSocket } from './ws.mjs';
import { renderTabs, showPanel, updateTitle } from './main-page.mjs';
import { showSummary } from './summary.mjs';
import { openEditor } from './editor.mjs';

const RETRY_MS = 5000;
const RUNNING = new Set(['simulating', 'synchronizing']);

// Status sockets by project: {socket, probing, retry}.
const sockets = {};
// Result lists of the runs, by project: simulation results as a ResultSet, synchronisation
// results as the program's list.
const simulated = {};
const synced = {};
// "project:run:kind" of every result list asked for, so that no run fetches twice.
const fetched = new Set();

let table = null;
let endTable = null;

function isShown(id) {
  return state.active === id && state.panel === 'sync';
}

// Redraws what depends on a project's run: its tab, the window title and, when shown, the
// run panel.
function changed(id) {
  renderTabs();
  updateTitle();
  if (isShown(id)) drawRun(id);
}

function forget(id) {
  closeSocket(id);
  delete state.runs[id];
  delete simulated[id];
  delete synced[id];
}

// --- status socket ----------------------------------------------------------------------------

function closeSocket(id) {
  const entry = sockets[id];
  if (!entry) return;
  delete sockets[id];
  clearTimeout(entry.retry);
  entry.socket.disconnect();
}

// Follows a project's run. A probing socket only looks whether a run is going on (a page opened
// during a run picks it up); any other socket follows the run this page recorded.
function watch(id, probing = false) {
  closeSocket(id);
  const entry = { probing, retry: null };
  entry.socket = new QuorvaneSocket('/api/sync-status?id=' + encodeURIComponent(id), {
    onMessage: (msg) => {
      if (sockets[id] === entry) onStatus(id, entry, msg);
    },
    onError: (socket) => {
      if (sockets[id] !== entry) return;
      // A look that fails is not repeated: the project may be gone, and nothing is lost.
      if (entry.probing) return closeSocket(id);
      socket.disconnect();
      clearTimeout(entry.retry);
      entry.retry = setTimeout(() => {
        if (sockets[id] === entry && state.runs[id]) socket.connect();
      }, RETRY_MS);
    },
  });
  sockets[id] = entry;
  entry.socket.connect();
}

// Runs the user put away ("Cancel" on the results, "Close" on the end panel), as
// "project:run", kept for the window's session so that a reload does not bring them back.
const DISMISSED_KEY = 'quorvane.dismissed';
const MAX_DISMISSED = 100;

function dismissedRuns() {
  try {
    const list = JSON.parse(sessionStorage.getItem(DISMISSED_KEY) || '[]');
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

function dismiss(id, run) {
  if (!run || !run.syncId) return;
  const key = id + ':' + run.syncId;
  const list = dismissedRuns().filter((k) => k !== key);
  list.push(key);
  try {
    sessionStorage.setItem(DISMISSED_KEY, JSON.stringify(list.slice(-MAX_DISMISSED)));
  } catch (e) { /* storage refused: a reload shows the run again, nothing worse */ }
}

function isDismissed(id, syncId) {
  return dismissedRuns().includes(id + ':' + syncId);
}

function onStatus(id, entry, msg) {
  if (entry.probing) {
    entry.probing = false;
    // A run going on is followed; a simulation that ended (this page was reloaded, or opened
    // after it) shows its results again, since the program keeps them until the next run.
    const resumable = RUNNING.has(msg.status) || msg.status === 'simulated';
    if (state.runs[id] || !resumable || msg.failed || isDismissed(id, msg.syncId)) {
      closeSocket(id);
      return;
    }
    state.runs[id] = msg;
    if (msg.status === 'simulated') {
      closeSocket(id);
      fetchSimulation(id, msg.syncId);
    }
    if (state.active === id && state.panel === 'summary') showRun(id);
    changed(id);
    return;
  }
  const run = state.runs[id];
  if (!run) {
    closeSocket(id);
    return;
  }
  const final = msg.status === 'simulated' || msg.status === 'done';
  if (final && run.status === msg.status && run.syncId === msg.syncId) return;
  if (msg.failed) {
    closeSocket(id);
    state.runs[id] = msg;
  } else if (msg.status === 'simulated') {
    closeSocket(id);
    if (window.performance && performance.mark) performance.mark('quorvane-simulated');
    state.runs[id] = msg;
    fetchSimulation(id, msg.syncId);
  } else if (msg.status === 'done') {
    closeSocket(id);
    state.runs[id] = msg;
    fetchSyncResults(id, msg.syncId);
  } else {
    state.runs[id] = msg;
  }
  changed(id);
}

// --- result lists -----------------------------------------------------------------------------

function once(id, syncId, kind) {
  const key = id + ':' + syncId + ':' + kind;
  if (fetched.has(key)) return false;
  fetched.add(key);
  return true;
}

function current(id, syncId) {
  const run = state.runs[id];
  return run && run.syncId === syncId ? run : null;
}

function failRun(id, error) {
  state.runs[id] = { ...state.runs[id], failed: true, error, errorDetails: 'Please try again' };
}

async function fetchSimulation(id, syncId) {
  if (!once(id, syncId, 'simulate')) return;
  let answer = null;
  try {
    answer = await postJson('/api/simulate-result', { id });
  } catch (e) { /* reported below */ }
  if (!current(id, syncId)) return;
  if (!answer || !answer.ok || !answer.info) {
    failRun(id, 'The simulation results could not be loaded');
  } else {
    const items = answer.info.items || [];
    answer.info.items = null;
    simulated[id] = new ResultSet(items);
    state.runs[id] = answer.info;
  }
  changed(id);
  if (window.performance && performance.mark) performance.mark('quorvane-results');
}

async function fetchSyncResults(id, syncId) {
  if (!once(id, syncId, 'sync')) return;
  const [answer, project] = await Promise.all([
    postJson('/api/sync-result', { id }).catch(() => null),
    getJson('/api/project?id=' + encodeURIComponent(id)).catch(() => null),
  ]);
  if (project && project.ok && project.project) {
    const i = state.projects.findIndex((p) => p.id === id);
    if (i >= 0) state.projects[i] = project.project;
  }
  if (!current(id, syncId)) return;
  if (!answer || !answer.ok || !answer.info) {
    failRun(id, 'The synchronisation results could not be loaded');
  } else {
    synced[id] = answer.info.results || [];
    answer.info.results = null;
    state.runs[id] = answer.info;
  }
  changed(id);
}

// --- actions ----------------------------------------------------------------------------------

export async function startRun(id) {
  forget(id);
  const pending = { id, syncId: '', status: 'simulating', failed: false, lastStep: null };
  state.runs[id] = pending;
  showRun(id);
  renderTabs();
  updateTitle();
  let answer = null;
  try {
    answer = await postJson('/api/simulate', { id });
  } catch (e) { /* back to the summary below */ }
  if (state.runs[id] !== pending) {
    // Cancelled (or started again) while the request was on its way.
    if (answer && answer.ok && !state.runs[id]) postJson('/api/sync-cancel', { id }).catch(() => {});
    return;
  }
  if (answer && answer.ok && answer.info) {
    state.runs[id] = answer.info;
    watch(id);
  } else if (answer && answer.info && answer.info.failed) {
    state.runs[id] = answer.info;
  } else {
    delete state.runs[id];
    if (state.active === id) showSummary(id);
    notify('The simulation could not be started.');
  }
  changed(id);
}

async function synchronize(id) {
  const set = simulated[id];
  const run = state.runs[id];
  if (!set || !run || set.selectedCount === 0) return;
  $('#run-sync').prop('disabled', true);
  let answer = null;
  try {
    answer = await postJson('/api/synchronize', { id, items: set.requestItems() });
  } catch (e) { /* reported below */ }
  if (state.runs[id] !== run) return;
  if (answer && answer.ok && answer.info) {
    state.runs[id] = answer.info;
    delete simulated[id];
    watch(id);
  } else if (answer && answer.info && answer.info.failed) {
    state.runs[id] = answer.info;
  } else {
    notify('The synchronisation could not be started.');
  }
  changed(id);
}

// A run that ended on a changed host key: the project's SFTP sides are tried again, and the
// first one whose key changed asks for confirmation; once the new key is accepted, the
// simulation starts again.
async function reviewHostKey(id) {
  const project = findProject(id);
  if (!project) return;
  const button = $('#run-review-key').prop('disabled', true).addClass('is-loading');
  try {
    for (const side of [project.origin, project.target]) {
      if (side.proto !== 'sftp') continue;
      const answer = await postJson('/api/test-conn', serverRequest(side));
      if (answer.cause === 'host-key' && answer.hostKey) {
        if (await confirmHostKey(answer.hostKey) && state.active === id) startRun(id);
        return;
      }
    }
    notify('The server presents its recorded key again: start the simulation once more.');
  } catch (e) {
    notify('The server could not be reached.');
  } finally {
    button.prop('disabled', false).removeClass('is-loading');
  }
}

// Stops a synchronisation after the items in hand; the program keeps what it did.
function stop(id) {
  const run = state.runs[id];
  if (!run || run.status !== 'synchronizing') return;
  run.stopping = true;
  drawRun(id);
  postJson('/api/sync-cancel', { id }).catch(() => notify('The synchronisation could not be stopped.'));
}

function cancel(id) {
  const run = state.runs[id];
  if (run && run.status === 'simulating' && !run.failed) postJson('/api/sync-cancel', { id }).catch(() => {});
  dismiss(id, run);
  forget(id);
  showSummary(id);
  renderTabs();
  updateTitle();
}

// --- a failed run's way out ------------------------------------------------------------------

// The destination folder of a project whose run failed, when it is missing: {key, dir} by
// project, `key` naming the failed run it was found for. Looked at once per failed run.
const missingTargets = {};
const targetLooks = new Set();

function failureKey(id, run) {
  return id + ':' + (run.syncId || '') + ':' + (run.error || '');
}

async function lookAtTarget(id, run) {
  const key = failureKey(id, run);
  const project = findProject(id);
  if (targetLooks.has(key) || !project) return;
  targetLooks.add(key);
  let answer = null;
  try {
    answer = await postJson('/api/check-folder', serverRequest(project.target));
  } catch (e) { /* nothing to offer */ }
  if (!answer || !answer.ok || answer.folder !== 'missing') return;
  missingTargets[id] = { key, dir: String(project.target.dir).trim() };
  if (isShown(id)) drawRun(id);
}

// "Create folder" on a run that failed on a missing destination: creates that folder through
// the side's connection and simulates again.
async function createMissingTarget(id) {
  const project = findProject(id);
  if (!project) return;
  const button = $('#run-create-folder').prop('disabled', true).addClass('is-loading');
  let answer;
  try {
    answer = await postJson('/api/make-folder', serverRequest(project.target));
  } catch (e) {
    answer = { ok: false, msg: 'The folder could not be created: the program did not answer.' };
  }
  button.prop('disabled', false).removeClass('is-loading');
  if (!answer.ok) {
    $('#run-missing').removeClass('is-hidden').text(plainSentence(answer.msg || 'The folder could not be created.'));
    return;
  }
  delete missingTargets[id];
  if (state.active === id) startRun(id);
}

function editProject(id) {
  dismiss(id, state.runs[id]);
  forget(id);
  renderTabs();
  updateTitle();
  openEditor(id);
}

// --- drawing ----------------------------------------------------------------------------------

function drawEnd(id, run) {
  const stats = run.stats || {};
  $('#end-copied').text(formatCount(stats.copied || 0, 'file', 'files', 'no files'));
  $('#end-time').text(formatDuration(stats.timeSec || 0));
  $('#end-deleted').text(formatCount(stats.deleted || 0, 'file', 'files', 'no files'));
  $('#end-errors').text(formatCount(stats.errors || 0, 'error', 'errors', 'no errors'));
  $('#end-errors-box').toggleClass('has-errors', (stats.errors || 0) > 0);
  $('#end-skipped').text(formatCount(stats.skipped || 0, 'file', 'files', 'no files'));
  const done = (stats.copied || 0) + (stats.deleted || 0) + (stats.errors || 0);
  $('#end-cancelled').toggleClass('is-hidden', !stats.cancelled)
    .text(stoppedText(done, run.lastStep ? run.lastStep.total : 0));
  $('#end-report').attr('href', 'report?id=' + encodeURIComponent(id));
  $('#end-csv').attr('href', 'report-csv?id=' + encodeURIComponent(id));
  endTable.show(synced[id]);
}

function drawRun(id) {
  const run = state.runs[id];
  if (!run) return;
  const set = simulated[id];
  const running = RUNNING.has(run.status) && !run.failed;
  const ready = run.status === 'simulated' && !run.failed && !!set;
  const nothing = ready && set.length === 0;
  // Items found, none to copy or delete (ResultSet counts by type: modified, deleted, ...).
  const upToDate = ready && !nothing && set.counts[0] + set.counts[1] === 0;
  const ended = run.status === 'done' && !run.failed && !!synced[id];

  $('#run-title').text(nothing ? 'Nothing to Sync' : upToDate ? 'Everything is up to date' : runTitle(run));
  let line = progressLine(run);
  if (!line && run.status === 'simulating' && !run.failed) line = 'Comparing folders...';
  if (upToDate) line = upToDateText(set.counts[2], set.counts[3]);
  $('#run-progress').text(line);
  $('#run-busy').toggleClass('is-hidden', !running);
  const bar = $('#run-bar').toggleClass('is-hidden', !running);
  const step = run.lastStep;
  if (run.status === 'synchronizing' && step && step.total > 0) bar.attr('value', Math.round((100 * step.index) / step.total));
  else bar.removeAttr('value');

  // A synchronisation that ended early (the server stayed away) shows its error above the results.
  $('#run-failure').toggleClass('is-hidden', !run.failed && !(ended && run.error));
  $('#run-error').text(run.error || '');
  $('#run-details').text(run.errorDetails || '');
  $('#run-review-key').toggleClass('is-hidden', !run.failed || !isHostKeyChange(run.error));
  const missing = run.failed && missingTargets[id] && missingTargets[id].key === failureKey(id, run) ? missingTargets[id] : null;
  if (run.failed && !missing) lookAtTarget(id, run);
  $('#run-missing').toggleClass('is-hidden', !missing)
    .text(missing ? 'The destination folder "' + missing.dir + '" does not exist.' : '');
  $('#run-create-folder').toggleClass('is-hidden', !missing);
  $('#run-edit').toggleClass('is-hidden', !run.failed);
  $('#run-nothing').toggleClass('is-hidden', !nothing);
  $('#run-warning').toggleClass('is-hidden', !run.warning || !ready).text(run.warning || '');

  $('#run-results').toggleClass('is-hidden', !ready || nothing);
  if (ready && !nothing) table.show(set, id, run.syncId);
  $('#run-end').toggleClass('is-hidden', !ended);
  if (ended) drawEnd(id, run);

  // Cancel while simulating (asks the program) and on the results (forgets them here);
  // Close once the run is over.
  const canCancel = (run.status === 'simulating' || run.status === 'simulated') && !run.failed;
  $('#run-cancel').toggleClass('is-hidden', !canCancel);
  $('#run-stop').toggleClass('is-hidden', run.status !== 'synchronizing' || run.failed).prop('disabled', !!run.stopping);
  $('#run-close').toggleClass('is-hidden', canCancel || running);
}

export function showRun(id) {
  if (!state.runs[id]) return showSummary(id);
  showPanel('sync');
  drawRun(id);
}

// A project shown without a run of this page's: look whether one is going on.
function probe(id) {
  if (!state.runs[id] && !sockets[id] && findProject(id)) watch(id, true);
}

export function initRun() {
  table = new ResultsTable();
  endTable = new EndTable();
  hooks.showRun = showRun;
  hooks.startRun = startRun;
  hooks.probe = probe;
  $('#run-sync').on('click', () => synchronize(state.active));
  $('#run-cancel').on('click', () => cancel(state.active));
  $('#run-stop').on('click', () => stop(state.active));
  $('#run-review-key').on('click', () => reviewHostKey(state.active));
  $('#run-create-folder').on('click', () => createMissingTarget(state.active));
  $('#run-edit').on('click', () => editProject(state.active));
  $('#run-close').on('click', () => {
    const id = state.active;
    dismiss(id, state.runs[id]);
    forget(id);
    showSummary(id);
    renderTabs();
    updateTitle();
  });
}
