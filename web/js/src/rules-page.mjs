// The rules page: rules (named file-skipping conditions) and permissions (mode bits by file
// extension), each a list with its editor.
/* global $ */
import { getJson, postJson } from './api.mjs';
import { DEFAULT_PERMISSIONS, MAX_CONDITIONS, MAX_PERMISSIONS, MAX_RULES } from './constants.mjs';
import {
  CONDITION_FIELDS, SIZE_OPERATORS, SIZE_UNITS, buildPermission, buildRule, flagsFromPerm,
} from './model.mjs';
import { notify } from './notice.mjs';
import {
  RULE_NAME_OPERATORS, SKIPS_FAILED, ruleSkipsLines, wildcardWarning,
} from './rule-notes.mjs';
import { describePermission } from './text.mjs';
import { watchSaveProblem } from './save-problem.mjs';

const CONFIRM_MS = 5000;
// How long the editor waits after a change before it counts the skipped items again.
const SKIPS_DELAY_MS = 300;
const SKIPS_NEED_VALUE = 'Give a condition a value to see how many items this rule would skip.';
const page = {
  rules: [], permissions: [], rule: null, perm: null, ruleOpen: false, skipsTimer: null, skipsAsked: 0,
};

function options(select, list, value) {
  select.empty();
  for (const [v, text] of list) $('<option></option>').val(v).text(text).appendTo(select);
  if (value !== undefined) select.val(value);
  return select;
}

// Lists.

function listRow(name, extra, id, kind) {
  const li = $('<li class="item"></li>').attr('data-id', id);
  const open = $('<button type="button" class="item-open"></button>').append($('<span class="item-name"></span>').text(name));
  if (extra) open.append($('<span class="item-desc"></span>').text(extra));
  const del = $('<button type="button" class="button is-small is-danger is-outlined item-delete">Delete</button>')
    .attr({ 'data-kind': kind, 'aria-label': 'Delete ' + name });
  return li.append(open, del);
}

function renderRules() {
  const list = $('#rule-list').empty();
  for (const r of page.rules) list.append(listRow(r.n, '', r.id, 'rule'));
  $('#rules-empty').toggleClass('is-hidden', page.rules.length > 0);
  const full = page.rules.length >= MAX_RULES;
  $('#new-rule').prop('disabled', full).attr('title', full ? 'Rule limit reached!' : null);
}

function renderPermissions() {
  const list = $('#perm-list').empty();
  for (const p of page.permissions) list.append(listRow('.' + p.ext, describePermission(p.perm), p.id, 'perm'));
  $('#perms-empty').toggleClass('is-hidden', page.permissions.length > 0);
  const full = page.permissions.length >= MAX_PERMISSIONS;
  $('#new-perm').prop('disabled', full).attr('title', full ? 'Permission limit reached!' : null);
}

async function deleteItem(button) {
  const kind = button.attr('data-kind');
  const id = button.closest('li').attr('data-id');
  if (!button.hasClass('is-confirming')) {
    button.addClass('is-confirming').text('Confirm');
    button.data('timer', setTimeout(() => button.removeClass('is-confirming').text('Delete'), CONFIRM_MS));
    return;
  }
  clearTimeout(button.data('timer'));
  try {
    if (kind === 'rule') {
      const answer = await postJson('/api/delete-rule', { id });
      page.rules = answer.rules || [];
      if (page.rule && page.rule.id === id) closeRuleEditor();
      renderRules();
    } else {
      const answer = await postJson('/api/delete-permission', { id });
      page.permissions = answer.permissions || [];
      if (page.perm && page.perm.id === id) closePermEditor();
      renderPermissions();
    }
  } catch (e) {
    notify('The item could not be deleted.');
  }
}

// Rule editor.

function conditionRow(c, first) {
  const row = $('<div class="field is-grouped is-grouped-multiline"></div>');
  const warning = $('<p class="help c-warn" role="status"></p>');
  const field = options($('<select class="c-field" aria-label="Field"></select>'), CONDITION_FIELDS, c.f);
  const op = $('<select class="c-op" aria-label="Operator"></select>');
  const value = $('<input class="input c-value" aria-label="Value">').val(c.f === 'size' ? (c.vi ?? '') : (c.vs ?? ''));
  const unit = options($('<select class="c-unit" aria-label="Unit"></select>'), SIZE_UNITS, c.u || 'b');
  const warn = () => warning.text(wildcardWarning(field.val(), op.val(), value.val()));
  const setField = (f) => {
    options(op, f === 'size' ? SIZE_OPERATORS : RULE_NAME_OPERATORS);
    if (c.op && op.find('option').filter((_, o) => o.value === c.op).length) op.val(c.op);
    unit.closest('.control').toggleClass('is-hidden', f !== 'size');
    value.attr('inputmode', f === 'size' ? 'numeric' : null);
    warn();
  };
  const wrap = (el) => $('<div class="control"></div>').append(el.is('select') ? $('<div class="select"></div>').append(el) : el);
  row.append(wrap(field), wrap(op), wrap(value).addClass('is-expanded'), wrap(unit));
  if (!first) {
    row.append($('<div class="control"></div>').append(
      $('<button type="button" class="button c-remove">Remove</button>').attr('aria-label', 'Remove condition')));
  }
  setField(c.f);
  field.on('change', () => {
    c.op = undefined;
    setField(field.val());
  });
  op.on('change', warn);
  value.on('input', warn);
  return $('<div class="condition"></div>').append(row, warning);
}

