// Project, rule and permission records as the pages edit them: naming, validation and the
// request bodies. Pure functions: the tests run them under node.
import { DEFAULT_PORTS, MAX_CONDITIONS } from './constants.mjs';
import { connectionStatus, cutText, shortenPath } from './text.mjs';

export const SIDES = ['origin', 'target'];

// "New project", else "New project2", "New project3"… until no project has it (ignoring case).
export function newProjectName(projects) {
  const taken = new Set(projects.map((p) => String(p.name).toLowerCase()));
  let name = 'New project';
  for (let n = 2; taken.has(name.toLowerCase()); n++) name = 'New project' + n;
  return name;
}

export function emptySide(proto) {
  return { id: '', proto, host: '', port: DEFAULT_PORTS[proto] ?? 0, user: '', pwd: '', dir: '', disk: '' };
}

// An unsaved project: its identifier is temporary until the program stores it.
export function newProject(projects, now = Date.now()) {
  return {
    id: 'tmp-' + now,
    name: newProjectName(projects),
    notes: '',
    modified: '',
    lastSync: '',
    origin: emptySide('local'),
    target: emptySide('sftp'),
    settings: { changeDetect: 'time', deleteOrphaned: false },
    ruleIds: [],
  };
}

export function isNewProjectId(id) {
  return String(id).startsWith('tmp-');
}

// A whole drive cannot be an origin: "/" here, or a Windows drive ("C:", "C:\", "C:/").
export function isWholeDrive(dir) {
  const d = String(dir).trim();
  return d === '/' || d.endsWith(':') || d.endsWith(':\\') || d.endsWith(':/');
}

// Empty means 0; otherwise a whole number from 0 to 65535. Null when the text is no port.
export function parsePort(text) {
  const t = String(text ?? '').trim();
  if (t === '') return 0;
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n <= 65535 ? n : null;
}

// Which server a side is on: "local", or protocol, host, port and user together.
export function serverKey(side) {
  if (side.proto === 'local') return 'local';
  return [side.proto, String(side.host).trim(), parsePort(side.port), String(side.user).trim()].join('\n');
}

function sameFolder(a, b) {
  const clean = (d) => {
    const t = String(d).trim();
    return t.length > 1 ? t.replace(/[\\/]+$/, '') : t;
  };
  return clean(a) === clean(b);
}

// The first reason the project cannot be saved, as {field, msg}; null when it can.
export function validateProject(p) {
  if (String(p.name).trim() === '') return { field: 'name', msg: 'The project needs a name.' };
  for (const s of SIDES) {
    const side = p[s];
    const dir = String(side.dir).trim();
    if (dir === '') return { field: s + '.dir', msg: 'Choose a folder.' };
    if (dir.includes('..')) return { field: s + '.dir', msg: 'The folder may not contain "..".' };
    if (s === 'origin' && side.proto === 'local' && isWholeDrive(dir)) {
      return { field: s + '.dir', msg: 'A whole drive cannot be the origin: choose a folder on it.' };
    }
    if (side.proto !== 'local') {
      if (String(side.host).trim() === '') return { field: s + '.host', msg: 'Enter the server address.' };
      if (parsePort(side.port) === null) {
        return { field: s + '.port', msg: 'The port is a whole number from 0 to 65535.' };
      }
    }
  }
  if (serverKey(p.origin) === serverKey(p.target) && sameFolder(p.origin.dir, p.target.dir)) {
    return { field: 'target.dir', msg: 'Origin and destination are the same folder.' };
  }
  return null;
}

const SIDE_LABEL = { origin: 'origin', target: 'destination' };

// What the check of a side's folder (the answer of "/api/check-folder") means for saving:
// null when nothing is wrong; else {confirm, text, create}. `confirm` problems hold the save
// until the user says "Save anyway" (or creates the folder, when `create`); the others are
// told once the project is saved, since a server that is down now may be up at the next run.
export function folderProblem(sideName, side, answer) {
  if (!answer) return null;
  const label = SIDE_LABEL[sideName] || sideName;
  const dir = String(side.dir).trim();
  if (!answer.ok) {
    if (!answer.cause) return null;
    const why = connectionStatus(answer, side.port, DEFAULT_PORTS[side.proto]).text;
    return { confirm: false, create: false, text: 'The ' + label + ' folder could not be checked. ' + why };
  }
  switch (answer.folder) {
    case 'missing':
      if (sideName === 'target') {
        return { confirm: true, create: true, text: 'The destination folder "' + dir + '" does not exist.' };
      }
      return {
        confirm: true, create: false,
        text: 'The origin folder "' + dir + '" does not exist: simulations fail until it does (a disk that is not plugged in?).',
      };
    case 'not-folder':
      return { confirm: true, create: false, text: 'The ' + label + ' folder "' + dir + '" is a file, not a folder.' };
    case 'unreadable':
      return { confirm: true, create: false, text: 'The ' + label + ' folder "' + dir + '" cannot be read: ' + (answer.msg || 'unknown error') + '.' };
    default:
      return null;
  }
}

function sideRequest(side) {
  const out = { proto: side.proto };
  const add = (k, v) => {
    if (v !== '' && v !== undefined && v !== null) out[k] = v;
  };
  add('id', side.id);
  if (side.proto !== 'local') {
    add('host', String(side.host).trim());
    add('port', String(parsePort(side.port) ?? 0));
    add('user', side.user);
    add('pwd', side.pwd);
  }
  add('dir', String(side.dir).trim());
  return out;
}

