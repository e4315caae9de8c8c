// The folder browser ("Select Folder"): a tree of the side's folders loaded level by level,
// opening on the folder in the form, with a path field and "New folder".
/* global $ */
import { postJson } from './api.mjs';
import { DEFAULT_PORTS } from './constants.mjs';
import { confirmHostKey } from './host-key.mjs';
import { serverRequest } from './model.mjs';
import { notify } from './notice.mjs';
import { connectionStatus } from './text.mjs';
import { currentSide } from './editor.mjs';

const TYPE_DELAY_MS = 500;
const NEW_FOLDER = 'New folder';
const MAX_FOLDER_NAME = 50;

const fb = {
  sideName: '',
  side: null,
  server: '',
  sep: '/',
  root: [],
  selected: '',
  opener: null,
  typing: null,
};

function join(parent, name) {
  if (parent === '') return name;
  return parent.endsWith(fb.sep) ? parent + name : parent + fb.sep + name;
}

function samePath(a, b) {
  const clean = (p) => {
    const t = p.trim().toLowerCase();
    return t.length > 1 && t.endsWith(fb.sep) ? t.slice(0, -1) : t;
  };
  return clean(a) === clean(b);
}

function entryIcon(entry, level) {
  if (level === 0) {
    if (entry.lbl === 'Network Drive') return 'images/drive-network.svg';
    if (entry.lbl === 'External Disk') return 'images/drive-usb.svg';
    return 'images/drive.svg';
  }
  return 'images/folder.svg';
}

function folders(list) {
  return (list || []).filter((e) => e.dir);
}

function renderLevel(container, parentPath, list, level) {
  const ul = $('<ul role="group"></ul>');
  if (level === 0) ul.attr('role', 'presentation');
  for (const entry of folders(list)) {
    const path = join(parentPath, entry.name);
    const li = $('<li role="treeitem"></li>')
      .attr({ 'data-path': path, 'aria-expanded': String(!!entry.files), 'aria-selected': String(path === fb.selected) })
      .data('entry', entry)
      .data('level', level);
    const label = entry.lbl ? entry.name + ' (' + entry.lbl + ')' : entry.name;
    const button = $('<button type="button" class="fb-entry"></button>')
      .toggleClass('is-hidden-entry', !!entry.hidden)
      .toggleClass('is-selected', path === fb.selected)
      .append($('<img width="18" height="18" alt="">').attr('src', entryIcon(entry, level)))
      .append($('<span></span>').text(label));
    li.append(button);
    if (entry.files) renderLevel(li, path, entry.files, level + 1);
    ul.append(li);
  }
  container.append(ul);
}

function render() {
  const tree = $('#fb-tree').empty();
  renderLevel(tree, '', fb.root, 0);
  $('#fb-select').prop('disabled', fb.selected === '');
}

function nodeOf(path) {
  return $('#fb-tree li').filter((_, li) => $(li).attr('data-path') === path).first();
}

function select(path, scroll = true) {
  fb.selected = path;
  $('#fb-tree .fb-entry.is-selected').removeClass('is-selected');
  $('#fb-tree li[aria-selected="true"]').attr('aria-selected', 'false');
  const li = nodeOf(path);
  li.attr('aria-selected', 'true').children('.fb-entry').addClass('is-selected');
  if (scroll && li.length && li[0].scrollIntoView) li[0].scrollIntoView({ block: 'nearest' });
  $('#fb-select').prop('disabled', path === '');
}

async function list(path, find) {
  return postJson('/api/files', { path, find, server: fb.server });
}

async function expand(li) {
  const entry = li.data('entry');
  const path = li.attr('data-path');
  if (!entry.files) {
    let answer;
    try {
      answer = await list(path, '');
    } catch (e) {
      answer = { ok: false };
    }
    if (!answer.ok) return showError('The folder "' + path + '" could not be listed.');
    entry.files = answer.files || [];
  }
  li.children('ul').remove();
  renderLevel(li, path, entry.files, li.data('level') + 1);
  li.attr('aria-expanded', 'true');
  select(fb.selected, false);
}

function collapse(li) {
  li.children('ul').remove();
  li.attr('aria-expanded', 'false');
}

function showError(msg) {
  $('#fb-error').text(msg);
}

// Selects the loaded entry with this path (ignoring case); asks the program for the tree down
// to it when it is not loaded.
async function selectTyped(text) {
  const t = text.trim();
  if (t === '') return;
  const match = $('#fb-tree li').filter((_, li) => samePath($(li).attr('data-path'), t)).first();
  if (match.length) return select(match.attr('data-path'));
  let answer;
  try {
    answer = await list('', t);
  } catch (e) {
    return;
  }
  if (!answer.ok || !answer.files || $('#fb-path').val().trim() !== t) return;
  fb.root = answer.files;
  render();
  const found = $('#fb-tree li').filter((_, li) => samePath($(li).attr('data-path'), t)).first();
  if (found.length) select(found.attr('data-path'));
  else select(fb.selected, false);
}

function close() {
  clearTimeout(fb.typing);
  $('#folder-browser').removeClass('is-active');
  $('#fb-tree').empty();
  if (fb.opener) fb.opener.trigger('focus');
}

