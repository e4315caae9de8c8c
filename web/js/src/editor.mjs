// The project editor: both sides, the protocol choice, password fields, the "Advanced" panel,
// validation and saving.
/* global $ */
import { getJson, postJson } from './api.mjs';
import { DEFAULT_PORTS, PWD_PLACEHOLDER } from './constants.mjs';
import {
  SIDES, folderProblem, hasAdvancedSettings, isNewProjectId, projectRequest, ruleChoiceName, serverRequest,
  validateProject,
} from './model.mjs';
import { notify } from './notice.mjs';
import { connectionStatus, plainSentence, saveRefusalText } from './text.mjs';
import { state, deepCopy, findProject } from './state.mjs';
import { isEdited, renderTabs, showDefault, showPanel, showProject } from './main-page.mjs';

// Keys that leave a password field's content alone; any other clears the placeholder first.
// Tab is among them so that moving through the form by keyboard keeps a stored password.
const KEEPING_KEYS = new Set([
  'Escape', 'Shift', 'Control', 'Alt', 'Meta', 'Tab', 'CapsLock', 'ArrowLeft', 'ArrowRight', 'ArrowUp',
  'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown',
]);

function sideInput(side, key) {
  return $('#' + side + '-' + key);
}

function fieldIds(field) {
  if (field === 'name') return { input: '#p-name', err: '#name-err' };
  const [side, key] = field.split('.');
  return { input: '#' + side + '-' + key, err: '#' + side + '-' + key + '-err' };
}

export function clearMarks() {
  $('#project-form .input.is-danger').removeClass('is-danger').removeAttr('aria-invalid');
  $('#project-form p.help.is-danger').text('');
  $('#edit-error').addClass('is-hidden').text('');
}

export function markField(field, msg) {
  const ids = fieldIds(field);
  const input = $(ids.input);
  if (!input.length) {
    $('#edit-error').removeClass('is-hidden').text(msg);
    return;
  }
  input.addClass('is-danger').attr('aria-invalid', 'true');
  $(ids.err).text(msg);
  input.trigger('focus');
}

function showRemoteRows(side, proto) {
  $('.side[data-side="' + side + '"] .remote-only').toggleClass('is-hidden', proto === 'local');
}

function setPassword(side, value) {
  const input = sideInput(side, 'pwd');
  input.val(value).attr('type', 'password');
  const toggle = input.closest('.field').find('.pwd-toggle');
  toggle.text('Show').attr('aria-pressed', 'false').prop('disabled', value === PWD_PLACEHOLDER);
}

export function refillRuleChoice() {
  const select = $('#p-rule');
  const keep = select.val();
  select.find('option:not([value=""])').remove();
  for (const r of state.rules) {
    $('<option></option>').val(r.id).text(ruleChoiceName(r.name)).attr('title', r.name).appendTo(select);
  }
  const e = state.edits[state.active];
  const wanted = e && e.ruleIds && e.ruleIds.length ? e.ruleIds[0] : keep;
  select.val(state.rules.some((r) => r.id === wanted) ? wanted : '');
}

function fillForm(p) {
  clearMarks();
  hideFolderCheck();
  // Connection outcomes belong to the settings they were found with.
  $('#project-form .conn-status').text('').removeClass('is-ok is-fail');
  $('#p-name').val(p.name);
  for (const s of SIDES) {
    const side = p[s];
    sideInput(s, 'proto').val(side.proto || 'local');
    sideInput(s, 'host').val(side.host);
    sideInput(s, 'port').val(side.proto === 'local' ? '' : String(side.port ?? ''));
    sideInput(s, 'user').val(side.user);
    sideInput(s, 'dir').val(side.dir);
    setPassword(s, side.pwd || '');
    showRemoteRows(s, side.proto);
  }
  $('#p-change').val(p.settings.changeDetect || 'time');
  $('#p-orphans').val(String(!!p.settings.deleteOrphaned));
  refillRuleChoice();
  setAdvanced(hasAdvancedSettings(p));
}

