// The comparison page: follows "/api/diff" for the item named in the page's address, moves the
// progress bar while both copies are fetched, then shows the unified diff side by side (or says
// the copies are identical, or that they could not be compared).
/* global Diff2HtmlUI */
import { initOpenFolderLinks } from './open-folder.mjs';
import { formatLocalDateTime } from './text.mjs';
import { QuorvaneSocket } from './ws.mjs';

export const FILES_IDENTICAL_TEXT = 'Files are identical';
export const DIFF_FAILED_TEXT = 'Something went wrong, the files could not be compared.';
// The bar shows 100 for a moment before the result replaces it.
const SHOW_RESULT_MS = 200;
const RETRY_MS = 5000;

// The socket route for the page's own query: `p`, `i` and `s` passed on as they are (the
// program trims the path itself), each encoded whole so that "+", "&" or "#" in a file name
// arrive unchanged.
export function diffSocketPath(search) {
  const query = new URLSearchParams(search);
  return '/api/diff?' + ['p', 'i', 's'].map((k) => k + '=' + encodeURIComponent(query.get(k) ?? '')).join('&');
}

// What one socket message means for the page: "progress" (keep listening), or a final outcome,
// "diff", "identical" or "failed".
export function diffOutcome(m) {
  if (!m || m.ok !== true) return { kind: 'failed' };
  if (m.status === 'fetching') {
    const p = Number(m.progress);
    return { kind: 'progress', progress: Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0 };
  }
  if (m.status === 'ready') {
    return m.filesEqual ? { kind: 'identical' } : { kind: 'diff', diff: String(m.diff ?? '') };
  }
  return { kind: 'failed' };
}

// The options of the side-by-side view: lines paired by similarity, no file list, code coloured.
export const DIFF_VIEW_OPTIONS = Object.freeze({
  outputFormat: 'side-by-side',
  drawFileList: false,
  fileListToggle: false,
  fileContentToggle: false,
  matching: 'lines',
  highlight: true,
  colorScheme: 'auto',
});

function showMessage(text, kind) {
  const box = document.getElementById('diff-message');
  box.textContent = text;
  box.classList.remove('is-hidden', 'is-info', 'is-warning');
  box.classList.add(kind);
}

function drawDiff(diff) {
  const output = document.getElementById('diff-output');
  if (typeof Diff2HtmlUI !== 'function') {
    showMessage(DIFF_FAILED_TEXT, 'is-warning');
    return;
  }
  new Diff2HtmlUI(output, diff, { ...DIFF_VIEW_OPTIONS }).draw();
  output.setAttribute('aria-busy', 'false');
}

function showOutcome(outcome) {
  document.getElementById('diff-progress').classList.add('is-hidden');
  if (outcome.kind === 'diff') drawDiff(outcome.diff);
  else if (outcome.kind === 'identical') showMessage(FILES_IDENTICAL_TEXT, 'is-info');
  else showMessage(DIFF_FAILED_TEXT, 'is-warning');
  document.body.dataset.diffState = outcome.kind;
}

// "Close" closes the window the comparison icon opened; a page reached another way cannot be
// closed by its script, so it goes back to the projects instead.
function closePage() {
  window.close();
  setTimeout(() => {
    if (!window.closed) window.location.assign('/');
  }, 100);
}

export function startDiffPage() {
  for (const t of document.querySelectorAll('time.diff-modified')) {
    const local = formatLocalDateTime(t.getAttribute('datetime'));
    if (local) t.textContent = local;
  }
  initOpenFolderLinks(document);
  document.getElementById('diff-close').addEventListener('click', closePage);

  const progress = document.getElementById('diff-progress');
  let finished = false;
  const socket = new QuorvaneSocket(diffSocketPath(window.location.search), {
    onMessage(m) {
      if (finished) return;
      const outcome = diffOutcome(m);
      if (outcome.kind === 'progress') {
        progress.value = outcome.progress;
        return;
      }
      finished = true;
      socket.disconnect();
      if (outcome.kind === 'failed') {
        showOutcome(outcome);
        return;
      }
      progress.value = 100;
      setTimeout(() => showOutcome(outcome), SHOW_RESULT_MS);
    },
    onError(s) {
      if (!finished) s.retryAfter(RETRY_MS);
    },
  });
  socket.connect();
}