// The count of items the rule in the editor would skip in each project's last simulation,
// asked for shortly after the last change; an answer to an older question is dropped.
function scheduleSkips() {
  clearTimeout(page.skipsTimer);
  page.skipsTimer = setTimeout(showSkips, SKIPS_DELAY_MS);
}

async function showSkips() {
  const asked = ++page.skipsAsked;
  const form = readRuleForm();
  // The name plays no part in what a rule skips.
  const built = buildRule({ ...form, n: 'count' });
  const out = $('#rule-skips');
  if (built.error) {
    out.empty().append($('<p class="help"></p>').text(SKIPS_NEED_VALUE));
    return;
  }
  let lines;
  try {
    lines = ruleSkipsLines(await postJson('/api/rule-skips', built.rule));
  } catch (e) {
    lines = [SKIPS_FAILED];
  }
  if (asked !== page.skipsAsked || !page.ruleOpen) return;
  out.empty();
  for (const line of lines) out.append($('<p class="help"></p>').text(line));
}

function updateConditionButton() {
  const full = $('#rule-rows .condition').length >= MAX_CONDITIONS;
  $('#new-condition').prop('disabled', full).attr('title', full ? 'Condition limit reached!' : null);
}

function clearRuleMarks() {
  $('#rule-editor .is-danger').not('.notification, .help').removeClass('is-danger').removeAttr('aria-invalid');
  $('#rule-name-err, #rule-rows-err').text('');
  $('#rule-error').addClass('is-hidden').text('');
}

function openRuleEditor(rule) {
  page.rule = rule;
  clearRuleMarks();
  $('#rule-name').val(rule ? rule.n : '');
  $('#rule-type').val(rule ? (rule.t === 'all' ? 'all' : 'any') : 'any');
  const rows = $('#rule-rows').empty();
  const conditions = rule && rule.c && rule.c.length ? rule.c : [{ f: 'name', op: 'is', vs: '' }];
  conditions.forEach((c, i) => rows.append(conditionRow({ ...c }, i === 0)));
  updateConditionButton();
  page.ruleOpen = true;
  $('#rule-skips').empty();
  showSkips();
  $('#rule-editor').removeClass('is-hidden');
  $('#rule-name').trigger('focus');
}

function closeRuleEditor() {
  page.rule = null;
  page.ruleOpen = false;
  clearTimeout(page.skipsTimer);
  $('#rule-editor').addClass('is-hidden');
}

function readRuleForm() {
  return {
    id: page.rule ? page.rule.id : '',
    cr: page.rule ? page.rule.cr : '',
    n: $('#rule-name').val(),
    t: $('#rule-type').val(),
    rows: $('#rule-rows .condition').toArray().map((el) => {
      const row = $(el);
      return { f: row.find('.c-field').val(), op: row.find('.c-op').val(), v: row.find('.c-value').val(), u: row.find('.c-unit').val() };
    }),
  };
}

function markRule(field, msg) {
  if (field === 'name') {
    $('#rule-name').addClass('is-danger').attr('aria-invalid', 'true').trigger('focus');
    $('#rule-name-err').text(msg);
  } else if (field.startsWith('row')) {
    const input = $('#rule-rows .condition').eq(Number(field.slice(3)) || 0).find('.c-value');
    input.addClass('is-danger').attr('aria-invalid', 'true').trigger('focus');
    $('#rule-rows-err').text(msg);
  } else {
    $('#rule-error').removeClass('is-hidden').text(msg);
  }
}

async function saveRule() {
  clearRuleMarks();
  const built = buildRule(readRuleForm());
  if (built.error) return markRule(built.error.field, built.error.msg);
  let answer;
  try {
    answer = await postJson('/api/rule', built.rule);
  } catch (e) {
    answer = { ok: false, error: 'The rule could not be saved.' };
  }
  if (!answer.ok) return markRule(answer.field === 'name' ? 'name' : 'rule', answer.error || 'The rule could not be saved.');
  page.rules = answer.rules || [];
  closeRuleEditor();
  renderRules();
}

// Permission editor.

