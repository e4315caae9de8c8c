// The summary panel of a saved project: both sides, its settings, the last synchronisation, and
// its menu (edit, duplicate, duplicate as mirror, delete).
/* global $ */
import { postJson } from './api.mjs';
import { PROJECT_LIMIT_TEXT } from './constants.mjs';
import { folderName, sideAddress, sideFolder, sidePicture } from './model.mjs';
import { notify } from './notice.mjs';
import { hooks, state, findProject } from './state.mjs';
import { formatLocalDateTime, recentNote } from './text.mjs';
import {
  atProjectLimit, renderTabs, setProjects, showDefault, showPanel, showProject,
} from './main-page.mjs';
import { openEditor } from './editor.mjs';

const CONFIRM_MS = 5000;
let confirmTimer = null;

function resetDelete() {
  clearTimeout(confirmTimer);
  confirmTimer = null;
  $('#sum-delete').text('Delete').removeClass('is-confirming').removeAttr('aria-label');
}

function fillSide(el, side) {
  el.find('.side-picture').attr('src', sidePicture(side)).attr('alt', side.proto.toUpperCase() === 'LOCAL' ? 'Local folder' : side.proto.toUpperCase() + ' server');
  el.find('.side-address').text(sideAddress(side));
  el.find('.side-folder').text(sideFolder(side, 50)).attr('title', side.dir);
}

export function showSummary(id) {
  const p = findProject(id);
  if (!p) return;
  resetDelete();
  $('#sum-name').text(p.name);
  fillSide($('.summary-side[data-side="origin"]'), p.origin);
  fillSide($('.summary-side[data-side="target"]'), p.target);

  const files = $('#sum-files').empty().append('Files in ');
  const where = p.origin.proto === 'local' ? 'local folder ' : 'remote folder ';
  files.append(where).append($('<strong></strong>').text(folderName(p.origin.dir)));
  const basis = { time: 'modification time', size: 'file size' }[p.settings.changeDetect];
  if (basis) files.append(' based on ').append($('<strong></strong>').text(basis));

  $('#sum-orphans').toggleClass('is-hidden', !p.settings.deleteOrphaned);
  const rule = (p.ruleIds || []).map((r) => state.rules.find((x) => x.id === r)).find(Boolean);
  $('#sum-rule').toggleClass('is-hidden', !rule).find('strong').text(rule ? rule.name : '');
  const last = $('#sum-last-sync').empty().toggleClass('is-hidden', !p.lastSync);
  if (p.lastSync) {
    last.append('Last synchronized ').append($('<time></time>').attr('datetime', p.lastSync).text(formatLocalDateTime(p.lastSync)));
    const note = recentNote(p.lastSync);
    if (note) last.append(' ' + note);
  }

  const full = atProjectLimit();
  $('#sum-duplicate, #sum-mirror').attr('aria-disabled', String(full)).toggleClass('is-disabled', full);
  $('#sum-duplicate').attr('title', full ? PROJECT_LIMIT_TEXT : 'Duplicate');
  $('#sum-mirror').attr('title', full ? PROJECT_LIMIT_TEXT : 'Duplicate as mirror');
  $('.summary-start').toggleClass('is-hidden', !hooks.startRun);
  showPanel('summary');
}

async function duplicate(reverse) {
  if (atProjectLimit()) return notify(PROJECT_LIMIT_TEXT);
  let answer;
  try {
    answer = await postJson('/api/duplicate-project', { id: state.active, reverse });
  } catch (e) {
    answer = { ok: false };
  }
  if (answer.projects) setProjects(answer.projects);
  if (!answer.ok || !answer.duplicate) {
    renderTabs();
    return notify('The project could not be duplicated.');
  }
  showProject(answer.duplicate.id);
}

async function remove() {
  const id = state.active;
  resetDelete();
  let answer;
  try {
    answer = await postJson('/api/delete-project', { id });
  } catch (e) {
    return notify('The project could not be deleted.');
  }
  delete state.runs[id];
  state.recent = state.recent.filter((r) => r !== id);
  setProjects(answer.projects || []);
  state.active = '';
  state.panel = '';
  showDefault();
}

export function initSummary() {
  $('#sum-edit').on('click', () => openEditor(state.active));
  $('#sum-duplicate').on('click', () => duplicate(false));
  $('#sum-mirror').on('click', () => duplicate(true));
  $('#sum-delete').on('click', () => {
    if (confirmTimer) return remove();
    $('#sum-delete').text('Confirm').addClass('is-confirming').attr('aria-label', 'Confirm delete');
    confirmTimer = setTimeout(resetDelete, CONFIRM_MS);
  });
  $('#sum-start').on('click', () => {
    if (hooks.startRun) hooks.startRun(state.active);
  });
}