function setAdvanced(open) {
  $('#advanced').toggleClass('is-hidden', !open);
  $('#edit-advanced').attr('aria-expanded', String(open)).toggleClass('is-active', open);
}

export function openEditor(id) {
  if (!state.edits[id]) state.edits[id] = deepCopy(findProject(id));
  fillForm(state.edits[id]);
  showPanel('edit');
  renderTabs();
  // The rule choice is fresh even while the rules-event socket is down.
  getJson('/api/rules-project').then((answer) => {
    state.rules = answer.rules || [];
    if (state.panel === 'edit') refillRuleChoice();
  }, () => {});
}

// The form's values into the unsaved edits of the project on show.
export function captureEditor() {
  const e = state.edits[state.active];
  if (!e) return null;
  e.name = $('#p-name').val();
  for (const s of SIDES) {
    const side = e[s];
    side.proto = sideInput(s, 'proto').val();
    side.host = sideInput(s, 'host').val();
    side.port = sideInput(s, 'port').val();
    side.user = sideInput(s, 'user').val();
    side.pwd = sideInput(s, 'pwd').val();
    side.dir = sideInput(s, 'dir').val();
  }
  e.settings = { changeDetect: $('#p-change').val(), deleteOrphaned: $('#p-orphans').val() === 'true' };
  // The choice offers one rule; a project that holds more keeps them until the choice changes.
  const chosen = $('#p-rule').val();
  const first = e.ruleIds && e.ruleIds.length ? e.ruleIds[0] : '';
  if (chosen !== first) e.ruleIds = chosen ? [chosen] : [];
  return e;
}

// The side's values as they are in the form now.
export function currentSide(side) {
  const e = captureEditor();
  return e ? e[side] : null;
}

// The folders of both sides as they are now, through "/api/check-folder": the problems found,
// in side order. A side that cannot be asked counts as nothing found.
async function checkFolders(e) {
  const answers = await Promise.all(SIDES.map((s) => postJson('/api/check-folder', serverRequest(e[s])).catch(() => null)));
  return SIDES.map((s, i) => ({ side: s, problem: folderProblem(s, e[s], answers[i]) })).filter((p) => p.problem);
}

function hideFolderCheck() {
  $('#folder-check').addClass('is-hidden');
  $('#folder-check-list').empty();
  $('#folder-create, #folder-save-anyway').prop('disabled', false).removeClass('is-loading');
}

function showFolderCheck(problems) {
  const list = $('#folder-check-list').empty();
  for (const p of problems) $('<li></li>').text(p.problem.text).appendTo(list);
  $('#folder-create').toggleClass('is-hidden', !problems.some((p) => p.problem.create));
  $('#folder-check').removeClass('is-hidden');
  $('#folder-save-anyway').trigger('focus');
}

// Saves the project on show. Unless `checked`, its folders are looked at first: a missing or
// unusable folder holds the save for the user's word; an unreachable server does not.
async function save(checked = false) {
  const id = state.active;
  const e = captureEditor();
  if (!e) return;
  clearMarks();
  hideFolderCheck();
  const fault = validateProject(e);
  if (fault) return markField(fault.field, fault.msg);
  const button = $('#edit-save').addClass('is-loading').prop('disabled', true);
  let answer;
  let later = [];
  try {
    if (!checked) {
      const problems = await checkFolders(e);
      if (state.active !== id) return;
      if (problems.some((p) => p.problem.confirm)) return showFolderCheck(problems);
      later = problems.map((p) => p.problem.text);
    }
    answer = await postJson('/api/project', projectRequest(e));
  } catch (err) {
    answer = { ok: false, msg: 'The project could not be saved: the program did not answer.' };
  } finally {
    button.removeClass('is-loading').prop('disabled', false);
  }
  if (state.active !== id) return;
  if (!answer.ok || !answer.project) {
    const msg = saveRefusalText(answer.msg || answer.error || '', e.name);
    if (answer.field) markField(answer.field, msg);
    else $('#edit-error').removeClass('is-hidden').text(msg);
    return;
  }
  delete state.edits[id];
  if (isNewProjectId(id)) {
    // The program lists a new project after the stored ones.
    const stored = state.projects.filter((p) => !isNewProjectId(p.id));
    state.projects = stored.concat([answer.project]);
    state.recent = state.recent.filter((r) => r !== id);
  } else {
    state.projects = state.projects.map((p) => (p.id === id ? answer.project : p));
  }
  state.active = '';
  state.panel = '';
  showProject(answer.project.id);
  if (later.length) notify('Saved. ' + later.join(' '), 'is-warning');
}