function clearPermMarks() {
  $('#perm-ext').removeClass('is-danger').removeAttr('aria-invalid');
  $('#perm-ext-err, #perm-perm-err').text('');
  $('#perm-error').addClass('is-hidden').text('');
}

function openPermEditor(perm) {
  page.perm = perm;
  clearPermMarks();
  $('#perm-ext').val(perm ? perm.ext : '');
  const flags = flagsFromPerm(perm ? perm.perm : DEFAULT_PERMISSIONS);
  $('#perm-editor .perm-flag').each((_, el) => {
    el.checked = flags[Number(el.getAttribute('data-bit'))];
  });
  $('#perm-editor').removeClass('is-hidden');
  $('#perm-ext').trigger('focus');
}

function closePermEditor() {
  page.perm = null;
  $('#perm-editor').addClass('is-hidden');
}

function markPerm(field, msg) {
  if (field === 'ext' || field === 'name') {
    $('#perm-ext').addClass('is-danger').attr('aria-invalid', 'true').trigger('focus');
    $('#perm-ext-err').text(msg);
  } else if (field === 'perm') {
    $('#perm-perm-err').text(msg);
  } else {
    $('#perm-error').removeClass('is-hidden').text(msg);
  }
}

async function savePermission() {
  clearPermMarks();
  const flags = [];
  $('#perm-editor .perm-flag').each((_, el) => {
    flags[Number(el.getAttribute('data-bit'))] = el.checked;
  });
  const built = buildPermission({ id: page.perm ? page.perm.id : '', ext: $('#perm-ext').val(), flags });
  if (built.error) return markPerm(built.error.field, built.error.msg);
  let answer;
  try {
    answer = await postJson('/api/permission', built.perm);
  } catch (e) {
    answer = { ok: false, error: 'The permission could not be saved.' };
  }
  if (!answer.ok) return markPerm(answer.field === 'name' ? 'ext' : 'permission', answer.error || 'The permission could not be saved.');
  page.permissions = answer.permissions || [];
  closePermEditor();
  renderPermissions();
}

function showTab(which) {
  const rules = which === 'rules';
  $('#tab-rules').attr('aria-selected', String(rules)).parent().toggleClass('is-active', rules);
  $('#tab-perms').attr('aria-selected', String(!rules)).parent().toggleClass('is-active', !rules);
  $('#rules-panel').toggleClass('is-hidden', !rules);
  $('#perms-panel').toggleClass('is-hidden', rules);
}

export async function startRulesPage() {
  watchSaveProblem();
  $('#tab-rules').on('click', (e) => {
    e.preventDefault();
    showTab('rules');
    history.replaceState(null, '', '#rules');
  });
  $('#tab-perms').on('click', (e) => {
    e.preventDefault();
    showTab('permissions');
    history.replaceState(null, '', '#permissions');
  });
  if (window.location.hash === '#permissions') showTab('permissions');

  $('#new-rule').on('click', () => openRuleEditor(null));
  $('#rule-list').on('click', '.item-open', (e) => {
    const id = $(e.currentTarget).closest('li').attr('data-id');
    openRuleEditor(page.rules.find((r) => r.id === id) || null);
  });
  $('#rule-list, #perm-list').on('click', '.item-delete', (e) => deleteItem($(e.currentTarget)));
  $('#rule-rows').on('click', '.c-remove', (e) => {
    $(e.currentTarget).closest('.condition').remove();
    updateConditionButton();
    scheduleSkips();
  });
  $('#rule-rows').on('input change', scheduleSkips);
  $('#rule-type').on('change', scheduleSkips);
  $('#new-condition').on('click', () => {
    if ($('#rule-rows .condition').length >= MAX_CONDITIONS) return;
    const row = conditionRow({ f: 'name', op: 'is', vs: '' }, false);
    $('#rule-rows').append(row);
    row.find('.c-field').trigger('focus');
    updateConditionButton();
  });
  $('#rule-editor').on('submit', (e) => {
    e.preventDefault();
    saveRule();
  });
  $('#rule-cancel').on('click', closeRuleEditor);

  $('#new-perm').on('click', () => openPermEditor(null));
  $('#perm-list').on('click', '.item-open', (e) => {
    const id = $(e.currentTarget).closest('li').attr('data-id');
    openPermEditor(page.permissions.find((p) => p.id === id) || null);
  });
  $('#perm-editor').on('submit', (e) => {
    e.preventDefault();
    savePermission();
  });
  $('#perm-cancel').on('click', closePermEditor);

  try {
    const [rules, perms] = await Promise.all([getJson('/api/rules'), getJson('/api/permissions')]);
    page.rules = rules.rules || [];
    page.permissions = perms.permissions || [];
  } catch (e) {
    notify('The rules could not be loaded. Reload the page to try again.');
  }
  renderRules();
  renderPermissions();
}
