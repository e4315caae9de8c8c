// Texts of the run panel: result resolutions, size cells, progress lines and titles. Pure
// functions: the tests run them under node.
import { formatCount, formatDuration, formatSize, shortenPath } from './text.mjs';

// Simulation result types and reasons as the program names them; the results keep them as
// small numbers (see results-model.mjs).
export const TYPES = ['modified', 'deleted', 'unmodified', 'skipped'];
export const REASONS = ['', 'time-older', 'time-newer', 'size', 'rule', 'copy-always', 'missing', 'size-equal', 'time-equal'];

const RUN_TITLES = { simulating: 'Simulating', synchronizing: 'Synchronizing', simulated: 'Ready to Sync', done: 'Done!' };

// Why a skipped item that matches no rule is skipped. `n` is the program's reason ("cannot be
// read: permission denied", "name is not valid UTF-8"); without one the item is a file facing a
// folder of the same name, or a folder facing a file.
function skippedText(kind, dir, n) {
  if (n) {
    if (n.startsWith('name ')) return 'Skipping ' + kind + ' because its ' + n;
    if (n.startsWith('cannot ')) return 'Skipping ' + kind + ' because it ' + n;
    return 'Skipping ' + kind + ': ' + n;
  }
  return 'Skipping ' + kind + ' because the destination has a ' + (dir ? 'file' : 'folder') + ' of the same name';
}

// The "Resolution" cell of one simulation result ({t, r, d, dir, n}).
export function resolutionText(item) {
  const kind = item.dir ? 'folder' : 'file';
  switch (item.t) {
    case 'deleted':
      return (item.dir ? 'Folder' : 'File') + ' will be deleted because it does not exist in origin';
    case 'skipped':
      if (item.r === 'rule') return 'Skipping ' + kind + ' because it matches a rule';
      return skippedText(kind, item.dir, item.n);
    case 'unmodified':
      switch (item.r) {
        case 'time-older': return 'Ignoring because origin file is ' + formatDuration(item.d) + ' older';
        case 'size-equal': return 'Ignoring because both files have the same size';
        case 'time-equal': return 'Ignoring because both files have the same modification time';
        default: return 'Ignoring because both files are equal';
      }
    case 'modified':
      switch (item.r) {
        case 'time-newer': return "File will be copied to destination because it's " + formatDuration(item.d) + ' newer';
        case 'size':
          return "File will be copied to destination because it's " + formatSize(Math.abs(item.d), '0 bytes')
            + (item.d > 0 ? ' smaller' : ' larger');
        case 'copy-always': return 'File will be copied to destination';
        case 'missing': return "File will be copied to destination because it doesn't exist";
        default: return 'File will be copied to destination';
      }
    default:
      return '';
  }
}

// The "Size" cell: empty for folders, deletions and missing sizes, else the origin size with
// an arrow telling whether it grew, shrank or stayed; a plain size when the target has no copy.
export function sizeText(item) {
  if (item.dir || item.t === 'deleted' || !item.sz) return '';
  if (item.r === 'missing') return formatSize(item.sz);
  const mark = item.dsz > 0 ? '▲ ' : item.dsz < 0 ? '▼ ' : '= ';
  return mark + formatSize(item.sz);
}

function pathSep(path) {
  return !path.includes('/') && path.includes('\\') ? '\\' : '/';
}

function quotedPath(path) {
  const p = String(path ?? '');
  return '"' + shortenPath(p, pathSep(p), 40) + '"';
}

// The progress line under the title of a running simulation or synchronisation; empty when
// there is nothing to say.
export function progressLine(info) {
  const step = info && info.lastStep;
  if (!step || info.failed) return '';
  if (info.status === 'simulating') {
    return step.op === 'compare' ? 'Comparing files in ' + quotedPath(step.path) : '';
  }
  if (info.status === 'synchronizing') {
    let text;
    if (step.op === 'copy') text = 'Copying file ';
    else if (step.op === 'delete') text = 'Deleting file ';
    else return '';
    if (step.total > 1 && step.index > 0) text += step.index + ' of ' + step.total + ', ';
    return text + quotedPath(step.path);
  }
  return '';
}

// The run panel's title for a run state; a synchronisation with failed items says how many.
export function runTitle(info) {
  if (!info) return '';
  if (info.failed) return 'Oops!';
  const errors = (info.stats && info.stats.errors) || 0;
  if (info.status === 'done' && info.stats && info.stats.cancelled) return 'Stopped';
  if (info.status === 'done' && errors > 0) return 'Finished with ' + errors + (errors === 1 ? ' error' : ' errors');
  return RUN_TITLES[info.status] || '';
}

// The line under "Everything is up to date": a simulation that found items, none of them to
// copy or delete.
export function upToDateText(unchanged, skipped) {
  let text = 'Nothing to copy or delete: ' + formatCount(unchanged, 'item unchanged', 'items unchanged', 'no item unchanged');
  if (skipped > 0) text += ', ' + formatCount(skipped, 'item skipped', 'items skipped');
  return text;
}

// The end panel's line for a synchronisation stopped part way: how many of the items asked for
// were carried out (`total` 0: not known).
export function stoppedText(done, total) {
  return 'Cancelled after ' + (total > 0 ? done + ' of ' + formatCount(total, 'item', 'items') : formatCount(done, 'item', 'items'));
}

// The address of the comparison of one item's two copies.
export function diffUrl(projectId, syncId, path) {
  return '/diff?i=' + encodeURIComponent(projectId) + '&s=' + encodeURIComponent(syncId) + '&p=' + encodeURIComponent(path);
}