// The body of POST "/api/project" (UpdateProjectJson).
export function projectRequest(p) {
  const out = { id: p.id, name: String(p.name).trim() };
  if (p.notes) out.notes = p.notes;
  out.origin = sideRequest(p.origin);
  out.target = sideRequest(p.target);
  out.settings = { changeDetect: p.settings.changeDetect, deleteOrphaned: !!p.settings.deleteOrphaned };
  if (p.ruleIds && p.ruleIds.length) out.ruleIds = p.ruleIds.slice();
  return out;
}

// One side as the connection routes take it (UpdateServerJson).
export function serverRequest(side) {
  return sideRequest(side);
}

// Whether the editor opens its "Advanced" panel by itself.
export function hasAdvancedSettings(p) {
  return p.settings.changeDetect !== 'time' || !!p.settings.deleteOrphaned || (p.ruleIds || []).length > 0;
}

// The picture of a side, by protocol and disk type.
export function sidePicture(side) {
  if (side.proto === 'ftp') return 'images/side-ftp.svg';
  if (side.proto === 'sftp') return 'images/side-sftp.svg';
  if (side.disk === 'usb') return 'images/side-usb.svg';
  if (side.disk === 'network' || isUnc(side.dir)) return 'images/side-network.svg';
  return 'images/side-local.svg';
}

function isUnc(dir) {
  return /^\\\\[^\\]+\\/.test(String(dir));
}

// The address a side is reached at: "This PC" for local folders, the host for shares and servers.
export function sideAddress(side) {
  if (side.proto !== 'local') return side.host;
  if (isUnc(side.dir)) return String(side.dir).split('\\')[2];
  return 'This PC';
}

// The folder as the summary shows it: "<root>" for "/", shares without their host, shortened.
export function sideFolder(side, max = 50) {
  let dir = String(side.dir);
  if (dir === '/') return '<root>';
  let sep = side.proto === 'local' && dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  if (side.proto === 'local' && isUnc(dir)) {
    dir = '\\' + dir.split('\\').slice(3).join('\\');
    sep = '\\';
  }
  return shortenPath(dir, sep, max);
}

// The last element of a folder, "<root>" for the root.
export function folderName(dir) {
  const d = String(dir).replace(/[\\/]+$/, '');
  if (d === '') return '<root>';
  const parts = d.split(/[\\/]/);
  return parts[parts.length - 1];
}

// Project names on tabs and rule names in choices.
export const tabName = (name) => cutText(name, 20);
export const ruleChoiceName = (name) => cutText(name, 40);

// Rules.

export const CONDITION_FIELDS = [
  ['size', 'File size'],
  ['name', 'File name'],
  ['folder', 'Folder name'],
];
export const NAME_OPERATORS = [
  ['is', 'is'],
  ['beginsWith', 'begins with'],
  ['endsWith', 'ends with'],
  ['contains', 'contains'],
];
export const SIZE_OPERATORS = [
  ['equals', 'equals'],
  ['greaterThan', 'is greater than'],
  ['lessThan', 'is less than'],
];
export const SIZE_UNITS = [
  ['b', 'bytes'],
  ['kb', 'KB'],
  ['mb', 'MB'],
  ['gb', 'GB'],
];

// The rule object to save from the editor's values ({id, cr, n, t, rows: [{f, op, v, u}]}), or
// {field, msg} for the first fault.
export function buildRule(form) {
  const name = String(form.n ?? '').trim();
  if (name === '') return { error: { field: 'name', msg: 'The rule needs a name.' } };
  const conditions = [];
  for (let i = 0; i < form.rows.length; i++) {
    const row = form.rows[i];
    const v = String(row.v ?? '').trim();
    if (row.f === 'size' && v !== '' && !/^\d+$/.test(v)) {
      return { error: { field: 'row' + i, msg: 'A size is a whole number.' } };
    }
    if (v === '') continue;
    if (row.f === 'size') conditions.push({ f: 'size', op: row.op, vi: Number(v), u: row.u || 'b' });
    else conditions.push({ f: row.f, op: row.op, vs: v });
  }
  if (conditions.length === 0) {
    return { error: { field: 'row0', msg: 'The rule needs at least one condition with a value.' } };
  }
  if (conditions.length > MAX_CONDITIONS) {
    return { error: { field: 'rows', msg: 'A rule has at most ' + MAX_CONDITIONS + ' conditions.' } };
  }
  const rule = { n: name, t: form.t === 'all' ? 'all' : 'any', c: conditions };
  if (form.id) rule.id = form.id;
  if (form.cr) rule.cr = form.cr;
  return { rule };
}

// Permissions: nine flags in owner-group-world × read-write-execute order.
export function permFromFlags(flags) {
  return flags.map((on, i) => (on ? 'rwx'[i % 3] : '-')).join('');
}

export function flagsFromPerm(perm) {
  const p = String(perm ?? '').slice(-9).padStart(9, '-');
  return Array.from(p).map((c, i) => c === 'rwx'[i % 3]);
}

// The permission object to save, or {error: {field, msg}}.
export function buildPermission(form) {
  const ext = String(form.ext ?? '').trim().replace(/^\.+/, '');
  if (ext === '') return { error: { field: 'ext', msg: 'Enter a file extension.' } };
  const flags = form.flags;
  if (!flags.some(Boolean)) return { error: { field: 'perm', msg: 'Set at least one permission.' } };
  if (!flags[0] || !flags[1]) {
    return { error: { field: 'perm', msg: 'The user needs read and write permission.' } };
  }
  const perm = { ext, perm: permFromFlags(flags) };
  if (form.id) perm.id = form.id;
  return { perm };
}