export async function openFolderBrowser(sideName, opener) {
  const side = currentSide(sideName);
  if (!side) return;
  fb.sideName = sideName;
  fb.side = side;
  fb.opener = opener;
  fb.server = '';
  fb.selected = '';
  showError('');
  const dir = String(side.dir).trim();
  $('#fb-path').val(dir);
  $('#fb-tree').empty().append('<p class="fb-loading">Loading…</p>');
  $('#fb-select').prop('disabled', true);
  $('#folder-browser').addClass('is-active');
  $('#fb-path').trigger('focus');
  // A failure is told inside the dialog, where the user is looking; it stays open so that the
  // path can be corrected or the dialog closed.
  const failed = (msg) => {
    $('#fb-tree').empty();
    showError(msg);
  };
  try {
    if (side.proto !== 'local') {
      const reg = await postJson('/api/files-server', serverRequest(side));
      if (!reg.ok) return failed('The server settings could not be read: check the address and port.');
      fb.server = reg.id || '';
    }
    const answer = await list('', dir);
    if (!answer.ok || !answer.files) {
      if (answer.cause === 'host-key' && answer.hostKey) {
        close();
        if (await confirmHostKey(answer.hostKey)) return openFolderBrowser(sideName, opener);
        return notify(connectionStatus(answer).text);
      }
      if (answer.cause) return failed(connectionStatus(answer, side.port, DEFAULT_PORTS[side.proto]).text);
      return failed(answer.msg || 'The folders could not be listed: check that the folder is a full path.');
    }
    fb.sep = answer.pathSep || '/';
    fb.root = answer.files;
    render();
    const want = dir || answer.pathSelected || '';
    const match = $('#fb-tree li').filter((_, li) => samePath($(li).attr('data-path'), want)).first();
    if (match.length) {
      select(match.attr('data-path'));
      $('#fb-path').val(match.attr('data-path'));
    }
  } catch (e) {
    failed('The folders could not be listed: the program did not answer.');
  }
}

function startNewFolder() {
  if (fb.selected === '' || $('#fb-new-name').length) return;
  const li = nodeOf(fb.selected);
  const make = () => {
    const row = $('<li class="fb-new"></li>');
    const input = $('<input class="input is-small" id="fb-new-name" aria-label="New folder name">')
      .attr('maxlength', MAX_FOLDER_NAME)
      .val(NEW_FOLDER);
    row.append(input);
    let sub = li.children('ul');
    if (!sub.length) sub = $('<ul role="group"></ul>').appendTo(li);
    sub.prepend(row);
    input.trigger('focus').trigger('select');
  };
  if (li.attr('aria-expanded') !== 'true') expand(li).then(make);
  else make();
}

// Removing the focused name field fires its focusout, which would remove the row a second
// time in the middle of the first removal: the field is marked before it goes (on the element
// itself, since jQuery clears its own data before it detaches a node).
function dropNewRow(input) {
  const field = input[0];
  if (!field || field.quorvaneDropped) return;
  field.quorvaneDropped = true;
  input.closest('li.fb-new').remove();
}

async function createFolder(input) {
  const name = input.val().trim();
  const parentLi = input.closest('li.fb-new').parent().closest('li');
  const parent = parentLi.attr('data-path');
  const siblings = folders(parentLi.data('entry').files).map((e) => e.name);
  const fail = (msg) => {
    input.addClass('is-danger').attr('aria-invalid', 'true');
    showError(msg);
  };
  if (name === '') return fail('Enter a name for the new folder.');
  if (name.includes('/') || name.includes('\\')) return fail('A folder name may not contain "/" or "\\".');
  if (siblings.includes(name)) return fail('There is already a folder named "' + name + '".');
  input.data('creating', true).prop('disabled', true);
  let answer;
  try {
    answer = await postJson('/api/create-folder', { ...serverRequest(fb.side), dir: join(parent, name) });
  } catch (e) {
    answer = { ok: false };
  }
  dropNewRow(input);
  if (!answer.ok) return showError('The folder could not be created.');
  showError('');
  const entry = parentLi.data('entry');
  entry.files = (entry.files || []).concat([{ name: answer.folder, dir: true, sl: false, hidden: false, files: [] }]);
  entry.files.sort((a, b) => (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
  fb.selected = join(parent, answer.folder);
  await expand(parentLi);
  $('#fb-path').val(fb.selected);
  nodeOf(fb.selected).children('.fb-entry').trigger('focus');
}

export function initFolderBrowser() {
  $('#project-form').on('click', '.browse', (e) => {
    const button = $(e.currentTarget);
    openFolderBrowser(button.closest('.side').attr('data-side'), button);
  });
  $('#fb-tree').on('click', '.fb-entry', async (e) => {
    const li = $(e.currentTarget).closest('li');
    const path = li.attr('data-path');
    const wasSelected = fb.selected === path;
    select(path, false);
    $('#fb-path').val(path);
    if (li.attr('aria-expanded') === 'true' && wasSelected) collapse(li);
    else if (li.attr('aria-expanded') !== 'true') await expand(li);
  });
  $('#fb-tree').on('keydown', '#fb-new-name', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      createFolder($(e.target));
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      dropNewRow($(e.target));
    }
  });
  $('#fb-tree').on('focusout', '#fb-new-name', (e) => {
    const input = $(e.target);
    if (!input.data('creating')) dropNewRow(input);
  });
  $('#fb-path').on('input', () => {
    clearTimeout(fb.typing);
    fb.typing = setTimeout(() => selectTyped($('#fb-path').val()), TYPE_DELAY_MS);
  });
  $('#fb-new-folder').on('click', startNewFolder);
  $('#fb-cancel, #folder-browser .modal-background').on('click', close);
  $('#folder-browser').on('keydown', (e) => {
    if (e.key === 'Escape') close();
  });
  $('#fb-select').on('click', () => {
    if (fb.selected === '') return;
    $('#' + fb.sideName + '-dir').val(fb.selected).trigger('change');
    close();
  });
}