// "Create folder" on a missing destination: creates exactly the folder in the form, then saves.
async function createTargetFolder() {
  const e = captureEditor();
  if (!e) return;
  const button = $('#folder-create').addClass('is-loading').prop('disabled', true);
  let answer;
  try {
    answer = await postJson('/api/make-folder', serverRequest(e.target));
  } catch (err) {
    answer = { ok: false, msg: 'The folder could not be created: the program did not answer.' };
  }
  button.removeClass('is-loading').prop('disabled', false);
  if (!answer.ok) {
    const msg = answer.cause ? connectionStatus(answer, e.target.port, DEFAULT_PORTS[e.target.proto]).text : answer.msg;
    $('#folder-check-list').empty().append($('<li></li>').text(plainSentence(msg || 'The folder could not be created.')));
    return;
  }
  save();
}

function cancel() {
  const id = state.active;
  delete state.edits[id];
  state.panel = '';
  if (isNewProjectId(id)) {
    state.projects = state.projects.filter((p) => p.id !== id);
    state.recent = state.recent.filter((r) => r !== id);
    state.active = '';
    return showDefault();
  }
  showProject(id);
}

export function initEditor() {
  const form = $('#project-form');
  form.on('submit', (e) => {
    e.preventDefault();
    save();
  });
  $('#folder-save-anyway').on('click', () => save(true));
  $('#folder-create').on('click', createTargetFolder);
  $('#edit-cancel').on('click', cancel);
  $('#edit-advanced').on('click', () => setAdvanced($('#advanced').hasClass('is-hidden')));
  for (const s of SIDES) {
    sideInput(s, 'proto').on('change', (e) => {
      const proto = e.target.value;
      sideInput(s, 'port').val(proto === 'local' ? '' : String(DEFAULT_PORTS[proto]));
      showRemoteRows(s, proto);
    });
  }
  form.on('keydown', 'input.pwd', (e) => {
    if (e.target.value === PWD_PLACEHOLDER && !KEEPING_KEYS.has(e.key) && !e.ctrlKey && !e.metaKey) {
      e.target.value = '';
      $(e.target).closest('.field').find('.pwd-toggle').prop('disabled', false);
    }
  });
  // Text pasted or dropped in beside the placeholder replaces it.
  form.on('input', 'input.pwd', (e) => {
    const v = e.target.value;
    if (v !== PWD_PLACEHOLDER && v.includes(PWD_PLACEHOLDER)) e.target.value = v.replace(PWD_PLACEHOLDER, '');
    if (e.target.value !== PWD_PLACEHOLDER) $(e.target).closest('.field').find('.pwd-toggle').prop('disabled', false);
  });
  form.on('click', '.pwd-toggle', (e) => {
    const toggle = $(e.currentTarget);
    const input = toggle.closest('.field').find('input.pwd');
    if (input.val() === PWD_PLACEHOLDER) return;
    const show = input.attr('type') === 'password';
    input.attr('type', show ? 'text' : 'password');
    toggle.text(show ? 'Hide' : 'Show').attr('aria-pressed', String(show));
  });
  // The tab's "*" follows whether the form differs from what is stored.
  form.on('input change', 'input, select', () => {
    hideFolderCheck();
    if (!state.edits[state.active]) return;
    const marked = $('#project-tabs li.is-active .tab-edited').length > 0;
    captureEditor();
    if (marked !== isEdited(state.active)) renderTabs();
  });
}
