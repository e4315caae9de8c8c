// Text forms shown on every page. Pure functions: the tests run them under node.

function unit(n, singular, plural) {
  return n + ' ' + (n === 1 ? singular : plural);
}

// A duration given in seconds, in words: the largest unit, with the next one when it is not 0.
export function formatDuration(seconds) {
  let s = Math.floor(Math.abs(Number(seconds) || 0));
  const years = Math.floor(s / (365 * 86400));
  if (years > 0) return unit(years, 'year', 'years');
  const days = Math.floor(s / 86400);
  s -= days * 86400;
  const hours = Math.floor(s / 3600);
  s -= hours * 3600;
  const minutes = Math.floor(s / 60);
  s -= minutes * 60;
  const pair = (big, bigOne, bigMany, small, smallOne, smallMany) =>
    unit(big, bigOne, bigMany) + (small > 0 ? ' and ' + unit(small, smallOne, smallMany) : '');
  if (days > 0) return pair(days, 'day', 'days', hours, 'hour', 'hours');
  if (hours > 0) return pair(hours, 'hour', 'hours', minutes, 'minute', 'minutes');
  if (minutes > 0) return pair(minutes, 'minute', 'minutes', s, 'second', 'seconds');
  return unit(s, 'second', 'seconds');
}

const SIZE_UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'];

// A size in bytes: "1 byte", `zero` for nothing (missing or 0), plain bytes below 1 KB and one
// decimal in the largest 1024-based unit above.
export function formatSize(bytes, zero = 'n/a') {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n === 0) return zero;
  if (n === 1) return '1 byte';
  const sign = n < 0 ? '-' : '';
  let v = Math.abs(n);
  let i = 0;
  while (v >= 1024 && i < SIZE_UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return sign + (i === 0 ? String(v) : v.toFixed(1)) + ' ' + SIZE_UNITS[i];
}

// "1 file", "3 files", and for 0 the given text ("no files") when there is one.
export function formatCount(n, singular, plural, zero) {
  if (n === 0 && zero !== undefined) return zero;
  return unit(n, singular, plural);
}

// A path no longer than `max`: leading elements are dropped and replaced by "…" and the
// separator. The last element is kept whole even when it alone is longer.
export function shortenPath(path, sep = '/', max = 30) {
  path = String(path ?? '');
  if (path.length <= max) return path;
  const parts = path.split(sep);
  let i = 1;
  let out = '…' + sep + parts.slice(i).join(sep);
  while (out.length > max && i < parts.length - 1) {
    i++;
    out = '…' + sep + parts.slice(i).join(sep);
  }
  return out;
}

// A name cut to `max` characters, "…" marking the cut.
export function cutText(text, max) {
  const chars = Array.from(String(text ?? ''));
  return chars.length > max ? chars.slice(0, max).join('') + '…' : chars.join('');
}

// An ISO time in the browser's locale: long month name, two-digit hour and minute, on the clock
// the locale prefers. Empty for an empty or unreadable time.
export function formatLocalDateTime(iso, locale = undefined, timeZone = undefined) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale, {
    year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZone,
  });
}

// How long ago a synchronisation was, as the summary adds it: within 15 minutes, within an
// hour, the same calendar day, the day before; nothing otherwise.
export function recentNote(iso, now = new Date()) {
  if (!iso) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return '';
  const age = now.getTime() - t.getTime();
  if (age < 0) return '';
  if (age <= 15 * 60000) return '(just now)';
  if (age <= 60 * 60000) return '(recently)';
  const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((day(now) - day(t)) / 86400000);
  if (days === 0) return '(today)';
  if (days === 1) return '(yesterday)';
  return '';
}

// The permission letters ("rw-r--r--") in words: "everyone can read — user can write".
export function describePermission(perm) {
  const p = String(perm ?? '').slice(-9).padStart(9, '-');
  const holders = ['user', 'group', 'world'];
  const parts = [];
  [['read', 'r', 0], ['write', 'w', 1], ['execute', 'x', 2]].forEach(([action, letter, pos]) => {
    const who = holders.filter((_, h) => p[h * 3 + pos] === letter);
    if (who.length === 3) parts.push('everyone can ' + action);
    else if (who.length > 0) parts.push(who.join(' and ') + ' can ' + action);
  });
  return parts.join(' — ');
}

// The name of the diagnostics download of a connection test.
export function diagnosticsFileName(proto, host) {
  return 'quorvane_diagnostics_' + proto + '_' + String(host ?? '').replaceAll('.', '_') + '.txt';
}

// What a connection test found, as {ok, text}: the cause, then what to check. `port` is the
// side's port as the test used it (0 or empty for the protocol's default, `defaultPort`).
export function connectionStatus(answer, port, defaultPort = 22) {
  if (answer && answer.ok) return { ok: true, text: 'Connection Ok' };
  const p = Number(port) > 0 ? Number(port) : defaultPort;
  const msg = (answer && answer.msg) || '';
  switch (answer && answer.cause) {
    case 'auth': return { ok: false, text: 'Authentication failed: check the user name and password' };
    case 'refused': return { ok: false, text: 'Connection refused: is a server listening on port ' + p + '?' };
    case 'host-key': return { ok: false, text: "The server's host key has changed" };
    case 'folder-not-found':
      return { ok: false, text: msg === 'Path is not a folder' ? 'This path is a file, not a folder' : 'Folder not found' };
    case 'lost': return { ok: false, text: 'Connection lost: the server closed the connection during the login' };
    default:
      return { ok: false, text: (msg || 'Connection failed') + ': check the address and that the server is running' };
  }
}

// Whether a run's error is that of a server presenting another host key than the recorded one.
export function isHostKeyChange(error) {
  return typeof error === 'string' && error.startsWith("The server's host key has changed");
}

// The confirmation of a changed host key (the "hostKey" of a connection answer): what changed,
// the new key's fingerprint and where the old key is recorded.
export function hostKeyConfirmText(hostKey) {
  const server = hostKey.port === 22 ? hostKey.host : hostKey.host + ':' + hostKey.port;
  return {
    title: "The server's host key has changed",
    lines: [
      'The server ' + server + ' now presents a host key other than the one recorded for it. ' +
        'This happens when the server was reinstalled or its keys were replaced, but it can also ' +
        'mean that someone is intercepting the connection.',
      'New key fingerprint: ' + hostKey.fingerprint,
      'Recorded key: line ' + hostKey.line + ' of ' + hostKey.file,
      'Accept the new key only when the server\'s administrator confirms this fingerprint.',
    ],
  };
}

// A message as a sentence: a capital first letter and a closing full stop.
export function plainSentence(text) {
  const t = String(text ?? '').trim();
  if (t === '') return '';
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : first + '.';
}

// Why the program refused to save a project, in words: its error texts name a fault ("project
// name duplicated"); the user reads what happened to the project named `name`.
export function saveRefusalText(msg, name) {
  const m = String(msg ?? '').trim();
  if (m === 'project name duplicated') return 'A project called "' + String(name ?? '').trim() + '" already exists.';
  if (m === 'Maximum project count reached') return 'There are 30 projects already, the most there can be: delete one to add another.';
  if (m === '') return 'The project could not be saved.';
  return plainSentence(m);
}
